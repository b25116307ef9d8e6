#include "net/redirect_listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/text.hpp"
#include "net/tls_stream.hpp"

namespace taveno::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxRequestBytes = 8192;

// A request that is not the redirect (a browser's icon, say): no page, the wait goes on.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

[[noreturn]] void throw_errno(int err) {
  throw std::system_error(err, std::system_category());
}

[[noreturn]] void throw_boost(const boost::system::error_code& ec) {
  // Socket errors of Asio are the system's own numbers; keep them so the text is the system's.
  if (ec.category() == boost::system::system_category() || ec == asio::error::operation_aborted) {
    throw std::system_error(ec.value(), std::system_category());
  }
  throw std::system_error(EIO, std::system_category(), ec.message());
}

std::chrono::steady_clock::duration scaled(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * deadline_scale());
}

// The second white-space field of the first line, the bytes read as UTF-8.
std::string request_target(const std::string& bytes) {
  std::string text;
  for (char32_t cp : core::decode_utf8(bytes)) core::append_utf8(text, cp);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> fields = core::split_white_space(line);
  return fields.size() >= 2 ? std::string(fields[1]) : std::string();
}

std::string answer(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

NoRedirectInTime::NoRedirectInTime() : std::system_error(ETIMEDOUT, std::system_category()) {}

struct RedirectListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<beast::tcp_stream> stream;
  RedirectListenerOptions options;
  std::uint16_t port = 0;
  std::atomic<bool> cancelled{false};

  void check_cancelled() const {
    if (cancelled.load()) throw_errno(ECANCELED);
  }

  // Runs the queued work until it ends; a cancel() posted meanwhile closes what is open.
  void run() {
    io.restart();
    io.run();
    check_cancelled();
  }

  tcp::socket accept(std::optional<std::chrono::steady_clock::time_point> deadline) {
    tcp::socket socket(io);
    boost::system::error_code result;
    bool timed_out = false;
    asio::steady_timer timer(io);
    acceptor.async_accept(socket, [&](const boost::system::error_code& ec) {
      result = ec;
      timer.cancel();
    });
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        timed_out = true;
        boost::system::error_code ignored;
        acceptor.cancel(ignored);
      });
    }
    run();
    if (timed_out) throw NoRedirectInTime();
    if (result) {
      try {
        throw_boost(result);
      } catch (const std::system_error& e) {
        throw RedirectAcceptFailed(e.code());
      }
    }
    return socket;
  }

  // Up to the first line feed, at most kMaxRequestBytes, within the read limit.
  std::string read_request_line() {
    std::string bytes;
    std::array<char, 1024> chunk{};
    boost::system::error_code failure;
    // The limit cancels the read and leaves the connection open, so a caller can still answer
    // a browser that stayed silent.
    bool timed_out = false;
    stream->expires_never();
    asio::steady_timer limit(io);
    limit.expires_after(scaled(options.read_limit));
    limit.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignored;
      stream->socket().cancel(ignored);
    });
    std::function<void()> read_more = [&] {
      const std::size_t room = std::min(chunk.size(), kMaxRequestBytes - bytes.size());
      stream->async_read_some(asio::buffer(chunk.data(), room),
                              [&](const boost::system::error_code& ec, std::size_t n) {
                                bytes.append(chunk.data(), n);
                                if (ec) {
                                  limit.cancel();
                                  if (ec != asio::error::eof) failure = ec;
                                  return;
                                }
                                if (bytes.find('\n') == std::string::npos && bytes.size() < kMaxRequestBytes)
                                  read_more();
                                else
                                  limit.cancel();
                              });
    };
    read_more();
    run();
    if (timed_out) throw_errno(ETIMEDOUT);
    if (failure) throw_boost(failure);
    return bytes;
  }

  void write_answer(const std::string& bytes) {
    stream->expires_after(scaled(options.read_limit));
    asio::async_write(*stream, asio::buffer(bytes), [](const boost::system::error_code&, std::size_t) {
      // The browser may already have gone; the sign-in's outcome does not depend on the page.
    });
    run();
  }

  void close_connection() {
    if (!stream) return;
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
    stream.reset();
  }

  void close_port() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

RedirectListener::RedirectListener(LoopbackListener listener, RedirectListenerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->port = listener.port();
  impl_->acceptor.assign(tcp::v4(), listener.release());
}

RedirectListener::~RedirectListener() {
  impl_->close_connection();
  impl_->close_port();
}

std::uint16_t RedirectListener::port() const {
  return impl_->port;
}

std::string RedirectListener::serve_one(const std::function<std::string(std::string_view target)>& page) {
  Impl& s = *impl_;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (s.options.accept_limit) deadline = std::chrono::steady_clock::now() + scaled(*s.options.accept_limit);
  try {
    for (;;) {
      s.check_cancelled();
      tcp::socket socket = s.accept(deadline);
      // Only this connection is served: a browser's speculative second one is refused.
      if (!s.options.serves) s.close_port();
      s.stream.emplace(std::move(socket));
      std::string target;
      try {
        target = request_target(s.read_request_line());
      } catch (const std::system_error& e) {
        if (!s.options.serves || !s.options.unread_request_is_other_target || e.code().value() == ECANCELED)
          throw;
      }
      if (s.options.serves && !s.options.serves(target)) {
        s.write_answer(kNotFound);
        s.close_connection();
        continue;
      }
      s.close_port();
      s.write_answer(answer("200 OK", page(target)));
      s.close_connection();
      return target;
    }
  } catch (...) {
    s.close_connection();
    s.close_port();
    throw;
  }
}

void RedirectListener::cancel() {
  impl_->cancelled.store(true);
  // Runs on the waiting thread inside io.run(): the pending accept or read ends as aborted.
  asio::post(impl_->io, [s = impl_.get()] {
    boost::system::error_code ignored;
    if (s->stream) s->stream->socket().close(ignored);
    s->close_port();
  });
}

}  // namespace taveno::net
