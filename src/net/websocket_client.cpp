/*
 * Runs a WebSocket over TLS over TCP as a chain of Asio callbacks, each step started by the
 * completion of the one before. The client only holds a shared Impl; pending callbacks hold it
 * too, so the client can be destroyed while operations are still unwinding. Opening comes first,
 * then reads and queued sends, then the close, and a single timer serves the opening and the
 * closing deadline in turn. Nothing is locked, so calls must not overlap with handlers running on
 * another thread.
 */
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cassert>
#include <deque>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/store_lock_marker.hpp"
#include "net/trust.hpp"

namespace taveno::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A realtime message is a small JSON text; anything near this is not one.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// The host goes to the resolver and the certificate check, while host_header keeps brackets and
// port as written for the upgrade request.
struct Address {
  std::string host;  // without brackets
  std::string port = "443";
  std::string host_header;
  std::string target = "/";
};

std::optional<Address> parse_wss(const std::string& url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.rfind(kScheme, 0) != 0) return std::nullopt;
  const std::string rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, end);
  Address a;
  if (end != std::string::npos) a.target = rest[end] == '/' ? rest.substr(end) : "/" + rest.substr(end);
  if (authority.empty()) return std::nullopt;
  a.host_header = authority;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      a.port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) a.port = authority.substr(colon + 1);
  }
  if (a.host.empty() || a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return a;
}

// The checks are set on the context before any stream is made from it: a stream copies the
// context's verify mode when it is created.
asio::ssl::context client_context() {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  use_shared_trust_store(ctx.native_handle());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

// Must be owned by a shared_ptr, because the callbacks take shared_from_this(). Members are
// initialised in declaration order, so `tls` has to stay above `ws`, which is built from it.
struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : ioc(io), tls(client_context()), resolver(io), ws(io, tls), timer(io) {
    ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
    // A longer message makes the read fail, which async_read reports as Failed.
    ws.read_message_max(kMaxMessageBytes);
  }

  asio::io_context& ioc;
  asio::ssl::context tls;
  tcp::resolver resolver;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws;
  asio::steady_timer timer;  // the open deadline, then the close deadline
  beast::flat_buffer buffer;
  // The front entry is the one being written, and the write refers to its string without copying
  // it. A deque keeps references to its elements valid when more are appended, so sends can be
  // queued meanwhile; a vector would not.
  std::deque<std::pair<std::string, SendHandler>> outbox;
  // Beast allows one message write at a time on a stream.
  bool writing = false;
  // Set by the open timer, so that the abort it causes is reported as a timeout and not as a
  // library error.
  bool timed_out = false;
  bool is_shut = false;

  // Drops the TCP connection without a close frame. Pending operations are not waited for; their
  // handlers run later from the io_context with an error. Calling it again is harmless.
  void shut() noexcept {
    is_shut = true;
    error_code ignored;
    resolver.cancel();
    timer.cancel();
    beast::get_lowest_layer(ws).close(ignored);
  }

  void arm(SteadyTime deadline) {
    // The largest time point means no deadline, so no timer is started.
    if (deadline == SteadyTime::max()) return;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;  // cancelled: the step finished first
      self->timed_out = true;
      error_code ignored;
      self->resolver.cancel();
      beast::get_lowest_layer(self->ws).close(ignored);
    });
  }

  // Resolve, TCP connect, TLS handshake, upgrade. Each step either calls `fail` or starts the
  // next, so `done` runs once. The address and `done` are captured by copy at every level because
  // the caller's locals are gone when the callbacks run.
  void open(const Address& a, OpenHandler done) {
    auto self = shared_from_this();
    auto fail = [self, done](const error_code& ec) {
      self->timer.cancel();
      if (self->timed_out) return done(WebSocketOpenError{true, ""});
      done(WebSocketOpenError{false, ec.message()});
    };
    resolver.async_resolve(
        a.host, a.port, [self, a, done, fail](const error_code& ec, tcp::resolver::results_type results) {
          // A step may have succeeded, with its handler already queued, when the timer closes the
          // socket. Its error code is then empty, so every step checks timed_out as well before
          // going on.
          if (ec || self->timed_out) return fail(ec ? ec : asio::error::operation_aborted);
          asio::async_connect(
              beast::get_lowest_layer(self->ws), results,
              [self, a, done, fail](const error_code& cec, const tcp::endpoint&) {
                if (cec || self->timed_out) return fail(cec ? cec : asio::error::operation_aborted);
                // The expected name or address has to be set before the handshake, since the
                // certificate is checked during it. An IP literal is compared with the
                // certificate's IP entries, a name with its DNS names.
                SSL* ssl = self->ws.next_layer().native_handle();
                X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
                error_code literal_ec;
                asio::ip::make_address(a.host, literal_ec);
                if (!literal_ec) {
                  X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str());
                } else {
                  // SNI carries names only, never IP literals.
                  SSL_set_tlsext_host_name(ssl, a.host.c_str());
                  // "*.example.org" still matches a host, but "w*.example.org" does not.
                  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                  X509_VERIFY_PARAM_set1_host(param, a.host.c_str(), a.host.size());
                }
                self->ws.next_layer().async_handshake(
                    asio::ssl::stream_base::client, [self, a, done, fail](const error_code& hec) {
                      if (hec || self->timed_out) return fail(hec ? hec : asio::error::operation_aborted);
                      self->ws.async_handshake(a.host_header, a.target,
                                               [self, done, fail](const error_code& wec) {
                                                 if (wec || self->timed_out)
                                                   return fail(wec ? wec : asio::error::operation_aborted);
                                                 self->timer.cancel();
                                                 done(std::nullopt);
                                               });
                    });
              });
        });
  }

  // Starts the front message unless a write is running. Each successful completion calls this
  // again, which drains the queue in order.
  void write_next() {
    if (writing || outbox.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front().first),
                   [self = shared_from_this()](const error_code& ec, std::size_t) {
                     // The entry is removed and `writing` cleared before the handler runs, because
                     // the handler may queue another message and re-enter write_next. That call
                     // then starts the next write, and the one at the end of this callback returns
                     // at once.
                     SendHandler handler = std::move(self->outbox.front().second);
                     self->outbox.pop_front();
                     self->writing = false;
                     if (ec) {
                       // Once a write failed the stream is broken: every queued message fails too.
                       auto rest = std::move(self->outbox);
                       // A moved-from deque has no guaranteed content, so it is emptied explicitly
                       // before handlers can queue into it.
                       self->outbox.clear();
                       if (handler) handler(ec.message());
                       for (auto& [text, h] : rest)
                         if (h) h(ec.message());
                       return;
                     }
                     if (handler) handler(std::nullopt);
                     self->write_next();
                   });
  }
};

