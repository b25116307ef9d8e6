#pragma once
// The outside AI client's own drafts (author 'mcp'): listing, reading and deleting them, and the
// two checks every tool that changes one runs first. The person's drafts are never shown beyond
// the fact that they exist, and a draft that left Drafts is explained rather than refused as
// missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/tool_table.hpp"

namespace taveno::db {
class Connection;
}

namespace taveno::mcp::tools {

ToolOutcome list_drafts(const ToolCall& call);
ToolOutcome get_draft(const ToolCall& call);
ToolOutcome delete_draft(const ToolCall& call);

// The refusal for a draft open in a compose window: that window would save its own copy over
// any change.
std::string open_draft_refusal(std::int64_t draft_id);
// The refusal for a draft whose send waits for the person's confirmation on screen.
std::string claimed_draft_refusal(std::int64_t draft_id);

// An AI draft as it is stored, read for a change.
struct DraftForChange {
  std::string to_addrs;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::string attachments_json;
  std::optional<std::string> author;
};

// A draft's attachment list as the desk stored it, members in stored order; an empty list when
// the stored text is no JSON list.
nlohmann::json stored_attachment_list(std::string_view text);
// Whether the stored text is a list (or blank, for none): a draft whose list does not read is
// not saved over, as that would lose its files.
bool stored_attachment_list_reads(std::string_view text);

// Draft `draft_id` when it is the AI's own; throws ToolRefusal for a draft that is gone or never
// existed (draft_gone_text) and for the person's draft. Under the store lock.
DraftForChange load_ai_draft_for_change(db::Connection& conn, std::int64_t draft_id);

}  // namespace taveno::mcp::tools
