/*
 * Runs a scripted HTTP, HTTPS and WebSocket server on a loopback port, with one thread driving an
 * io_context. Each accepted connection becomes a Session that reads a request, records it, asks
 * ServerState::answer() for the reply and writes it, then reads again or closes. An upgrade
 * request whose path has a route is passed to a WsSession, which borrows the same stream and keeps
 * its Session alive. The test's thread changes scripts and reads the record through
 * FakeHttpsServer, sharing ServerState under its mutex. Sessions stay alive through the shared
 * pointers held by their pending handlers.
 */
#include "fake_https_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "net/loopback.hpp"

namespace taveno::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII letters without regard to case and independently of the locale, as header names
// need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string path_of(std::string_view target) {
  // Without a '?' find() gives npos and the whole target is kept; "/v1/items?page=2" becomes
  // "/v1/items".
  return std::string(target.substr(0, target.find('?')));
}

// A script for one key: either a list of replies used in turn, or a handler.
struct Script {
  std::vector<HttpReply> replies;
  std::size_t next = 0;
  FakeHttpsServer::Handler handler;

  // Replies are handed out in order and the last one repeats: with A and B scripted, four requests
  // get A, B, B, B. Without a handler, replies must not be empty. Since next moves on here, the
  // caller must hold the server's mutex.
  HttpReply take(const RecordedRequest& req) {
    if (handler) return handler(req);
    const HttpReply& r = replies[next];
    if (next + 1 < replies.size()) ++next;
    return r;
  }
};

using Key = std::pair<std::string, std::string>;  // method, target (or path)

// Shared ownership lets a connection go on using its context after set_certificate() has installed
// another one.
std::shared_ptr<asio::ssl::context> make_tls_context(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace

HttpReply HttpReply::json(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body), {}, false};
}

HttpReply HttpReply::text(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), {}, false};
}

HttpReply HttpReply::cut_short(int status, std::string body) {
  // Promises 64 bytes more than are sent: a 10-byte body is announced as 74. The close that
  // follows then reaches the client in the middle of the body.
  const std::string promised = std::to_string(body.size() + 64);
  HttpReply r{status,
              {{"Content-Type", "application/json"}, {"Content-Length", promised}},
              std::move(body),
              {},
              false};
  r.close_after = true;
  return r;
}

HttpReply HttpReply::dropped() {
  // The status and body of this reply are not used, because respond() closes the connection as
  // soon as it sees drop.
  HttpReply r;
  r.drop = true;
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first match in the order received wins when a header is repeated.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  return path_of(target);
}

namespace {

// The server's state, shared by its sessions on the server thread and the test's thread.
struct ServerState {
  FakeHttpsServer::Mode mode;
  // Declared before the acceptor so that it is destroyed after it; the acceptor needs its context
  // until the end.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex m;
  // Signalled by record() for each stored request; wait_for_requests() sleeps on it.
  mutable std::condition_variable cv;
  std::shared_ptr<asio::ssl::context> tls;  // guarded by m
  std::map<Key, Script> exact;              // guarded by m
  std::map<Key, Script> by_path;            // guarded by m
  // Read and replaced under m too.
  HttpReply fallback{404, {}, {}, {}, false};
  FakeHttpsServer::Handler fallback_handler;  // guarded by m; wins over `fallback` when set
  std::vector<RecordedRequest> requests;      // guarded by m
  std::map<std::string, WsRoute> ws_routes;   // by path, guarded by m
  std::map<std::string, int> drops;           // raw target -> requests still to drop, guarded by m

  std::optional<WsRoute> ws_route(const std::string& path) {
    std::lock_guard<std::mutex> g(m);
    auto it = ws_routes.find(path);
    if (it == ws_routes.end()) return std::nullopt;
    // A copy, so the session can call the route's functions without holding the lock.
    return it->second;
  }

