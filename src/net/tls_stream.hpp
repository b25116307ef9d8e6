#pragma once
// A blocking byte stream over TCP with TLS, for the mail protocol clients (IMAP, SMTP). Each
// call takes an absolute deadline on the monotonic clock and runs its socket work on the calling
// thread; no thread outlives a call. Certificates are checked against the system trust store
// (plus the extra anchors of net/trust.hpp) and the host name or IP address; nothing turns that
// off. After any failure the stream is broken and every later call fails at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace taveno::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// Own time bounds of protocol steps are multiplied by a factor (1 unless a test lowered it), so
// a suite can exercise a 30-second bound quickly while texts keep the nominal seconds. Each
// phase has its own factor: Connect is reaching the server and signing in (the TCP connect,
// the TLS handshake, the greeting, LOGIN, AUTH, the credential read), Work is everything after
// it. A test of one phase's limit lowers only that phase, and the other keeps its full length.
enum class DeadlinePhase { Connect = 0, Work = 1 };
// Both phases at once.
void set_deadline_scale(double factor);
void set_deadline_scale(DeadlinePhase phase, double factor);
double deadline_scale(DeadlinePhase phase = DeadlinePhase::Work);
// now + bound × deadline_scale(phase).
SteadyTime scaled_deadline(std::chrono::milliseconds bound, DeadlinePhase phase = DeadlinePhase::Work);

enum class StreamErrorKind { Resolve, Refused, Tls, Timeout, Cancelled, Closed, TooLong };

// text: what failed, for the protocol client to reword ("could not resolve example.org",
// "could not connect to example.org:993", "TLS handshake with example.org failed"); cause: the
// resolver's, OS's or TLS library's own reason, or "" when there is none.
class StreamError : public std::runtime_error, public core::ReasonedFailure {
 public:
  StreamError(StreamErrorKind kind, const std::string& text, std::string cause)
      : std::runtime_error(text), kind_(kind), cause_(std::move(cause)) {}
  StreamErrorKind kind() const noexcept { return kind_; }
  core::ErrorReason reason() const noexcept override;
  const std::string& cause() const noexcept { return cause_; }

 private:
  StreamErrorKind kind_;
  std::string cause_;
};

class TlsStream {
 public:
  TlsStream();
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Resolves `host` (one trailing dot dropped), tries each address in turn and, when `tls`,
  // runs the TLS handshake right after the TCP connect.
  void connect(const std::string& host, std::uint16_t port, bool tls, SteadyTime deadline);
  // Upgrades a plain connection to TLS in place (for a protocol that negotiates it). Every byte
  // read before the switch and not yet taken is dropped.
  void start_tls(SteadyTime deadline);
  // One line without its line end (CRLF or a bare LF). Throws TooLong when `max` bytes pass
  // without a line end.
  std::string read_line(std::size_t max, SteadyTime deadline);
  // Exactly `n` bytes. The caller bounds `n`.
  std::string read_exact(std::size_t n, SteadyTime deadline);
  void write(std::string_view bytes, SteadyTime deadline);
  // Closes the socket; never blocks, never throws.
  void close() noexcept;
  // From any thread: ends a running call at once with Cancelled and breaks the stream.
  void cancel() noexcept;

  bool is_open() const noexcept;
  bool broken() const noexcept;
  // The host name as connected (trailing dot dropped), for texts.
  const std::string& host() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::net
