#pragma once
// The to-do list (unread, unanswered INBOX mail that is neither snoozed nor hidden) and the inbox
// triage, which labels unread INBOX mail "todo" or "fyi" from what the user did with the same
// sender's earlier mail. No language model is involved; every call rebuilds the history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_messages.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::assistant {

struct TriageDto {
  std::int64_t id = 0;  // the message's row id
  std::string label;    // "todo" or "fyi"
  std::string reason;   // empty when no rule gave one
  bool operator==(const TriageDto&) const = default;
};
nlohmann::ordered_json to_json(const TriageDto& row);

// The triage's own reading of an address: the domain is the text after the first "@" up to the
// next one, nothing without an "@"; the local part is the text before the first "@".
std::optional<std::string_view> triage_domain(std::string_view address);

// Labels the newest 500 unread, unhidden INBOX messages of every account, under one hold of the
// store lock so the history and the candidates come from one state of the store.
std::vector<TriageDto> triage_todos(db::Db& db);

// At most `limit` (2000 when absent; negative for all) to-do messages, newest first.
std::vector<db::MessageDto> list_todos(db::Db& db, std::optional<std::int64_t> limit);
// Hiding again keeps the first row; unhiding a message that is not hidden succeeds.
void hide_from_todo(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                    const std::optional<std::string>& message_id);
void unhide_from_todo(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

nlohmann::ordered_json triage_todos_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_todos_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json hide_from_todo_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json unhide_from_todo_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_todo_hidden_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
