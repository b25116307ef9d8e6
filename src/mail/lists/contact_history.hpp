#pragma once
// How often the person wrote to each of a list of addresses and heard from it, and when last,
// from the local store alone. The leads view shows it beside every lead.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::lists {

struct ContactHistory {
  std::string email;  // trimmed, ASCII letters lowered
  std::int64_t sent_count = 0;
  std::int64_t last_sent_ts = 0;
  std::int64_t received_count = 0;
  std::int64_t last_received_ts = 0;
  bool operator==(const ContactHistory&) const = default;
};

nlohmann::ordered_json to_json(const ContactHistory& entry);

// One entry per distinct non-blank address, in the order the addresses first appear. Sent counts
// Sent-folder messages whose To text holds the address anywhere (so "ann@x.com" also counts for
// "joann@x.com"); Cc is not read. Received counts messages from the address in every folder.
std::vector<ContactHistory> contact_history(db::Db& db, const std::vector<std::string>& emails);

nlohmann::ordered_json contact_history_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::lists
