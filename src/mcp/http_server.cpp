#include "mcp/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/app_handle.hpp"
#include "core/clean_exit.hpp"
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

// A whole reply as it goes on the wire, closing the connection after it.
std::string reply_bytes(int status, std::string_view body, bool chunked_ok) {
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
  return out;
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

std::string peer_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// At most this many connections are open at once; a new one beyond them takes the place of the
// one that has waited longest for its head.
constexpr std::size_t kMaxOpenConnections = 64;

}  // namespace

// A request whose body has been read whole, waiting for its turn at the dispatcher, and the
// bytes that answer one. Both cross between the reading thread and the serving thread.
struct McpHttpServer::Exchange {
  struct Request {
    std::uint64_t connection = 0;
    std::string body;
    bool http11 = true;
  };
  struct Reply {
    std::uint64_t connection = 0;
    std::string bytes;  // empty: close without a word
  };

  std::mutex m;
  std::condition_variable ready;
  std::deque<Request> requests;
  std::deque<Reply> replies;
  bool reader_ended = false;
  core::UniqueFd wake;  // an eventfd that tells the reading thread a reply is waiting

  void post_reply(Reply reply) {
    {
      std::lock_guard<std::mutex> g(m);
      replies.push_back(std::move(reply));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

namespace {

// One connection as the reading thread keeps it: what it has read and written so far, under a
// deadline of its own for each stage.
struct Connection {
  enum class Stage {
    Head,        // reading the request line and headers
    Body,        // reading the body of an authorised request
    Waiting,     // read whole; the dispatcher has it
    Writing,     // sending the reply
    Discarding,  // reply sent, send side shut; input read and dropped until the client closes
  };
  core::UniqueFd fd;
  std::string peer;
  Stage stage = Stage::Head;
  Clock::time_point opened;
  Clock::time_point deadline;
  beast::flat_buffer input;
  std::unique_ptr<http::request_parser<http::string_body>> parser;
  bool http11 = true;
  std::string output;  // bytes still to send (a 100 Continue while reading, then the reply)
  bool discard_after = false;
};

}  // namespace

// The reading thread: accepts connections and moves every one of them on by what it is ready
// for, so a client that sends its head a byte at a time, never sends it, or stalls in its body
// holds only its own connection. Complete requests go to the serving thread in the order they
// were completed.
class McpHttpServer::Reader {
 public:
  explicit Reader(McpHttpServer& server) : server_(server), options_(server.options_) {}

  void run() {
    while (!server_.stopping_) {
      take_replies();
      std::vector<pollfd> polled;
      std::vector<std::uint64_t> ids;
      const Clock::time_point now = Clock::now();
      const bool listening =
          now >= resume_accepting_ && (connections_.size() < kMaxOpenConnections || oldest_head() != 0);
      polled.push_back({server_.exchange_->wake.get(), POLLIN, 0});
      polled.push_back({server_.listen_fd_, static_cast<short>(listening ? POLLIN : 0), 0});
      Clock::time_point next = now + std::chrono::seconds(60);
      if (now < resume_accepting_) next = resume_accepting_;
      for (auto& [id, c] : connections_) {
        short events = 0;
        if (c.stage == Connection::Stage::Head || c.stage == Connection::Stage::Body ||
            c.stage == Connection::Stage::Discarding)
          events |= POLLIN;
        if (!c.output.empty() && c.stage != Connection::Stage::Discarding) events |= POLLOUT;
        if (c.stage == Connection::Stage::Waiting) continue;
        polled.push_back({c.fd.get(), events, 0});
        ids.push_back(id);
        next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      const int n =
          ::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000)));
      if (n < 0 && errno != EINTR) {
        core::append_debug_log(std::string("mcp: waiting for a request failed: ") + std::strerror(errno));
        return;
      }
      if (server_.stopping_) return;
      if (polled[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(server_.exchange_->wake.get(), &count, sizeof count);
      }
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        const auto it = connections_.find(ids[i - 2]);
        if (it != connections_.end()) step(it->first, it->second, polled[i].revents);
      }
      if (polled[1].revents & POLLIN) accept_new();
      expire();
    }
  }

 private:
  void accept_new() {
    for (;;) {
      if (connections_.size() >= kMaxOpenConnections && !oldest_head()) return;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(server_.listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors or memory: the waiting connection stays queued a moment.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          resume_accepting_ = Clock::now() + std::chrono::milliseconds(100);
        return;  // or nothing waiting
      }
      if (connections_.size() >= kMaxOpenConnections) connections_.erase(oldest_head());
      Connection c;
      c.fd = core::UniqueFd(fd);
      c.peer = peer_text(addr);
      c.opened = Clock::now();
      const std::uint64_t id = ++last_id_;
      Connection& added = connections_.emplace(id, std::move(c)).first->second;
      if (!is_loopback_peer(added.peer)) {
        reply_now(added, 403, R"({"error":"loopback only"})", false, false);
        continue;
      }
      added.parser = std::make_unique<http::request_parser<http::string_body>>();
      // The declared size is judged after the secret; Beast's own check would come first.
      added.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      added.deadline = added.opened + options_.head_deadline;
    }
  }

  // The connection still reading its head that has been open longest; 0 when there is none.
  std::uint64_t oldest_head() const {
    std::uint64_t found = 0;
    Clock::time_point at = Clock::time_point::max();
    for (const auto& [id, c] : connections_) {
      if (c.stage == Connection::Stage::Head && c.opened < at) {
        at = c.opened;
        found = id;
      }
    }
    return found;
  }

  void take_replies() {
    std::deque<Exchange::Reply> replies;
    {
      std::lock_guard<std::mutex> g(server_.exchange_->m);
      replies.swap(server_.exchange_->replies);
    }
    for (Exchange::Reply& reply : replies) {
      const auto it = connections_.find(reply.connection);
      if (it == connections_.end()) continue;
      Connection& c = it->second;
      c.stage = Connection::Stage::Writing;
      c.output = std::move(reply.bytes);
      c.deadline = Clock::now() + options_.body_deadline;
      if (!flush(c)) connections_.erase(it);
    }
  }

  // Queues a reply and starts sending it; the connection ends when it is sent.
  void reply_now(Connection& c, int status, std::string_view body, bool chunked_ok, bool discard_after) {
    c.stage = Connection::Stage::Writing;
    c.output = reply_bytes(status, body, chunked_ok);
    c.discard_after = discard_after;
    c.deadline = Clock::now() + options_.body_deadline;
  }

  // Sends what the socket takes now; false when the connection is finished (sent and not to be
  // drained, or broken).
  bool flush(Connection& c) {
    while (!c.output.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.output.data(), c.output.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // the client went away
      }
      c.output.erase(0, static_cast<std::size_t>(n));
    }
    if (c.stage != Connection::Stage::Writing) return true;
    if (!c.discard_after) return false;
    // A client still writing a large body reads the reply instead of a connection reset.
    ::shutdown(c.fd.get(), SHUT_WR);
    c.stage = Connection::Stage::Discarding;
    c.deadline = Clock::now() + options_.discard_for;
    return true;
  }

