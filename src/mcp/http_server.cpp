#include "mcp/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/json_text.hpp"
#include "mcp/server_state.hpp"
#include "net/loopback.hpp"

namespace taveno::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint16_t> g_server_port{0};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline, boost::system::error_code& ec) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = remaining_ms(deadline);
    if (ms == 0 && Clock::now() >= deadline) {
      ec = asio::error::timed_out;
      return false;
    }
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
  }
}

// A connected socket read through Beast's synchronous parser, where every read waits only until
// the current deadline: a client that goes silent holds the server no longer than that.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}
  void expire_after(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  int fd() const { return fd_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        if (!wait_ready(fd_, POLLIN, deadline_, ec)) return 0;
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends every byte or gives up at the deadline; a client that went away is not an error here.
  bool send_all(std::string_view bytes) {
    boost::system::error_code ec;
    while (!bytes.empty()) {
      if (!wait_ready(fd_, POLLOUT, deadline_, ec)) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::now();
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

void send_reply(DeadlineSocket& socket, int status, std::string_view body, bool chunked_ok,
                std::chrono::milliseconds within) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (status == 204) {
    out += "\r\n";
  } else if (chunked_ok && body.size() >= kChunkedFrom) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 16'384;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      const std::string_view piece = body.substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out.append(size).append(piece).append("\r\n");
    }
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
  }
  socket.expire_after(within);
  socket.send_all(out);
}

// Shuts the send side and reads whatever the client still sends, for at most `within`, so a
// client in the middle of a large body reads the reply rather than a connection reset.
void discard_input(DeadlineSocket& socket, std::chrono::milliseconds within) {
  ::shutdown(socket.fd(), SHUT_WR);
  socket.expire_after(within);
  char sink[16'384];
  boost::system::error_code ec;
  while (!ec) socket.read_some(asio::buffer(sink), ec);
}

bool allowed_host(std::string_view value, std::uint16_t port) {
  const std::string host = core::ascii_lower(value);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == name || host == name + suffix) return true;
  }
  return false;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

}  // namespace

std::uint16_t mcp_server_port() {
  return g_server_port.load();
}

bool is_loopback_peer(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::unique_ptr<McpHttpServer> McpHttpServer::start(std::shared_ptr<core::AppHandle> app,
                                                    McpServerOptions options) {
  net::LoopbackListener listener;
  std::uint16_t port = 0;
  try {
    listener = net::bind_loopback_port();
    port = listener.port();
  } catch (const std::system_error& e) {
    core::append_debug_log("mcp: could not bind loopback: " + e.code().message());
    return nullptr;
  }
  std::string secret;
  std::string error;
  try {
    secret = make_server_secret();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) {
    const ServerState state{port, secret, static_cast<std::uint32_t>(::getpid()), core::unix_seconds_now()};
    if (const auto file = server_state_path()) {
      (void)core::ensure_private_dir(file->parent_path());  // the write below reports what failed
      if (const std::error_code ec = core::write_private_file_atomic(*file, server_state_json(state)))
        error = ec.message();
    } else {
      error = "the data folder is unknown (HOME is not set)";
    }
  }
  if (!error.empty()) {
    core::append_debug_log(std::string("mcp: could not write ") + kServerStateFile + ": " + error +
                           " \xe2\x80\x94 bridge cannot connect");
    return nullptr;
  }
  std::unique_ptr<McpHttpServer> server(
      new McpHttpServer(std::move(app), options, listener.release(), port, std::move(secret)));
  g_server_port.store(port);
  core::append_debug_log("mcp: listening on 127.0.0.1:" + std::to_string(port));
  return server;
}

McpHttpServer::McpHttpServer(std::shared_ptr<core::AppHandle> app, McpServerOptions options, int listen_fd,
                             std::uint16_t port, std::string secret)
    : app_(std::move(app)),
      options_(options),
      listen_fd_(listen_fd),
      port_(port),
      secret_(std::move(secret)) {}

McpHttpServer::~McpHttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void McpHttpServer::stop() {
  stopping_ = true;
  // Wakes a blocked accept(); serve() then sees the flag and returns.
  ::shutdown(listen_fd_, SHUT_RDWR);
  std::uint16_t mine = port_;
  g_server_port.compare_exchange_strong(mine, 0);
}

void McpHttpServer::serve() {
  while (!stopping_) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      core::append_debug_log(std::string("mcp: waiting for a request failed: ") + std::strerror(errno));
      return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    }
    serve_connection(fd, text);
  }
}

