#pragma once
// The outside AI writing mail without sending it: a new draft, a reply the desk builds around
// the AI's words (recipient, subject, conversation and the quoted original), and changes to a
// draft it saved earlier. A draft open in a compose window on the person's screen is never
// changed, because that window would save its own copy over the change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/rows_messages.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mcp::tools {

ToolOutcome create_draft(const ToolCall& call);
ToolOutcome update_draft(const ToolCall& call);

// Plain words as HTML: trailing white space removed, & < > " escaped, CR LF made one line feed,
// every line feed a <br>.
std::string text_to_html(std::string_view text);
// The marked block that quotes the answered message under the AI's words; none when the
// message has no text on this computer.
std::optional<std::string> quote_block(const db::MessageDto& original);
// The text of the quoted block in a draft's HTML, as the recipient reads it; none without one.
std::optional<std::string> quoted_original_text(const std::optional<std::string>& html);
// "5 Mar 2026" in UTC, as a quote's first line writes the date; empty when the instant has no
// calendar date that can be written.
std::string quote_date(std::int64_t seconds);
// The string under `key`, trimmed, when it is not blank; else none.
std::optional<std::string> optional_text_argument(const nlohmann::json& arguments, std::string_view key);
// The whole numbers of "attach_file_ids", in order.
std::vector<std::int64_t> file_ids_argument(const nlohmann::json& arguments);
// `list` with the person's saved files appended, within 18 MB of attachments in all; throws
// ToolRefusal for a file that is not there or would pass the limit. Under the store lock.
nlohmann::json attach_saved_files(db::Connection& conn, const std::vector<std::int64_t>& file_ids,
                                  nlohmann::json list);
// The message being answered, under a hold of the store lock of its own; throws ToolRefusal
// "No message with id N to reply to. It may have been deleted." for any problem.
db::MessageDto load_reply_original(db::Db& db, std::int64_t message_id);

}  // namespace taveno::mcp::tools
