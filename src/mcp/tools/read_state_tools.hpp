#pragma once
// Marking inbox mail read or unread for an outside AI, under rules that keep the person in
// control (a switch of theirs, a reason they see, only inbox mail at least ten minutes old, at
// most 50 at a time, undoable for 7 days), and the person's own view and undo of those changes.
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome mark_read(const ToolCall& call);
ToolOutcome mark_unread(const ToolCall& call);
ToolOutcome undo_read_change(const ToolCall& call);

}  // namespace taveno::mcp::tools

namespace taveno::mcp {

// Command: the AI's read-state changes of the last 7 days, newest first, at most 50, each with
// up to 3 subjects of the messages it changed. Holds the store lock for its whole run.
nlohmann::ordered_json mcp_read_changes(const core::Args& args, core::Ctx& ctx);
// Command `changeId`: undoes one AI change, whether or not the AI may mark mail; answers the
// text for the person.
nlohmann::ordered_json mcp_undo_read_change(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mcp