  void step(std::uint64_t id, Connection& c, short revents) {
    bool keep = true;
    // A hang-up or error is met by the send it spoils, or by the read that finds the end.
    if (!c.output.empty() && (revents & (POLLOUT | POLLHUP | POLLERR))) keep = flush(c);
    if (keep && (revents & (POLLIN | POLLHUP | POLLERR))) keep = read_more(id, c);
    if (!keep) connections_.erase(id);
  }

  // Reads what has arrived and moves the request on; false when the connection is finished.
  bool read_more(std::uint64_t id, Connection& c) {
    if (c.stage == Connection::Stage::Writing) return true;
    for (int round = 0; round < 16; ++round) {
      if (c.stage == Connection::Stage::Discarding) {
        char sink[16'384];
        const ssize_t n = ::recv(c.fd.get(), sink, sizeof sink, 0);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      }
      if (c.stage != Connection::Stage::Head && c.stage != Connection::Stage::Body) return true;
      const auto room = c.input.prepare(16'384);
      const ssize_t n = ::recv(c.fd.get(), room.data(), room.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      if (n == 0) {
        // Gone before its head was whole: nothing to answer. Gone inside its body: unreadable.
        if (c.stage == Connection::Stage::Head) return false;
        refuse(c, 400, R"({"error":"unreadable body"})", true);
        return flush(c);
      }
      c.input.commit(static_cast<std::size_t>(n));
      if (!parse(id, c)) return false;
      if (c.stage == Connection::Stage::Writing) return flush(c);
    }
    return true;
  }

  void refuse(Connection& c, int status, std::string_view body, bool discard_after) {
    reply_now(c, status, body, c.http11, discard_after);
  }

  // Feeds the bytes read so far to the request's parser; false when the connection is to be
  // dropped without an answer (not HTTP, or a head that does not parse).
  bool parse(std::uint64_t id, Connection& c) {
    auto& parser = *c.parser;
    while (c.input.size() > 0 || parser.is_done()) {
      boost::system::error_code ec;
      if (parser.is_done()) {
        if (core::is_valid_utf8(parser.get().body()))
          hand_over(id, c);
        else
          refuse(c, 400, R"({"error":"unreadable body"})", true);
        return true;
      }
      const std::size_t used = parser.put(c.input.data(), ec);
      c.input.consume(used);
      if (ec == http::error::need_more) return true;
      if (ec) {
        if (c.stage == Connection::Stage::Head) return false;  // not HTTP: nothing to answer
        refuse(c, 400, R"({"error":"unreadable body"})", true);
        return true;
      }
      if (c.stage == Connection::Stage::Head && parser.is_header_done()) {
        if (!check_head(c)) return true;
        if (c.stage == Connection::Stage::Writing) return true;
      }
      if (used == 0 && !parser.is_done()) return true;
    }
    return true;
  }

  // Runs the checks of the head in order; a refusal starts its reply. True when the request may
  // go on to its body.
  bool check_head(Connection& c) {
    auto& parser = *c.parser;
    const auto& request = parser.get();
    c.http11 = request.version() >= 11;
    if (request.method() != http::verb::post || request.target() != "/rpc") {
      refuse(c, 404, R"({"error":"not found"})", false);
      return false;
    }
    std::optional<std::string> authorization;
    for (const auto& field : request) {
      const std::string_view name(field.name_string().data(), field.name_string().size());
      const std::string_view value(field.value().data(), field.value().size());
      if (iequals(name, "origin")) {
        refuse(c, 403, R"({"error":"browser requests are refused"})", false);
        return false;
      }
      if (iequals(name, "host") && !allowed_host(value, server_.port_)) {
        refuse(c, 403, R"({"error":"loopback only"})", false);
        return false;
      }
      if (iequals(name, "authorization")) authorization = std::string(value);
    }
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization || !authorization->starts_with(kBearer) ||
        !secret_matches(std::string_view(*authorization).substr(kBearer.size()), server_.secret_)) {
      refuse(c, 401, R"({"error":"unauthorised"})", false);
      return false;
    }
    if (const auto declared = parser.content_length(); declared && *declared > kMaxRequestBody) {
      refuse(c, 413, R"({"error":"too large"})", true);
      return false;
    }
    if (const auto expect = request[http::field::expect];
        iequals({expect.data(), expect.size()}, "100-continue"))
      c.output += "HTTP/1.1 100 Continue\r\n\r\n";
    parser.body_limit(kMaxRequestBody);
    parser.eager(true);
    c.stage = Connection::Stage::Body;
    c.deadline = Clock::now() + options_.body_deadline;
    return true;
  }

  void hand_over(std::uint64_t id, Connection& c) {
    c.stage = Connection::Stage::Waiting;
    Exchange::Request request{id, c.parser->release().body(), c.http11};
    c.parser.reset();
    c.input.clear();
    {
      std::lock_guard<std::mutex> g(server_.exchange_->m);
      server_.exchange_->requests.push_back(std::move(request));
    }
    server_.exchange_->ready.notify_one();
  }

  // Ends or answers every connection whose stage has run out of time.
  void expire() {
    const Clock::time_point now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = it->second;
      bool keep = true;
      if (c.stage != Connection::Stage::Waiting && now >= c.deadline) {
        if (c.stage == Connection::Stage::Body) {
          // The body never came whole within its time.
          refuse(c, 400, R"({"error":"unreadable body"})", true);
          keep = flush(c);
        } else {
          keep = false;  // a silent head, a reply nobody reads, a client that never closes
        }
      }
      it = keep ? std::next(it) : connections_.erase(it);
    }
  }

  McpHttpServer& server_;
  const McpServerOptions& options_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t last_id_ = 0;
  Clock::time_point resume_accepting_{};
};

namespace {}  // namespace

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
      new McpHttpServer(std::move(app), options, listener.release(), port, secret));
  // A desk that quits takes its port and secret with it.
  core::at_clean_exit([secret] { withdraw_server_state(secret); });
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
      secret_(std::move(secret)),
      exchange_(std::make_unique<Exchange>()) {
  exchange_->wake = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!exchange_->wake) throw std::system_error(errno, std::system_category(), "eventfd");
  // The reading thread accepts whatever is waiting and goes back to its other connections.
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
}