  // Picks the reply in a fixed order: pending drops, then the exact target, then the path without
  // its query, then the fallback handler, then the fallback reply. A dropped request returns
  // before any script is consulted, so it uses up no reply of a sequence.
  HttpReply answer(const RecordedRequest& req) {
    std::unique_lock<std::mutex> lk(m);
    // Drops match the raw target, query included, whatever the method.
    if (auto d = drops.find(req.target); d != drops.end() && d->second > 0) {
      --d->second;
      return HttpReply::dropped();
    }
    Script* script = nullptr;
    if (auto it = exact.find({req.method, req.target}); it != exact.end()) {
      script = &it->second;
    } else if (auto pit = by_path.find({req.method, req.path()}); pit != by_path.end()) {
      script = &pit->second;
    }
    if (script == nullptr && !fallback_handler) return fallback;
    if (script == nullptr || script->handler) {
      // A handler may take its time or call back into the server (to read the record, say);
      // it runs without the lock.
      FakeHttpsServer::Handler h = script == nullptr ? fallback_handler : script->handler;
      lk.unlock();
      return h(req);
    }
    // Still under the lock, as take() advances the script's position.
    return script->take(req);
  }

  void record(RecordedRequest req) {
    {
      std::lock_guard<std::mutex> g(m);
      requests.push_back(std::move(req));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv.notify_all();
  }

  void accept();
};

// The server's side of one upgraded connection: a queue of things to send, done one after
// another, and a read loop that reports every frame to the route.
template <class Stream>
class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // ws_ is layered over a stream that belongs to the HTTP session, so no second handshake or
  // socket is involved; owner keeps that session from being destroyed meanwhile.
  WsSession(asio::io_context& ioc, std::shared_ptr<void> owner, Stream& stream, WsRoute route)
      : ioc_(ioc), owner_(std::move(owner)), stream_(stream), ws_(stream), route_(std::move(route)) {}

