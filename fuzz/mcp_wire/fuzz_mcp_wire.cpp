// Feeds arbitrary bytes to what the MCP transports read from outside: the first byte picks the
// reader, the rest is the input.
//   0: a reply as the stdio bridge receives it from the desk's server (head, status, chunks);
//   1: a body or bridge line as JSON, and the error reply that echoes its id (nesting is bounded,
//      so the echo never recurses past the stack);
//   2: a whole bridge line, as the bridge handles it when no desk runs.
// Each may return or answer; none may crash, and every answer must be one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "mcp/json_text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/stdio_bridge.hpp"

namespace {

void check_line(const std::string& line) {
  if (!taveno::core::is_valid_utf8(line) || line.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto decoded = taveno::mcp::decode_server_reply(input);
      if (const auto* reply = std::get_if<taveno::mcp::ServerReply>(&decoded)) {
        if (reply->status < 0 || reply->status > 65535 || !taveno::core::is_valid_utf8(reply->body))
          std::abort();
      }
      break;
    }
    case 1: {
      const auto value = taveno::db::read_outside_json_or_none(input);
      if (value && value->is_object()) {
        const auto it = value->find("id");
        if (it != value->end())
          check_line(taveno::mcp::dump_compact(taveno::mcp::write_jsonrpc_reply(*it, -32000, "x")));
      }
      break;
    }
    default: {
      // No data folder: the bridge answers without touching the network.
      ::setenv("APPDATA", "/nonexistent/fuzz-appdata", 1);
      if (!taveno::core::is_valid_utf8(input) || input.find('\n') != std::string_view::npos) break;
      if (const auto answer = taveno::mcp::bridge_answer(input, {})) check_line(*answer);
      break;
    }
  }
  return 0;
}
