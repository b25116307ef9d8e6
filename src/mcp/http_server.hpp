#pragma once
// The loopback HTTP server through which outside AI clients on this computer (and the stdio
// bridge) reach the dispatcher: POST /rpc on 127.0.0.1 at a port chosen at every start, opened
// by a bearer secret that only mcp.json and this server know. It refuses anything from another
// machine, anything a web page could send and anything without the secret, and speaks single
// JSON-RPC 2.0 messages only. A thread of its own reads every connection side by side, each under
// its own time limits, so a client that stalls holds up nobody else; the requests read whole are
// then answered one at a time, in the order they came in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::core {
class AppHandle;
}

namespace taveno::mcp {

// The largest request body accepted, in bytes (5 MiB).
inline constexpr std::uint64_t kMaxRequestBody = 5'242'880;
// Replies from this size on go out chunked to HTTP/1.1 clients.
inline constexpr std::size_t kChunkedFrom = 32'768;

// The port the server listens on, 0 before it listens and when it did not start.
std::uint16_t mcp_server_port();

// Whether a peer's textual address is this computer: IPv4 127.0.0.0/8, or exactly ::1. A mapped
// address (::ffff:127.0.0.1) is not.
bool is_loopback_peer(std::string_view address);

struct McpServerOptions {
  const ToolTable* tools = nullptr;  // null: the desk's tool table
  // From the connection to the end of its head; a connection still without one is dropped.
  std::chrono::milliseconds head_deadline{10'000};
  // From the end of the head to the end of the body (a body cut short gets a 400), and for the
  // sending of a reply.
  std::chrono::milliseconds body_deadline{30'000};
  // After a 413 or 400 the send side is shut and input discarded this long, so a client still
  // writing its body reads the reply instead of a reset.
  std::chrono::milliseconds discard_for{5'000};
};

class McpHttpServer {
 public:
  // Binds 127.0.0.1 on a port the system picks, makes this run's secret, writes mcp.json (0600,
  // replaced atomically) and publishes the port, logging "mcp: listening on 127.0.0.1:" + port.
  // A failed bind or write is logged and gives null; mcp_server_port() then stays 0.
  static std::unique_ptr<McpHttpServer> start(std::shared_ptr<core::AppHandle> app,
                                              McpServerOptions options = {});
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // Serves until stop() or a failed wait for connections: starts the reading thread
  // ("mcp-reader"), which accepts, reads, checks and answers refusals, and dispatches each request
  // it hands over on the calling thread, one at a time, replying with Connection: close.
  void serve();
  // Tests only: ends serve() from another thread and closes the port. The desk never stops it.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }

 private:
  struct Exchange;
  class Reader;

  McpHttpServer(std::shared_ptr<core::AppHandle> app, McpServerOptions options, int listen_fd,
                std::uint16_t port, std::string secret);
  // The reply bytes for one request body read whole (valid UTF-8); empty when it cannot be
  // answered and its connection is to be closed.
  std::string answer(const std::string& body, bool http11);

  std::shared_ptr<core::AppHandle> app_;
  McpServerOptions options_;
  int listen_fd_;
  std::uint16_t port_;
  std::string secret_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Exchange> exchange_;
};

// The body of the desk's "mcp-server" thread: start, then serve for the life of the process.
void mcp_http_server(std::shared_ptr<core::AppHandle> app);

}  // namespace taveno::mcp
