#pragma once
// The JSON-RPC error reply every transport writes: the loopback server for protocol errors and the
// stdio bridge for a desk it cannot reach.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taveno::mcp {

// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}, id any JSON value.
nlohmann::json write_jsonrpc_reply(const nlohmann::json& id, std::int64_t code, std::string_view message);

}  // namespace taveno::mcp
