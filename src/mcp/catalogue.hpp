#pragma once
// The fixed list of tools the desk offers outside AI clients: the `tools` of every `tools/list`
// answer, the same over every transport and in every state of the switches.
#include <nlohmann/json.hpp>

namespace taveno::mcp {

// 23 tool objects {description, inputSchema, name}, in the order clients see them. The
// descriptions steer the AI and state the limits the tools enforce.
nlohmann::json mcp_tool_catalogue();

}  // namespace taveno::mcp