McpHttpServer::~McpHttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void McpHttpServer::stop() {
  {
    std::lock_guard<std::mutex> g(exchange_->m);
    stopping_ = true;
    exchange_->ready.notify_all();
  }
  // Wakes the reading thread's wait; serve() then sees the flag and returns.
  const std::uint64_t one = 1;
  (void)!::write(exchange_->wake.get(), &one, sizeof one);
  ::shutdown(listen_fd_, SHUT_RDWR);
  std::uint16_t mine = port_;
  g_server_port.compare_exchange_strong(mine, 0);
}

void McpHttpServer::serve() {
  std::thread reading([this] {
    pthread_setname_np(pthread_self(), "mcp-reader");
    try {
      Reader(*this).run();
    } catch (const std::exception& e) {
      core::append_debug_log(std::string("mcp: waiting for a request failed: ") + e.what());
    }
    std::lock_guard<std::mutex> g(exchange_->m);
    exchange_->reader_ended = true;
    exchange_->ready.notify_all();
  });
  for (;;) {
    Exchange::Request request;
    {
      std::unique_lock<std::mutex> lock(exchange_->m);
      exchange_->ready.wait(
          lock, [&] { return stopping_ || exchange_->reader_ended || !exchange_->requests.empty(); });
      if (stopping_ || exchange_->reader_ended) break;
      request = std::move(exchange_->requests.front());
      exchange_->requests.pop_front();
    }
    exchange_->post_reply({request.connection, answer(request.body, request.http11)});
  }
  reading.join();
}

std::string McpHttpServer::answer(const std::string& body, bool http11) {
  try {
    const auto reply = [&](const json& value) { return reply_bytes(200, dump_compact(value), http11); };
    const std::optional<json> message = db::read_outside_json_or_none(body);
    if (!message) return reply(write_jsonrpc_reply(nullptr, -32700, "parse error"));
    if (message->is_array()) return reply(write_jsonrpc_reply(nullptr, -32600, "batches are not supported"));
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
    if (!id) return reply_bytes(204, {}, http11);
    const McpOutcome outcome =
        handle_mcp_request(*app_, method, params, options_.tools ? *options_.tools : tool_table());
    if (const auto* error = std::get_if<RpcError>(&outcome))
      return reply(write_jsonrpc_reply(*id, error->code, error->message));
    json out = json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = *id;
    out["result"] = std::get<json>(outcome);
    return reply(out);
  } catch (const std::exception& e) {
    core::append_debug_log(std::string("mcp: a request failed and its connection was dropped: ") + e.what());
    return {};
  }
}

void mcp_http_server(std::shared_ptr<core::AppHandle> app) {
  if (auto server = McpHttpServer::start(std::move(app))) server->serve();
}

}  // namespace taveno::mcp
