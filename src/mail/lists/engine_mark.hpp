#pragma once
// Where the engine report of one sent message stands, for the reading pane: the queue row's state
// and the engine records the mail was matched to. Reads the store only.
#include <optional>
#include <string>
#include <string_view>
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

struct EngineMark {
  std::string state;              // "queued", "recorded", "unmatched" or "gave_up", as stored
  std::vector<std::string> refs;  // the text refs of the engine's matched records, in order
  bool operator==(const EngineMark&) const = default;
};

nlohmann::ordered_json to_json(const EngineMark& mark);

// The refs of an engine answer: each element of its `matched` array that carries `ref` as a
// text. An answer that is not JSON, or has no `matched` array, gives none.
std::vector<std::string> matched_refs(std::string_view result);

// The mark of the message with this Message-ID (angle brackets optional); none when the id is
// blank or the message was never queued for the engine. A blank id leaves the store untouched.
std::optional<EngineMark> engine_link_for_message(db::Db& db, std::string_view message_id);

nlohmann::ordered_json engine_link_for_message_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::lists