  template <class Request>
  void accept(const Request& req) {
    // Pings and pongs do not complete async_read, so they are reported from this callback, which
    // runs while a read is in progress. The plain this is enough because ws_, which stores the
    // callback, is a member.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;  // reported once the read ends
      report(WsFrame{kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
                     std::string(payload),
                     0,
                     {}});
    });
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close_socket();
      // Called before the first read, so the route can queue its greeting before it is told of any
      // frame.
      if (self->route_.opened) self->route_.opened(self);
      self->read();
    });
  }

  void send_text(std::string text) override { enqueue(Op{Op::Text, std::move(text)}); }
  void send_binary(std::string bytes) override { enqueue(Op{Op::Binary, std::move(bytes)}); }
  void send_ping(std::string payload) override { enqueue(Op{Op::Ping, std::move(payload)}); }
  void send_close() override { enqueue(Op{Op::Close, {}}); }
  void send_raw(std::string bytes) override { enqueue(Op{Op::Raw, std::move(bytes)}); }
  void drop() override { enqueue(Op{Op::Drop, {}}); }
  void end_stream() override { enqueue(Op{Op::End, {}}); }
  void later(std::chrono::milliseconds delay, std::function<void()> f) override {
    // The handler holds the timer, which would otherwise be cancelled when this function returns.
    // The session is held weakly, so a long delay does not keep a finished connection alive; if it
    // has gone by then, f is not called.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, delay);
    timer->async_wait([timer, weak = this->weak_from_this(), f = std::move(f)](beast::error_code ec) {
      if (!ec && weak.lock()) f();
    });
  }

 private:
  struct Op {
    enum Kind { Text, Binary, Ping, Close, Raw, Drop, End } kind;
    std::string data;
  };

  // Stamps the arrival time and calls the route. An exception must not leave here, or it would go
  // through io_context::run() and end the server thread, so it becomes a test failure instead.
  void report(WsFrame frame) {
    frame.at = std::chrono::steady_clock::now();
    try {
      if (route_.frame) route_.frame(*this, frame);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "FakeHttpsServer WebSocket handler threw: " << e.what();
    }
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // This error means a close frame was exchanged, and its code and reason are passed on, for
        // example 1000 for a normal close. Other read errors end the loop without a report.
        if (ec == websocket::error::closed) {
          const auto& reason = self->ws_.reason();
          self->report(WsFrame{
              WsFrame::Kind::Close, std::string(reason.reason.c_str()), static_cast<int>(reason.code), {}});
        }
        return;
      }
      WsFrame frame{self->ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                    beast::buffers_to_string(self->buffer_.data()),
                    0,
                    {}};
      // async_read appends to the buffer, so without this the next message would begin with the
      // current one.
      self->buffer_.consume(self->buffer_.size());
      self->report(frame);
      self->read();
    });
  }

  void enqueue(Op op) {
    // Posting moves the work to the server thread, so ops_, busy_ and gone_ need no lock and the
    // send methods can be called from the test's thread or inside a callback.
    asio::post(ioc_, [self = this->shared_from_this(), op = std::move(op)]() mutable {
      self->ops_.push_back(std::move(op));
      self->next();
    });
  }

  // Starts the first queued operation unless one is running, since a WebSocket stream allows one
  // write at a time. Completion removes it and calls next() again, so operations go out in the
  // order they were queued.
  void next() {
    if (busy_ || ops_.empty() || gone_) return;
    busy_ = true;
    // The operation stays at the front until it completes because the write refers to its data. A
    // deque keeps references to its elements valid when more are pushed at the back.
    Op& op = ops_.front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->busy_ = false;
      self->ops_.pop_front();
      // After a failure, or one of the deliberate endings below, whatever is still queued is not
      // sent.
      if (ec) self->gone_ = true;
      self->next();
    };
    switch (op.kind) {
      case Op::Text:
      case Op::Binary:
        // Sets the message type for the write that follows.
        ws_.text(op.kind == Op::Text);
        ws_.async_write(asio::buffer(op.data), done);
        return;
      case Op::Ping:
        ws_.async_ping(websocket::ping_data(op.data.c_str()), [done](beast::error_code ec) { done(ec); });
        return;
      case Op::Close:
        ws_.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
        return;
      case Op::Raw:
        // Goes around ws_ to the stream below it, so the bytes get no frame header and a test can
        // send malformed or partial frames. With TLS they are still encrypted.
        asio::async_write(stream_, asio::buffer(op.data), done);
        return;
      case Op::Drop:
        close_socket();
        // Reporting an error marks the connection as gone, which stops the queue.
        done(asio::error::operation_aborted);
        return;
      case Op::End:
        // Both forms end the sending side in an orderly way, unlike Drop. The plain one shuts down
        // sending and leaves the receiving side open, so reads can go on.
        if constexpr (kTls) {
          // Give the peer the TLS close, then close the socket once it answered or soon after.
          auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(500));
          // The shutdown waits for the peer's own closing message, which may not come; after 500
          // ms the socket is closed regardless. Both paths may reach close_socket(), whose second
          // run merely produces ignored errors.
          timer->async_wait(
              [self = this->shared_from_this(), timer](beast::error_code) { self->close_socket(); });
          stream_.async_shutdown([self = this->shared_from_this(), done](beast::error_code) {
            self->close_socket();
            done(asio::error::operation_aborted);
          });
        } else {
          beast::error_code ignored;
          beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
          done(asio::error::operation_aborted);
        }
        return;
    }
  }

  void close_socket() {
    gone_ = true;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::io_context& ioc_;
  // Declared before ws_, so ws_ is destroyed first, while the stream it refers to still exists.
  std::shared_ptr<void> owner_;  // the HTTP session that owns the stream
  Stream& stream_;
  websocket::stream<Stream&> ws_;
  WsRoute route_;
  beast::flat_buffer buffer_;
  std::deque<Op> ops_;
  bool busy_ = false;
  bool gone_ = false;
};

