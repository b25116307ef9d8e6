#pragma once
// A stored message's attachments for the AI, downloaded from the mail server on every call: all
// or one of them as text, or one as a file in base64. Both count attachments from 1 in the order
// the download lists them.
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome read_attachments(const ToolCall& call);
ToolOutcome get_attachment(const ToolCall& call);

}  // namespace taveno::mcp::tools
