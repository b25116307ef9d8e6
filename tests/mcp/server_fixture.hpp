#pragma once
// The loopback server running in-process over a fresh store, on a thread of its own, and a raw
// socket client that sends exact bytes and reads the reply until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mcp/http_server.hpp"
#include "mcp/mcp_desk.hpp"

namespace taveno::mcp::testing {

inline std::atomic<int> g_counted_calls{0};

// The tool whose runs the security cases count: a refused request must never reach it.
inline ToolOutcome counting_tool(const ToolCall&) {
  ++g_counted_calls;
  return ToolOutcome::answer("counted");
}
// An answer large enough to be sent chunked.
inline ToolOutcome large_tool(const ToolCall&) {
  return ToolOutcome::answer(std::string(40'000, 'x'));
}

inline const ToolTable& test_tools() {
  static const ToolTable table = {{"count", counting_tool}, {"large", large_tool}, {"search_mail", nullptr}};
  return table;
}

struct RunningServer {
  std::unique_ptr<McpHttpServer> server;
  std::thread thread;

  RunningServer(std::shared_ptr<core::AppHandle> app, McpServerOptions options) {
    server = McpHttpServer::start(std::move(app), options);
    if (!server) throw std::runtime_error("the server did not start");
    thread = std::thread([s = server.get()] { s->serve(); });
  }
  ~RunningServer() {
    server->stop();
    thread.join();
  }
  std::uint16_t port() const { return server->port(); }
  const std::string& secret() const { return server->secret(); }
};

struct ServerDesk : McpDesk {
  std::unique_ptr<RunningServer> running;

  explicit ServerDesk(McpServerOptions options = {}) {
    if (!options.tools) options.tools = &test_tools();
    running = std::make_unique<RunningServer>(desk.app, options);
  }
  std::uint16_t port() const { return running->port(); }
  const std::string& secret() const { return running->secret(); }
  std::string bearer() const { return "Authorization: Bearer " + secret() + "\r\n"; }

  // A POST /rpc with the right secret and Host, the body framed by Content-Length.
  std::string post(const std::string& body, const std::string& extra_headers = "") const {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
           "\r\nContent-Type: application/json\r\n" + bearer() + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
};

// Connects to 127.0.0.1:port from `from` (any 127.x address), sends `bytes` from a thread of its
// own (a server may answer before it has read everything) and returns all the server sent.
inline std::string exchange(std::uint16_t port, const std::string& bytes, const char* from = "127.0.0.1",
                            bool half_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind " << from;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect";
    return {};
  }
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
  });
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fd);
  return out;
}

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  std::size_t start = 0;
  // Interim "100 Continue" heads come before the reply itself.
  while (raw.compare(start, 12, "HTTP/1.1 100") == 0) start = raw.find("\r\n\r\n", start) + 4;
  const auto end = raw.find("\r\n\r\n", start);
  if (end == std::string::npos) return r;
  r.head = raw.substr(start, end - start);
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  std::string rest = raw.substr(end + 4);
  if (r.head.find("Transfer-Encoding: chunked") == std::string::npos) {
    r.body = rest;
    return r;
  }
  std::size_t at = 0;
  for (;;) {
    const auto eol = rest.find("\r\n", at);
    const std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    r.body += rest.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return r;
}

}  // namespace taveno::mcp::testing
