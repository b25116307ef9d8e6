/*
 * Maps tool names to handler functions and reads single members out of a call's JSON arguments.
 * The frame finds a row by name and calls its handler, which then uses argument or int_argument to
 * pick out what it needs. Nothing here throws for a missing or ill-typed member; the handler
 * decides whether that is a refusal or a default.
 */
#include "mcp/tool_table.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "mcp/tools/attachment_tools.hpp"
#include "mcp/tools/batch_tools.hpp"
#include "mcp/tools/draft_tools.hpp"
#include "mcp/tools/draft_writing.hpp"
#include "mcp/tools/file_intake.hpp"
#include "mcp/tools/read_state_tools.hpp"
#include "mcp/tools/reading_tools.hpp"
#include "mcp/tools/routines.hpp"
#include "mcp/tools/search_tools.hpp"
#include "mcp/tools/send_tools.hpp"

namespace taveno::mcp {

const ToolTable& tool_table() {
  // A tool's subsystem puts its handler into its row when it lands.
  using tools::refusable;
  // Built once, on the first call, and shared read-only afterwards. Row order matters to the
  // frame, so a new tool needs a deliberate place.
  static const ToolTable table = {
      {"search_mail", refusable<tools::search_mail>},
      {"read_message", refusable<tools::read_message>},
      {"read_attachments", refusable<tools::read_attachments>},
      {"list_accounts", refusable<tools::list_accounts>},
      {"get_attachment", refusable<tools::get_attachment>},
      {"list_recent", refusable<tools::list_recent>},
      {"create_draft", refusable<tools::create_draft>},
      {"update_draft", refusable<tools::update_draft>},
      {"delete_draft", refusable<tools::delete_draft>},
      {"get_draft", refusable<tools::get_draft>},
      {"last_exchange", refusable<tools::last_exchange>},
      {"list_drafts", refusable<tools::list_drafts>},
      {"list_folders", refusable<tools::list_folders>},
      {"upload_my_file", refusable<tools::upload_my_file>},
      {"list_my_files", refusable<tools::list_my_files>},
      {"get_writing_voice", refusable<tools::get_writing_voice>},
      {"get_thread", refusable<tools::get_thread>},
      {"mark_read", refusable<tools::mark_read>},
      {"mark_unread", refusable<tools::mark_unread>},
      {"undo_read_change", refusable<tools::undo_read_change>},
      {"send_draft", refusable<tools::send_draft>},
      {"request_batch_send", refusable<tools::request_batch_send>},
      {"get_batch", refusable<tools::get_batch>},
  };
  return table;
}

const nlohmann::json* argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  // The pointer leads into the caller's JSON and is good only as long as that lives. A member
  // holding JSON null gives a non-null pointer, so a caller that treats null as absent must test
  // for it.
  return it == arguments.end() ? nullptr : &*it;
}

std::optional<std::int64_t> int_value(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // The parser stores 7 as unsigned and -7 as signed, so both kinds need a branch. Without the
  // range check, 2^63 would turn negative in the cast.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int_argument(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = argument(arguments, key);
  if (!value) return std::nullopt;
  return int_value(*value);
}

}  // namespace taveno::mcp
