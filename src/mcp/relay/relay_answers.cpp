/*
 * Runs a relayed MCP request and stores its outcome with a PATCH on the request's row. Two methods
 * pass through to the shared dispatcher; a result, an RPC error or an exception all end up in one
 * JSON body. That body is sent once and, only after a 401, a second time under a new session. The
 * caller gets nothing back: a write that still fails becomes a debug log line.
 */
#include "cloud/plumbing.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "mcp/relay/relay.hpp"

namespace taveno::mcp {
using nlohmann::json;

namespace {

// How one write ended: failure is filled when written is false, and unauthorized is set only by a
// reply with status 401, not by a call that threw.
struct PatchOutcome {
  bool written = false;
  bool unauthorized = false;
  std::string failure;
};

PatchOutcome patch_answer(const db::Conn& conn, const std::string& token, const std::string& request_id,
                          const std::string& body, const RelayOptions& options) {
  cloud::CloudCall call;
  call.method = "PATCH";
  call.path = relay_answer_target(request_id);
  call.bearer = token;
  call.json_body = body;
  call.prefer = "return=minimal";
  call.limit = options.timing.answer_limit;
  PatchOutcome out;
  try {
    const cloud::CloudReply reply = cloud::project_request(conn, call);
    if (reply.success()) {
      out.written = true;
      return out;
    }
    out.unauthorized = reply.status == 401;
    out.failure =
        cloud::status_text(reply.status) + ": " + cloud::body_excerpt(reply.body, reply.body.size());
  } catch (const core::AppError& e) {
    out.failure = e.kind() == core::ErrorKind::Http ? e.detail() : e.text();
  }
  return out;
}

}  // namespace

McpOutcome answer_relay_mcp_request(core::AppHandle& app, const std::string& method, const json& params,
                                    const ToolTable& tools) {
  // Checked before the setting is saved, so a refused method leaves the recorded time alone.
  if (method != "tools/list" && method != "tools/call")
    return RpcError{-32601, "the relay does not carry " + method};
  // Without a database the time goes unrecorded, but the request is still dispatched.
  if (const std::shared_ptr<db::Db> db = app.state().get<db::Db>())
    db::save_setting(*db, "mcp_relay_last_request", std::to_string(core::unix_seconds_now()));
  return handle_mcp_request(app, method, params, tools);
}

void write_relay_answer(const std::shared_ptr<core::AppHandle>& app, const RelayOptions& options,
                        const db::Conn& conn, const std::string& access_token, const RelayRequest& request) {
  McpOutcome outcome;
  // Anything thrown becomes a -32603 outcome, so the waiting row still gets an answer.
  try {
    outcome = answer_relay_mcp_request(*app, request.method, request.params,
                                       options.tools != nullptr ? *options.tools : tool_table());
  } catch (const std::exception& e) {
    outcome = RpcError{-32603, std::string("relay dispatch panicked: ") + e.what()};
  } catch (...) {
    outcome = RpcError{-32603, "relay dispatch panicked: an unknown failure"};
  }
  json body = json::object();
  body["answered_at"] = relay_time_text(core::clock().now_millis());
  // Both keys are sent each time, one of them null; an error is flattened to text such as "-32603:
  // " plus its message.
  if (const auto* error = std::get_if<RpcError>(&outcome)) {
    body["error"] = std::to_string(error->code) + ": " + error->message;
    body["result"] = nullptr;
  } else {
    body["error"] = nullptr;
    body["result"] = std::get<json>(outcome);
  }
  // Dumped once, so a second write repeats the same answer without running the tool again.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);

  PatchOutcome written = patch_answer(conn, access_token, request.id, text, options);
  if (!written.written && written.unauthorized) {
    // The token was current when the request came; a long call (a send waiting for the person's
    // confirmation) can outlive it. One fresh sign-in keeps that answer from being lost.
    try {
      const RelaySession session = open_relay_session();
      written = patch_answer(session.conn, session.access_token, request.id, text, options);
    } catch (const core::AppError& e) {
      written.failure = "could not refresh the sign-in: " + e.text();
    }
  }
  if (!written.written)
    core::append_debug_log("relay: could not write the answer for " + request.id + ": " + written.failure);
}

}  // namespace taveno::mcp
