#pragma once
// Send batches asked for by the outside AI: every draft checked, then one batch waiting for the
// person's approval in the desk, which the scheduler sends at its pace once approved; and the
// AI's view of how a batch went. Nothing here sends mail.
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome request_batch_send(const ToolCall& call);
ToolOutcome get_batch(const ToolCall& call);

}  // namespace taveno::mcp::tools