// One client connection: read a request, answer from the script, and go on while the client
// keeps the connection alive.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // Members are initialised in the order they are declared: tls_ has to come before stream_,
  // because make_stream() reads it.
  Session(ServerState& server, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
      : server_(server), tls_(std::move(tls)), stream_(make_stream(std::move(socket))), timer_(server.ioc) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // session.
  void start() {
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // A client that refuses our certificate ends here, as it should.
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  Stream make_stream(tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), *tls_);
    } else {
      return Stream(std::move(socket));
    }
  }

  void read() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    // 64 MiB, to let large uploads through; Beast's default limit for requests is 1 MiB.
    parser_->body_limit(64u * 1024 * 1024);
    // The header is read on its own so that an Expect field can be answered before the body is
    // awaited.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->after_header();
                            });
  }

  // Clients that announce a body with "Expect: 100-continue" (libcurl does for larger POSTs)
  // wait for the interim answer before sending it; without one each such request would stall.
  void after_header() {
    const auto& req = parser_->get();
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      // Kept in a member because the message must outlive the asynchronous write.
      continue_.emplace(http::status::continue_, req.version());
      http::async_write(stream_, *continue_,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    const auto& req = parser_->get();
    // Copied out of the parser, which is released for a WebSocket or replaced before the next
    // request.
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    // Recorded before an answer is chosen, so a handler finds its own request in the record, and a
    // client that has its reply can rely on the request being there. Dropped requests and upgrades
    // are included.
    server_.record(rec);
    if (websocket::is_upgrade(req)) {
      // An upgrade request without a route for its path goes on to the ordinary scripts below.
      if (std::optional<WsRoute> route = server_.ws_route(rec.path())) {
        std::optional<HttpReply> refusal;
        try {
          if (route->upgrade) refusal = route->upgrade(rec);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "FakeHttpsServer upgrade decision threw: " << e.what();
          refusal = HttpReply::text(500, e.what());
        }
        if (!refusal) {
          // From here the WebSocket session does the reading and writing; returning without
          // another read keeps the two from using the stream at once. The route can be moved
          // because its upgrade decision has already been made.
          auto ws = std::make_shared<WsSession<Stream>>(server_.ioc, this->shared_from_this(), stream_,
                                                        std::move(*route));
          ws->accept(parser_->release());
          return;
        }
        reply_ = std::move(*refusal);
        // A refused upgrade ends the connection after the reply, whatever the client asked for.
        keep_alive_ = false;
        return reply_.delay.count() > 0 ? delayed_respond() : respond();
      }
    }
    try {
      reply_ = server_.answer(rec);
    } catch (const std::exception& e) {
      // A failing handler is the test's own fault: report it there, and answer so the client
      // under test does not hang.
      ADD_FAILURE() << "FakeHttpsServer handler for " << rec.method << " " << rec.target
                    << " threw: " << e.what();
      reply_ = HttpReply::text(500, e.what());
    }
    if (reply_.delay.count() > 0) {
      delayed_respond();
    } else {
      respond();
    }
  }

  void delayed_respond() {
    // Waiting on a timer leaves the server thread free to serve other connections during the
    // delay.
    timer_.expires_after(reply_.delay);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec) self->respond();
    });
  }

  void respond() {
    // Tested here, after any delay, so a drop can also be made to happen late.
    if (reply_.drop) return close();
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(reply_.status));
    response_.keep_alive(keep_alive_);
    response_.body() = reply_.body;
    // Sets Content-Length from the body. The scripted headers come after it so that they can
    // override it, which cut_short() depends on.
    response_.prepare_payload();
    // All the names are erased before anything is inserted. In a single loop, a second Set-Cookie
    // would erase the first.
    for (const auto& h : reply_.headers) response_.erase(h.first);
    for (const auto& h : reply_.headers) response_.insert(h.first, h.second);
    if (reply_.trickle.count() > 0) {
      std::ostringstream head;
      // base() prints the status line and headers without the body, which trickle_next() then
      // sends byte by byte.
      head << response_.base();
      trickled_ = head.str();
      return trickle_next(trickled_.size());
    }
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        // cut_short() sets close_after, so its connection closes even if the
                        // client asked to keep it.
                        if (ec || !self->keep_alive_ || self->reply_.close_after) return self->close();
                        self->read();
                      });
  }

  // Writes the next `n` bytes of the trickled answer (all of the head, then one body byte at a
  // time); the connection closes once the body is out or the client has gone.
  void trickle_next(std::size_t n) {
    // Empty means the previous piece has been written. With the body "ok" the client gets the
    // head, then "o", then "k", with a pause after each, and then the close. The 0 passed by the
    // timer is replaced by 1 here.
    if (trickled_.empty()) {
      if (sent_body_ >= reply_.body.size()) return close();
      trickled_ = reply_.body.substr(sent_body_++, 1);
      n = 1;
    }
    asio::async_write(stream_, asio::buffer(trickled_.data(), n),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->trickled_.clear();
                        self->timer_.expires_after(self->reply_.trickle);
                        self->timer_.async_wait([self](beast::error_code wait_ec) {
                          if (!wait_ec) self->trickle_next(0);
                        });
                      });
  }

  // Closes the TCP socket directly, without a TLS closing exchange. Errors are ignored because the
  // client may have closed first.
  void close() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  ServerState& server_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::optional<http::response<http::empty_body>> continue_;
  // Stays in place while the answer goes out, since the trickle timer and the close decision read
  // it later.
  HttpReply reply_;
  std::string trickled_;  // the piece of a trickled answer being written
  std::size_t sent_body_ = 0;
  bool keep_alive_ = false;
  // Beast's number for HTTP/1.1; on_read() replaces it with the request's version so the reply
  // matches.
  unsigned version_ = 11;
};

}  // namespace

