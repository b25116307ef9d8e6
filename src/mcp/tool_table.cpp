#include "mcp/tool_table.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace taveno::mcp {

const ToolTable& tool_table() {
  // A tool's subsystem puts its handler into its row when it lands.
  static const ToolTable table = {
      {"search_mail"},    {"read_message"},       {"read_attachments"}, {"list_accounts"},
      {"get_attachment"}, {"list_recent"},        {"create_draft"},     {"update_draft"},
      {"delete_draft"},   {"get_draft"},          {"last_exchange"},    {"list_drafts"},
      {"list_folders"},   {"upload_my_file"},     {"list_my_files"},    {"get_writing_voice"},
      {"get_thread"},     {"mark_read"},          {"mark_unread"},      {"undo_read_change"},
      {"send_draft"},     {"request_batch_send"}, {"get_batch"},
  };
  return table;
}

const nlohmann::json* argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

std::optional<std::int64_t> int_argument(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = argument(arguments, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace taveno::mcp
