#pragma once
// The one place where an MCP request is answered, whichever way it arrived (loopback HTTP, the
// stdio bridge through it, the cloud relay). The dispatcher knows nothing of ids, envelopes or
// notifications: a transport hands it a method and its params and wraps what comes back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::core {
class AppHandle;
}

namespace taveno::mcp {

// A protocol error, sent by the transport as the reply's `error`.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

// What handle_mcp_request answers: the reply's `result`, or its `error`.
using McpOutcome = std::variant<nlohmann::json, RpcError>;

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "TavenoDesk";
inline constexpr const char* kSwitchedOffText =
    "Connecting your AI is switched off in TavenoDesk. Turn it on under Settings, MCP.";
inline constexpr const char* kCouldNotAnswer = "TavenoDesk could not answer that: ";

// The text every `initialize` answer carries, naming the file gateway's host.
std::string mcp_instructions();

// {"content":[{"text":text,"type":"text"}],"isError":is_error}
nlohmann::json tool_result(std::string_view text, bool is_error);

// Answers `initialize`, `ping`, `tools/list` and `tools/call` (compared byte for byte); any other
// method is -32601 "method not found: " + method. Tool problems are never protocol errors: a
// refusal or failure is a tool result with isError true. Synchronous: returns when any tool work
// is done. The store lock is taken only inside the settings reads and the tools.
McpOutcome handle_mcp_request(core::AppHandle& app, std::string_view method, const nlohmann::json& params,
                              const ToolTable& tools = tool_table());

// Runs the tool named exactly `name` from `tools` with `arguments` (any JSON value). An unknown
// name (the empty one included) is the refusal "unknown tool: " + name; a row without a handler
// fails as not available yet. An AppError thrown by a handler becomes its failure.
ToolOutcome call_mcp_tool(core::AppHandle& app, std::string_view name, const nlohmann::json& arguments,
                          const ToolTable& tools = tool_table());

}  // namespace taveno::mcp