// Adds nothing of its own; the sessions work with ServerState directly.
struct FakeHttpsServer::Impl : ServerState {};

// Takes one connection, starts its session and waits for the next. The session is held by the
// handler that start() leaves pending, so no list of connections is kept.
void ServerState::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed: the server is stopping
    if (mode == FakeHttpsServer::Mode::Https) {
      std::shared_ptr<asio::ssl::context> ctx;
      {
        // The lock covers just the pointer copy. A new certificate therefore applies to
        // connections accepted later, while open ones keep their context.
        std::lock_guard<std::mutex> g(m);
        ctx = tls;
      }
      std::make_shared<Session<asio::ssl::stream<beast::tcp_stream>>>(*this, std::move(socket),
                                                                      std::move(ctx))
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket), nullptr)->start();
    }
    accept();
  });
}

FakeHttpsServer::FakeHttpsServer(Mode mode, std::optional<TestCert> cert) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  if (mode == Mode::Https) impl_->tls = make_tls_context(cert ? *cert : TestCa::instance().issue_loopback());
  net::LoopbackListener listener = net::bind_loopback_port();
  impl_->port = listener.port();
  // The acceptor takes over the listener's descriptor. It is not told to listen here, so the
  // socket must already be listening.
  impl_->acceptor.assign(tcp::v4(), listener.release());
  // Must come before the thread starts: run() returns at once when the io_context has no work, and
  // the pending accept is that work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  // stop() makes run() return without finishing the pending work. The join waits for a handler
  // that is still running, so Impl is not destroyed under it.
  impl_->ioc.stop();
  impl_->thread.join();
  // Sessions still waiting go with the io_context's pending handlers when Impl is destroyed.
}

std::uint16_t FakeHttpsServer::port() const {
  return impl_->port;
}

