#pragma once
// The stdio bridge: the mode in which outside AI clients start this executable as their MCP
// server. It opens no window and touches no store; each line of standard input is forwarded to the
// running desk's loopback server, found through mcp.json, and each answer written back as one
// line. When the desk cannot be reached, a request gets a JSON-RPC error telling the AI what the
// person should do, and a notification gets nothing.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <unistd.h>

namespace taveno::mcp {

inline constexpr const char* kBridgeErrorStart =
    "TavenoDesk is not running, or was just restarted. Open TavenoDesk and try again. (";
inline constexpr const char* kNotRunning = "TavenoDesk is not running";

// The answer when the desk took the whole request and then said nothing for `waited`: it runs,
// but is busy, most often with a question to the person on screen.
std::string bridge_wait_text(std::chrono::milliseconds waited);

// How long the bridge waits for the desk's whole answer before it tells the client that the desk
// is most likely waiting for the person. The official SDK client gives up on a request after 60 s
// of its own, so the text must be on its way well before that.
inline constexpr std::chrono::milliseconds kBridgeAnswerWait{50'000};

struct BridgeOptions {
  std::chrono::milliseconds receive_timeout = kBridgeAnswerWait;
  std::chrono::milliseconds send_timeout{10'000};
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
};

// Runs until the input ends or cannot be read (text that is not UTF-8 included). Writes only
// answers to the output: nothing to standard error, nothing to the debug log.
void run_mcp_stdio(const BridgeOptions& options = {});

// A reply the server sent: its status and its body, de-chunked and read as UTF-8.
struct ServerReply {
  int status = 0;
  std::string body;
};

// Takes the whole bytes the server sent apart; a text is the failure's detail ("malformed reply",
// "no status", the three chunk faults).
std::variant<ServerReply, std::string> decode_server_reply(std::string_view raw);

// What the bridge writes for one input line (without the line feed), or nothing. The request goes
// out only when the process named in mcp.json is this user's and holds the port the file names;
// otherwise the desk counts as not running.
std::optional<std::string> bridge_answer(std::string_view line, const BridgeOptions& options);

}  // namespace taveno::mcp
