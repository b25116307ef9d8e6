/*
 * Turns Boost.Asio's asynchronous resolve, connect, TLS handshake, read and write into blocking
 * calls bounded by a deadline. Each network operation goes through Impl::run, which drives a
 * private io_context on the calling thread until the operation completes, the deadline passes or
 * another thread cancels. A stream has to be connected before it is read or written, either
 * encrypted at once or switched later with start_tls. Received bytes pass from a fixed chunk into
 * a buffer shared by read_line and read_exact, so the two can be mixed. Failed I/O breaks the
 * stream for good and surfaces as a StreamError.
 */
#include "net/tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cassert>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "core/step_probe.hpp"
#include "core/store_lock_marker.hpp"
#include "net/trust.hpp"

namespace taveno::net {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One factor per phase, so a test of the work limit keeps a full-length sign-in on a busy machine.
std::atomic<double> g_deadline_scale[2] = {1.0, 1.0};

// Serves both as the most one read can deliver and as the consumed length below which compact()
// leaves the buffer alone.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

void set_deadline_scale(double factor) {
  set_deadline_scale(DeadlinePhase::Connect, factor);
  set_deadline_scale(DeadlinePhase::Work, factor);
}
void set_deadline_scale(DeadlinePhase phase, double factor) {
  // The enum's value is the array index, so it has to stay 0 or 1. Zero, negative and NaN factors
  // all fail the comparison and fall back to 1.0.
  g_deadline_scale[static_cast<int>(phase)].store(factor > 0 ? factor : 1.0);
}
double deadline_scale(DeadlinePhase phase) {
  return g_deadline_scale[static_cast<int>(phase)].load();
}

// The factor is read once, here: a bound of 30 s at factor 2.0 gives a point 60 s from now, and a
// later change of the factor does not move it.
SteadyTime scaled_deadline(std::chrono::milliseconds bound, DeadlinePhase phase) {
  auto scaled =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound * deadline_scale(phase));
  return std::chrono::steady_clock::now() + scaled;
}

struct TlsStream::Impl {
  // Declared first so that it is destroyed last: the stream, resolver and timer below all refer to
  // this context.
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
  std::unique_ptr<tcp::resolver> resolver;
  asio::steady_timer timer{ioc};
  // Set by cancel() from another thread, hence atomic, and not reset afterwards. The plain fields
  // below belong to the thread making the calls.
  std::atomic<bool> cancelled{false};
  bool broken = false;
  bool open = false;
  bool tls = false;
  std::string host;
  // Bytes from rpos to the end are received but not yet handed out; those before rpos are spent
  // and wait for compact().
  std::string rbuf;
  std::size_t rpos = 0;
  std::array<char, kChunk> chunk{};

  Impl() {
    use_shared_trust_store(ctx.native_handle());
    // Without verify_peer an OpenSSL client completes the handshake even when the certificate does
    // not verify.
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }

  // Closing the socket makes a pending operation complete with an error, which is what lets run()
  // return early. No TLS closing message is sent.
  void abort_io() {
    error_code ignored;
    if (resolver) resolver->cancel();
    if (stream) stream->lowest_layer().close(ignored);
  }

  // Always throws, and callers rely on that: the code after a failed check assumes success.
  void fail(StreamErrorKind kind, const std::string& text, std::string cause) {
    broken = true;
    abort_io();
    open = false;
    throw StreamError(kind, text, std::move(cause));
  }

  void check_usable() {
    if (cancelled.load()) fail(StreamErrorKind::Cancelled, "cancelled", "");
    if (broken || !open) throw StreamError(StreamErrorKind::Closed, "the connection is closed", "");
  }

  // Runs one asynchronous operation on this thread until it completes, the deadline passes or
  // cancel() is called. `start` receives the completion handler.
  template <class Start>
  std::pair<error_code, std::size_t> run(SteadyTime deadline, Start start) {
    // Waiting on a server while holding the store lock would stall every command of the desk.
    assert(!core::holds_store_lock() && "network wait under the store lock");
    // The handlers capture these locals by reference. That holds because ioc.run() returns only
    // after both the operation and the timer have finished.
    bool done = false, timed_out = false;
    error_code result;
    std::size_t bytes = 0;
    // A context that ran out of work stays stopped, and without the restart the next run() would
    // return at once with nothing done.
    ioc.restart();
    if (deadline != SteadyTime::max()) {
      timer.expires_at(deadline);
      timer.async_wait([&](const error_code& ec) {
        // A timer that expires just as the operation completes must not count as a timeout, so
        // done is checked as well as the error code.
        if (!ec && !done) {
          timed_out = true;
          abort_io();
        }
      });
    }
    start([&](const error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      bytes = n;
      // Otherwise ioc.run() would keep waiting for the timer until the deadline, even though the
      // result is in.
      timer.cancel();
    });
    ioc.run();
    // Cancellation and timeout are checked before the result, because closing the socket also
    // gives the operation an error that would pass for a lost connection.
    if (cancelled.load()) fail(StreamErrorKind::Cancelled, "cancelled", "");
    if (timed_out) fail(StreamErrorKind::Timeout, "timed out", "");
    return {result, bytes};
  }

