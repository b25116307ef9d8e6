#pragma once
// A sending mailbox whose outreach bounces too often is held: among the conversations it sent a
// touch in over the last 30 days (or since the user last resumed it, when that is later), at
// least 30 and more than 3 % bounced hard or for an unknown reason. Nothing is stored as a flag;
// a resume only moves the start of the counting window.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/sqlite.hpp"

namespace taveno::outreach {

struct BouncePause {
  std::string address;
  std::int64_t conversations = 0;
  std::int64_t bounced = 0;
  bool operator==(const BouncePause&) const = default;
};

// Keys in this order: address, conversations, bounced.
nlohmann::ordered_json to_json(const BouncePause& pause);

struct BounceCounts {
  std::int64_t conversations = 0;
  std::int64_t bounced = 0;
  bool operator==(const BounceCounts&) const = default;
};

// The counts when `mailbox` is paused at `now`, nothing when it may send. Never fails: an
// unreadable resume time counts as never resumed and a failing count lets the mailbox send.
// The caller holds the store lock.
std::optional<BounceCounts> check_mailbox_bounce_pause(db::Connection& conn, std::string_view mailbox,
                                                       std::int64_t now);

// The next paused mailbox of `mailboxes` from `pos` on, as listed, with its counts; `pos` moves
// past it. Nothing when no later one is paused.
std::optional<BouncePause> next_paused_mailbox(db::Connection& conn,
                                               const std::vector<std::string>& mailboxes, std::size_t& pos,
                                               std::int64_t now);

// Every mailbox that sent outreach in the last 30 days and is paused now.
nlohmann::ordered_json mailbox_bounce_pauses_command(const core::Args& args, core::Ctx& ctx);
// Starts the mailbox's counting window again at the current time.
nlohmann::ordered_json resume_mailbox_after_bounces_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::outreach
