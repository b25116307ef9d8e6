#pragma once
// The stored sign-ins to the vendor's two hosted backend projects: one Conn record per kind, held
// as compact JSON in the credential store and nowhere else. Records are read afresh at every use;
// each caller owns the copy it read. A Conn carries the refresh token and possibly the password:
// neither it nor its text ever enters a log line, an error text, the store or the settings.
//
// These calls block on the platform's credential store: never make them under the store lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/vendor_replies.hpp"

namespace taveno::cloud {

inline constexpr const char* kCloudSignInService = "TavenoMail-TavenoEngine";

struct ConnEntry {
  std::string service;
  std::string user;  // "tavenoagents" for the kind "agents" exactly, "tavenoengine" for any other
};

ConnEntry taveno_conn_entry(std::string_view kind);

// The stored record of the kind, or none: no entry, a store that fails, or a text that is not a
// complete record (an unreadable record means "sign in again" to every caller). Never logs.
std::optional<db::Conn> load_taveno_conn(std::string_view kind);

// Replaces the entry of the record's kind with the record. AppError Keyring when the store fails.
void store_taveno_conn(const db::Conn& conn);

// Removes the entry of the kind; a missing entry counts as removed, any other failure is
// AppError Keyring (a sign-out that did not happen is never reported as done).
void delete_taveno_conn(std::string_view kind);

// "TavenoDesk" for the kind "agents", "TavenoEngine" for every other kind.
std::string taveno_kind_label(std::string_view kind);

// The address without white space at either end and without any trailing "/".
std::string trim_base_url(std::string_view address);

// For the refresh, which must not write back a record that a sign-out or a new sign-in replaced
// while its request was out: the stored record with the number of writes this process had made
// to the entry when it was read, and a store that happens only when no write came in since.
struct StoredConn {
  std::optional<db::Conn> conn;
  std::uint64_t writes = 0;
};
StoredConn load_taveno_conn_for_update(std::string_view kind);
// False, storing nothing, when the entry was written or removed since `writes`; store failures
// are AppError Keyring.
bool store_taveno_conn_unless_replaced(const db::Conn& conn, std::uint64_t writes);

}  // namespace taveno::cloud
