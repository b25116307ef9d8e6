/*
 * Turns a method name and its params into the JSON a transport wraps as its reply.
 * handle_mcp_request picks the branch; a tool call goes through tools_call, which reads the on/off
 * setting and the params, then call_mcp_tool, which finds the row and runs its handler. The
 * ToolOutcome that comes back is flattened into a tool result. State lives in the app's registry,
 * where the store may be absent, so each use of it is guarded by a null check.
 */
#include "mcp/dispatcher.hpp"

#include <memory>

#include "core/app_handle.hpp"
#include "core/build_version.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/gateway_host.hpp"

namespace taveno::mcp {

using nlohmann::json;

// Tool names and limits are spelled out by hand here, so a change to a tool must be carried into
// this text too; only the gateway host is filled in at run time.
std::string mcp_instructions() {
  return "TavenoDesk gives you access to this person's own mailbox, on their computer. You can search mail, "
         "read a message, read its attachments as text, list accounts and recent mail, and save a draft for "
         "them to send. Search and list answers come in pages of up to 50; when an answer carries "
         "next_cursor, call the same tool again with it to read on. Before you write anything in their name, "
         "call get_writing_voice and follow it: it is how they actually write. To answer a message, call "
         "create_draft with reply_to set to its id: it stays in the same conversation and mailbox with the "
         "original quoted. You may change or delete only drafts you saved (update_draft, delete_draft). To "
         "attach a file, pass it to create_draft as attachments, or add it to My files with upload_my_file "
         "and attach its id: PDF, docx, xlsx, pptx, PNG or JPG, 3 MB at most, as base64 or as a signed " +
         file_gateway_host() +
         " link. Before writing to someone, last_exchange shows whether the person already answered them; "
         "get_draft says what became of a draft (sent, deleted); get_attachment hands you one attachment as "
         "a file, 3 MB at most. If they have switched sending on in TavenoDesk, send_draft sends a saved "
         "draft, and TavenoDesk asks them to confirm every single send on their own screen first. To send "
         "many of your drafts at once, request_batch_send asks them to approve the whole batch once in "
         "TavenoDesk, and get_batch reports what was sent or skipped and why. Otherwise nothing you do sends "
         "anything.";
}

json tool_result(std::string_view text, bool is_error) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = text;
  json out = json::object();
  out["content"] = json::array({std::move(item)});
  out["isError"] = is_error;
  return out;
}

ToolOutcome call_mcp_tool(core::AppHandle& app, std::string_view name, const json& arguments,
                          const ToolTable& tools) {
  // Holding the shared_ptr for the whole call keeps the store alive while the handler works on a
  // plain reference to it.
  const std::shared_ptr<db::Db> db = app.state().get<db::Db>();
  for (const ToolRow& row : tools) {
    if (row.name != name) continue;
    if (!row.handler) {
      return ToolOutcome::failure(
          core::AppError::other("This part of TavenoDesk isn't available yet (" + std::string(name) + ")."));
    }
    // Tested only after the name has matched, so an unknown name is still a refusal while the
    // store is closed.
    if (!db) return ToolOutcome::failure(core::AppError::db("the store is not open yet"));
    try {
      return row.handler(ToolCall{app, *db, name, arguments});
    } catch (const core::AppError& error) {
      // Only AppError is turned into an outcome; any other exception passes on to the transport,
      // and the HTTP server then drops the connection.
      return ToolOutcome::failure(error);
    }
  }
  return ToolOutcome::refusal("unknown tool: " + std::string(name));
}

namespace {

json initialize(core::AppHandle& app, const json& params) {
  if (params.is_object()) {
    const json::json_pointer pointer("/clientInfo/name");
    // The pointer form of contains is false when clientInfo is missing or is no object, so at()
    // cannot throw here.
    if (params.contains(pointer) && params.at(pointer).is_string()) {
      if (auto db = app.state().get<db::Db>())
        db::save_setting(*db, "mcp_last_client", params.at(pointer).get_ref<const std::string&>());
    }
  }
  json server = json::object();
  server["name"] = kServerName;
  server["version"] = std::string(core::kAppVersion);
  json out = json::object();
  out["protocolVersion"] = kProtocolVersion;
  // The inner braces are read as a key and its value, giving {"tools":{}} rather than an array.
  out["capabilities"] = json{{"tools", json::object()}};
  out["serverInfo"] = std::move(server);
  out["instructions"] = mcp_instructions();
  return out;
}

json tools_call(core::AppHandle& app, const json& params, const ToolTable& tools) {
  // A store that cannot be read leaves the tools on, like an absent row.
  const std::shared_ptr<db::Db> db = app.state().get<db::Db>();
  // Read on every call, so switching off takes effect at the next one. Only the exact value "0"
  // refuses; initialize and tools/list still answer.
  if (db && db::read_setting(*db, "mcp_enabled") == "0") return tool_result(kSwitchedOffText, true);
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    // A missing or non-string name stays empty and ends as an unknown tool instead of a conversion
    // error.
    if (const auto it = params.find("name"); it != params.end() && it->is_string()) name = *it;
    // Passed on whatever its type: absent arguments become {}, but an explicit null reaches the
    // handler as null.
    if (const auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  const ToolOutcome outcome = call_mcp_tool(app, name, arguments, tools);
  switch (outcome.kind()) {
    case ToolOutcome::Kind::Answer:
      return tool_result(outcome.text(), false);
    case ToolOutcome::Kind::Refusal:
      return tool_result(outcome.text(), true);
    case ToolOutcome::Kind::Failure:
      break;
  }
  // Only failures get the prefix; a refusal such as "unknown tool: x" is sent as it stands.
  return tool_result(kCouldNotAnswer + outcome.text(), true);
}

}  // namespace

McpOutcome handle_mcp_request(core::AppHandle& app, std::string_view method, const json& params,
                              const ToolTable& tools) {
  if (method == "initialize") return initialize(app, params);
  if (method == "ping") return json::object();
  if (method == "tools/list") return json{{"tools", mcp_tool_catalogue()}};
  if (method == "tools/call") return tools_call(app, params, tools);
  return RpcError{-32601, "method not found: " + std::string(method)};
}

}  // namespace taveno::mcp
