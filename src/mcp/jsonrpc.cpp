/*
 * Builds a JSON-RPC error object, copying the id as given, so a null id stays null in the reply.
 */
#include "mcp/jsonrpc.hpp"

namespace taveno::mcp {

using nlohmann::json;

json write_jsonrpc_reply(const json& id, std::int64_t code, std::string_view message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

}  // namespace taveno::mcp