std::string FakeHttpsServer::url(std::string_view target, std::string_view host) const {
  std::string out = impl_->mode == Mode::Https ? "https://" : "http://";
  out += host;
  out += ':';
  out += std::to_string(impl_->port);
  out += target;
  return out;
}

void FakeHttpsServer::on(std::string method, std::string target, HttpReply reply) {
  // A sequence of one, so the same reply is given each time. The target must match in full, query
  // included.
  on_sequence(std::move(method), std::move(target), {std::move(reply)});
}

void FakeHttpsServer::on_sequence(std::string method, std::string target, std::vector<HttpReply> replies) {
  // Script::take() reads replies[next] without a check, so an empty list is refused here.
  if (replies.empty()) throw std::invalid_argument("FakeHttpsServer: a sequence needs at least one reply");
  std::lock_guard<std::mutex> g(impl_->m);
  // Scripting the same method and target again replaces the old script and starts at its first
  // reply.
  impl_->exact[{std::move(method), std::move(target)}] = Script{std::move(replies), 0, nullptr};
}

// The handler runs on the server thread, so other connections wait until it returns. It may call
// back into the server, since the mutex is not held then.
void FakeHttpsServer::on_handler(std::string method, std::string target, Handler handler) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->exact[{std::move(method), std::move(target)}] = Script{{}, 0, std::move(handler)};
}

void FakeHttpsServer::on_path(std::string method, std::string path, HttpReply reply) {
  std::lock_guard<std::mutex> g(impl_->m);
  // The query is cut from the key because answer() looks up the request's path alone. "/a?x=1" and
  // "/a" thus set the same entry, and an exact script for the target goes before it.
  impl_->by_path[{std::move(method), path_of(path)}] = Script{{std::move(reply)}, 0, nullptr};
}

void FakeHttpsServer::on_path(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->by_path[{std::move(method), path_of(path)}] = Script{{}, 0, std::move(handler)};
}

void FakeHttpsServer::drop_next(std::string target, int n) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Sets the count and does not add to it, so 0 cancels drops still pending.
  impl_->drops[std::move(target)] = n;
}

void FakeHttpsServer::set_fallback(HttpReply reply) {
  std::lock_guard<std::mutex> g(impl_->m);
  // A fallback handler set earlier still wins over this reply.
  impl_->fallback = std::move(reply);
}

void FakeHttpsServer::set_fallback(Handler handler) {
  std::lock_guard<std::mutex> g(impl_->m);
  // An empty handler brings the fixed fallback reply back into use.
  impl_->fallback_handler = std::move(handler);
}

void FakeHttpsServer::on_websocket(std::string path, WsRoute route) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Each upgrade takes a copy of the route, so replacing it affects later connections and not open
  // ones.
  impl_->ws_routes[path_of(path)] = std::move(route);
}

void FakeHttpsServer::set_certificate(TestCert cert) {
  if (impl_->mode != Mode::Https)
    throw std::logic_error("FakeHttpsServer: a plain-HTTP server has no certificate");
  // Built before the lock is taken: if the certificate or key cannot be loaded, this throws and
  // the old context stays in use.
  auto ctx = make_tls_context(cert);
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->tls = std::move(ctx);
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard<std::mutex> g(impl_->m);
  // A copy taken under the lock; requests arriving later do not appear in it.
  return impl_->requests;
}

std::size_t FakeHttpsServer::request_count() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->requests.size();
}

std::vector<RecordedRequest> FakeHttpsServer::requests_to(std::string_view method,
                                                          std::string_view target) const {
  std::lock_guard<std::mutex> g(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // Both must match exactly: the method's case counts, and the target includes its query.
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

bool FakeHttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  // Returns at once if enough requests are already recorded and false if the time runs out. The
  // count covers all targets since the start or the last clear_requests().
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeHttpsServer::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->m);
  // Scripts keep their place: a sequence goes on from where it was, and pending drops remain.
  impl_->requests.clear();
}

}  // namespace taveno::testkit