void McpHttpServer::serve_connection(int fd, std::string_view peer) {
  core::UniqueFd owned(fd);
  DeadlineSocket socket(fd);
  const std::chrono::milliseconds reply_within = options_.body_deadline;
  try {
    if (!is_loopback_peer(peer)) {
      send_reply(socket, 403, R"({"error":"loopback only"})", false, reply_within);
      return;
    }
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // The declared size is judged below, after the secret; Beast's own check would come first.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    socket.expire_after(options_.head_deadline);
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) return;  // silent, gone, or not HTTP: nothing to answer
    const auto& request = parser.get();
    const bool http11 = request.version() >= 11;
    const auto refuse = [&](int status, std::string_view body, bool discard) {
      send_reply(socket, status, body, http11, reply_within);
      if (discard) discard_input(socket, options_.discard_for);
    };
    if (request.method() != http::verb::post || request.target() != "/rpc") {
      refuse(404, R"({"error":"not found"})", false);
      return;
    }
    std::optional<std::string> authorization;
    for (const auto& field : request) {
      const std::string_view name(field.name_string().data(), field.name_string().size());
      const std::string_view value(field.value().data(), field.value().size());
      if (iequals(name, "origin")) {
        refuse(403, R"({"error":"browser requests are refused"})", false);
        return;
      }
      if (iequals(name, "host") && !allowed_host(value, port_)) {
        refuse(403, R"({"error":"loopback only"})", false);
        return;
      }
      if (iequals(name, "authorization")) authorization = std::string(value);
    }
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization || !authorization->starts_with(kBearer) ||
        !secret_matches(std::string_view(*authorization).substr(kBearer.size()), secret_)) {
      refuse(401, R"({"error":"unauthorised"})", false);
      return;
    }
    if (const auto declared = parser.content_length(); declared && *declared > kMaxRequestBody) {
      refuse(413, R"({"error":"too large"})", true);
      return;
    }
    if (const auto expect = request[http::field::expect];
        iequals({expect.data(), expect.size()}, "100-continue")) {
      socket.expire_after(reply_within);
      socket.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    parser.body_limit(kMaxRequestBody);
    socket.expire_after(options_.body_deadline);
    http::read(socket, buffer, parser, ec);
    if (ec || !core::is_valid_utf8(parser.get().body())) {
      refuse(400, R"({"error":"unreadable body"})", true);
      return;
    }
    const std::string& body = parser.get().body();
    const auto reply = [&](const json& value) {
      send_reply(socket, 200, dump_compact(value), http11, reply_within);
    };
    const std::optional<json> message = db::read_outside_json_or_none(body);
    if (!message) {
      reply(write_jsonrpc_reply(nullptr, -32700, "parse error"));
      return;
    }
    if (message->is_array()) {
      reply(write_jsonrpc_reply(nullptr, -32600, "batches are not supported"));
      return;
    }
    std::optional<json> id;
    std::string method;
    json params;
    if (message->is_object()) {
      if (const auto it = message->find("id"); it != message->end()) id = *it;
      if (const auto it = message->find("method"); it != message->end() && it->is_string()) method = *it;
      if (const auto it = message->find("params"); it != message->end()) params = *it;
    }
    if (auto db = app_->state().get<db::Db>())
      db::save_setting(*db, "mcp_last_request", std::to_string(core::unix_seconds_now()));
    if (!id) {
      send_reply(socket, 204, {}, http11, reply_within);
      return;
    }
    const McpOutcome outcome =
        handle_mcp_request(*app_, method, params, options_.tools ? *options_.tools : tool_table());
    if (const auto* error = std::get_if<RpcError>(&outcome)) {
      reply(write_jsonrpc_reply(*id, error->code, error->message));
    } else {
      json out = json::object();
      out["jsonrpc"] = "2.0";
      out["id"] = *id;
      out["result"] = std::get<json>(outcome);
      reply(out);
    }
  } catch (const std::exception& e) {
    core::append_debug_log(std::string("mcp: a request failed and its connection was dropped: ") + e.what());
  }
}

void mcp_http_server(std::shared_ptr<core::AppHandle> app) {
  if (auto server = McpHttpServer::start(std::move(app))) server->serve();
}

}  // namespace taveno::mcp