  std::size_t read_some(SteadyTime deadline) {
    auto [ec, n] = run(deadline, [&](auto handler) {
      auto buf = asio::buffer(chunk.data(), chunk.size());
      if (tls)
        stream->async_read_some(buf, handler);
      else
        stream->next_layer().async_read_some(buf, handler);
    });
    if (ec) fail(StreamErrorKind::Closed, "the connection was closed", ec.message());
    return n;
  }

  void compact() {
    // Erasing only when more than half is spent moves fewer bytes than were consumed. With rpos at
    // 70,000 a buffer of 130,000 is compacted, one of 150,000 is not.
    if (rpos > kChunk && rpos * 2 > rbuf.size()) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
  }

  void handshake(SteadyTime deadline) {
    SSL* ssl = stream->native_handle();
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    // The expected name or address must be set before the handshake, since verification happens
    // inside it; a valid chain alone would accept a certificate issued for some other host.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // SNI carries names only, never IP literals.
      SSL_set_tlsext_host_name(ssl, host.c_str());
      // Refuses patterns such as "f*.example.com", while a whole-label "*.example.com" still
      // matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    (void)address;
    auto [hs_ec, unused] = run(deadline, [&](auto handler) {
      stream->async_handshake(asio::ssl::stream_base::client,
                              [handler](const error_code& e) mutable { handler(e, 0); });
    });
    (void)unused;
    if (hs_ec) {
      // The verify result says why a certificate was turned down; the handshake error is used only
      // when verification itself reported nothing wrong.
      long verify = SSL_get_verify_result(ssl);
      std::string cause = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                    X509_verify_cert_error_string(verify)
                                              : hs_ec.message();
      fail(StreamErrorKind::Tls, "TLS handshake with " + host + " failed", cause);
    }
    // Set only after success, since read_some() and write() choose the encrypted or the plain
    // layer by it.
    tls = true;
  }
};

TlsStream::TlsStream() : impl_(std::make_unique<Impl>()) {}
TlsStream::~TlsStream() {
  close();
}