WebSocketClient::WebSocketClient(asio::io_context& ioc) : impl_(std::make_shared<Impl>(ioc)) {}

WebSocketClient::~WebSocketClient() {
  // Pending callbacks would otherwise keep Impl and its socket alive after the client is gone.
  impl_->shut();
}

void WebSocketClient::async_open(const std::string& url, SteadyTime deadline, OpenHandler handler) {
  // Waiting on a server while holding the store lock would stall every command of the desk.
  assert(!core::holds_store_lock() && "network wait under the store lock");
  const std::optional<Address> address = parse_wss(url);
  if (!address) {
    // Posted, not called directly, so the handler does not run inside async_open.
    asio::post(impl_->ioc, [handler] { handler(WebSocketOpenError{false, "not a wss:// address"}); });
    return;
  }
  // Armed before the first step, so name resolution counts against the deadline too.
  impl_->arm(deadline);
  impl_->open(*address, std::move(handler));
}

void WebSocketClient::async_read(ReadHandler handler) {
  auto self = impl_;
  self->ws.async_read(self->buffer, [self, handler](const error_code& ec, std::size_t) {
    WebSocketRead out;
    if (!ec) {
      out.event = self->ws.got_text() ? WebSocketEvent::Text : WebSocketEvent::Binary;
      out.data = beast::buffers_to_string(self->buffer.data());
      // Without this the next message would be appended to the one just delivered.
      self->buffer.consume(self->buffer.size());
    } else if (ec == websocket::error::closed) {
      out.event = WebSocketEvent::Closed;
      out.data = std::string(self->ws.reason().reason.c_str());
    } else if (ec == asio::error::eof) {
      out.event = WebSocketEvent::Ended;
    } else {
      out.event = WebSocketEvent::Failed;
      out.data = ec.message();
    }
    handler(std::move(out));
  });
}

void WebSocketClient::async_send_text(std::string text, SendHandler handler) {
  if (impl_->is_shut) {
    asio::post(impl_->ioc, [handler] {
      if (handler) handler(std::string("the connection is closed"));
    });
    return;
  }
  impl_->outbox.emplace_back(std::move(text), std::move(handler));
  impl_->write_next();
}

// Both the timer and the close completion call `finish`, and the shared flag lets only the first
// one through. If the timer wins, shut() aborts the close, whose handler then finds the flag set;
// if the close wins, shut() cancels the timer.
void WebSocketClient::async_close_without_status(SteadyTime deadline, std::function<void()> done) {
  auto self = impl_;
  auto finished = std::make_shared<bool>(false);
  auto finish = [self, finished, done] {
    if (*finished) return;
    *finished = true;
    self->shut();
    if (done) done();
  };
  // Setting a new expiry also cancels any wait still pending on the shared timer.
  self->timer.expires_at(deadline);
  self->timer.async_wait([finish](const error_code& ec) {
    if (!ec) finish();
  });
  self->ws.async_close(websocket::close_code::none, [finish](const error_code&) { finish(); });
}

void WebSocketClient::shut() noexcept {
  impl_->shut();
}

}  // namespace taveno::net
