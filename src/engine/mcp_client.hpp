#pragma once
// The desk as an MCP client of TavenoEngine over streamable HTTP: every message is one POST of
// one JSON-RPC message to the MCP endpoint, answered by a JSON body or an event stream. A session
// lives for one caller's pass and is never shared between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taveno::engine {

inline constexpr const char* kMcpProtocolVersion = "2025-06-18";

struct EngineSession {
  std::string endpoint;
  std::string access_token;
  std::string protocol_version = kMcpProtocolVersion;
  std::optional<std::string> session_id;
  std::uint64_t next_request_id = 1;

  // The current request id, then one more for the next request.
  std::uint64_t take_request_id() { return next_request_id++; }
};

struct EngineReply {
  enum class Kind { Json, Accepted, Status };
  Kind kind = Kind::Accepted;
  nlohmann::json answer;  // Json: the JSON-RPC answer
  int status = 0;         // Status: the HTTP status
  std::string text;       // Status: the body's first 300 characters
};

struct EngineOutcome {
  enum class Kind { Matched, Unmatched, NoTool, Refused, SignIn, Failed, Ready };
  Kind kind = Kind::Failed;
  nlohmann::json content;  // Matched, Unmatched: the tool's structured answer (an object)
  std::string text;        // Refused, SignIn, Failed
  bool timed_out = false;  // Failed: the engine did not answer within the request's limit

  static EngineOutcome of(Kind kind, std::string text = {}) { return {kind, nullptr, std::move(text)}; }
};

EngineSession new_engine_session(std::string endpoint, std::string access_token);

// {"id","jsonrpc":"2.0","method","params"}; members in key order.
nlohmann::json engine_rpc_body(std::uint64_t id, std::string_view method, nlohmann::json params);

// POSTs the message and reads the answer; `id` is none for a notification. Updates the session
// id from every answer. AppError Http on a transport failure; Other "TavenoEngine's reply could
// not be read" for a 2xx (other than 202) without an answer.
EngineReply engine_rpc_post(EngineSession& session, std::optional<std::uint64_t> id,
                            const nlohmann::json& message);

// The initialize handshake and its notification: Ready, or SignIn, Refused, NoTool or Failed.
EngineOutcome engine_mcp_session(EngineSession& session);

// A JSON-RPC answer to tools/call as Matched, Unmatched, NoTool, Refused or Failed.
EngineOutcome read_tool_result(const nlohmann::json& answer);

// 401 SignIn "401 " + text; 403 Refused "403 " + text; others Failed "HTTP <code>: " + text.
EngineOutcome engine_status_outcome(int status, const std::string& text);

// Whether the text says record_email_sent does not exist.
bool names_missing_tool(std::string_view text);

// One tools/call of record_email_sent with the queued arguments, posted and classified.
EngineOutcome call_record_email_sent(EngineSession& session, const nlohmann::json& arguments);

}  // namespace taveno::engine
