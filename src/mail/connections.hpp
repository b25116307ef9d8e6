#pragma once
// Signed-in IMAP connections of mail accounts: private ones for one long job, opened within a
// time limit, and shared ones kept per (account, slot) for short single-message operations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/app_error.hpp"
#include "mail/imap/client.hpp"
#include "mail/mail_account.hpp"

namespace taveno::mail {

using ImapConnection = std::unique_ptr<imap::ImapClient>;

// Connects, runs the TLS handshake and signs in: with an access token for "oauth_outlook",
// else with the password of the account's secret_ref, read through sign_in_secret before any
// connection is made.
// Every step runs before `deadline` (none by default). Client failures are AppError Imap
// with their causes; the credential's own error passes unchanged.
ImapConnection connect_imap(const MailAccount& account, imap::SteadyTime deadline = imap::kNoDeadline);

// Runs step(deadline) with a deadline `seconds` from now (scaled in tests). When a step of the
// mail client runs out of time, the error of `kind` reads time_limit_text(label, seconds)
// (mail/time_limit.hpp); other client failures become `kind` errors with their causes.
void with_time_limit(const std::string& label, int seconds, core::ErrorKind kind,
                     const std::function<void(imap::SteadyTime deadline)>& step);

// How long connecting and signing in to an account's IMAP server may take, for a private session
// of a sync job or a folder command and for a shared connection alike.
inline constexpr int kImapSignInSeconds = 15;

// A private connection within `seconds`, credential lookup included.
ImapConnection open_imap_session(const MailAccount& account, int seconds);

// What a shared connection was opened with; a cached one whose account now reads differently
// (host moved, or the id reused by another account) is not handed out again.
struct ConnectionSettings {
  std::string email;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string auth_kind;
  std::string secret_ref;
  bool operator==(const ConnectionSettings&) const = default;
};
ConnectionSettings connection_settings(const MailAccount& account);

// One shared connection: take `lock` before touching `client`, for one operation.
struct SharedImap {
  std::timed_mutex lock;
  ImapConnection client;
  ConnectionSettings settings;
};
using SharedImapHandle = std::shared_ptr<SharedImap>;

// The shared connection of (account id, slot), signing in within 15 s when none is cached.
// Nothing is cached after a failure.
SharedImapHandle login_within_limit(const MailAccount& account, bool slot);
// Removes that entry; holders of the handle finish their operation on it.
void drop_cached_connection(std::int64_t account_id, bool slot);
// Removes both slots of the account when the map is free at this instant; never waits.
void drop_account_connections(std::int64_t account_id);

// For tests: the number of cached connections, and the map's lock itself.
std::size_t cached_connection_count();
std::mutex& connection_map_mutex();

}  // namespace taveno::mail