void TlsStream::connect(const std::string& host_in, std::uint16_t port, bool tls, SteadyTime deadline) {
  core::reach_step(core::StepKind::Network);
  Impl& m = *impl_;
  if (m.cancelled.load()) m.fail(StreamErrorKind::Cancelled, "cancelled", "");
  if (m.open || m.broken) throw StreamError(StreamErrorKind::Closed, "the stream was already used", "");
  std::string host = host_in;
  // A name stored with its final dot (as SRV targets are) is the same host; SNI and the
  // certificate name check must not see the dot.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  m.host = host;
  m.stream = std::make_unique<asio::ssl::stream<tcp::socket>>(m.ioc, m.ctx);

  std::vector<tcp::endpoint> endpoints;
  error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  // An IP literal needs no lookup and becomes the only endpoint.
  if (!parse_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    if (host.empty()) m.fail(StreamErrorKind::Resolve, "could not resolve " + host, "no host name given");
    m.resolver = std::make_unique<tcp::resolver>(m.ioc);
    tcp::resolver::results_type results;
    auto [ec, unused] = m.run(deadline, [&](auto handler) {
      m.resolver->async_resolve(
          host, std::to_string(port),
          [handler, &results](const error_code& e, tcp::resolver::results_type r) mutable {
            results = std::move(r);
            handler(e, 0);
          });
    });
    (void)unused;
    if (ec || results.empty())
      m.fail(StreamErrorKind::Resolve, "could not resolve " + host, ec ? ec.message() : "no addresses");
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // The addresses are tried in turn under the one deadline, so a first address that never answers
  // can use up the time of the rest.
  auto [ec, unused] = m.run(deadline, [&](auto handler) {
    asio::async_connect(m.stream->next_layer(), endpoints,
                        [handler](const error_code& e, const tcp::endpoint&) mutable { handler(e, 0); });
  });
  (void)unused;
  if (ec)
    m.fail(StreamErrorKind::Refused, "could not connect to " + host + ":" + std::to_string(port),
           ec.message());
  m.open = true;
  if (tls) m.handshake(deadline);
}

void TlsStream::start_tls(SteadyTime deadline) {
  core::reach_step(core::StepKind::Network);
  impl_->check_usable();
  // A repeated call must return before the clearing below, as the buffer may by then hold
  // decrypted data.
  if (impl_->tls) return;
  // Bytes that came before the switch were not protected; a protocol must never read them as
  // answers of the encrypted session (a reply slipped in ahead of the handshake).
  impl_->rbuf.clear();
  impl_->rpos = 0;
  impl_->handshake(deadline);
}

std::string TlsStream::read_line(std::size_t max, SteadyTime deadline) {
  core::reach_step(core::StepKind::Network);
  Impl& m = *impl_;
  m.check_usable();
  // Marks where the search resumes, so bytes already found to hold no line feed are not scanned
  // again after each read.
  std::size_t scan = m.rpos;
  for (;;) {
    std::size_t nl = m.rbuf.find('\n', scan);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > m.rpos && m.rbuf[end - 1] == '\r') --end;
      if (end - m.rpos > max) m.fail(StreamErrorKind::TooLong, "line too long", "");
      std::string line = m.rbuf.substr(m.rpos, end - m.rpos);
      m.rpos = nl + 1;
      m.compact();
      return line;
    }
    scan = m.rbuf.size();
    // The extra byte leaves room for a CR whose LF is still to come: with max 4096, 4097 pending
    // bytes may still be a legal line, 4098 cannot.
    if (m.rbuf.size() - m.rpos > max + 1) m.fail(StreamErrorKind::TooLong, "line too long", "");
    std::size_t n = m.read_some(deadline);
    m.rbuf.append(m.chunk.data(), n);
  }
}

std::string TlsStream::read_exact(std::size_t n, SteadyTime deadline) {
  core::reach_step(core::StepKind::Network);
  Impl& m = *impl_;
  m.check_usable();
  std::string out;
  std::size_t have = std::min(n, m.rbuf.size() - m.rpos);
  out.assign(m.rbuf, m.rpos, have);
  m.rpos += have;
  m.compact();
  while (out.size() < n) {
    std::size_t got = m.read_some(deadline);
    std::size_t take = std::min(got, n - out.size());
    out.append(m.chunk.data(), take);
    // The surplus stays for the next call: with n = 10, 4 bytes buffered and 8 arriving, 6
    // complete the result and 2 are kept. The loop runs only once the buffer is used up, so order
    // is preserved.
    m.rbuf.append(m.chunk.data() + take, got - take);
  }
  return out;
}

void TlsStream::write(std::string_view bytes, SteadyTime deadline) {
  core::reach_step(core::StepKind::Network);
  Impl& m = *impl_;
  m.check_usable();
  // The bytes are not copied; the caller's view stays valid because run() blocks until the write
  // has ended.
  auto [ec, unused] = m.run(deadline, [&](auto handler) {
    auto buf = asio::buffer(bytes.data(), bytes.size());
    if (m.tls)
      asio::async_write(*m.stream, buf, handler);
    else
      asio::async_write(m.stream->next_layer(), buf, handler);
  });
  (void)unused;
  if (ec) m.fail(StreamErrorKind::Closed, "the connection was closed", ec.message());
}

void TlsStream::close() noexcept {
  if (!impl_) return;
  impl_->abort_io();
  impl_->open = false;
}

void TlsStream::cancel() noexcept {
  Impl& m = *impl_;
  // The flag goes first, so that a run() woken by the posted handler already sees it and reports
  // Cancelled. The closing is posted because the socket and timer may not be touched from two
  // threads at once.
  m.cancelled.store(true);
  try {
    asio::post(m.ioc, [&m] {
      m.abort_io();
      m.timer.cancel();
    });
  } catch (...) {
    // Posting only fails when memory runs out; the flag alone still stops the next call.
  }
}

bool TlsStream::is_open() const noexcept {
  return impl_->open && !impl_->broken;
}
bool TlsStream::broken() const noexcept {
  // Reflects a cancel() at once, whereas is_open() changes only when the calling thread next
  // notices it.
  return impl_->broken || impl_->cancelled.load();
}
const std::string& TlsStream::host() const noexcept {
  return impl_->host;
}

}  // namespace taveno::net
