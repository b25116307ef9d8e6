#pragma once
// An SMTP submission client on the TLS line stream: implicit TLS on port 465, otherwise a plain
// start that must be upgraded with STARTTLS before anything else is said. Every call takes an
// absolute deadline (steady clock) and blocks until it is met. One object is one connection; after
// any failure it is broken. No text it produces holds a password, a token or an AUTH line.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_stream.hpp"

namespace taveno::net {

// The server's answer to one command: its code and its lines' texts without the code.
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;
  // The lines joined by one blank: the server's own words for an error text.
  std::string text() const;
};

// Reads replies line by line without any I/O. feed() answers the whole reply once its last line
// ("250 ok", not "250-ok") came, nullopt while more lines are due. Throws SmtpError Protocol for
// a line that is not a reply line, a code that changes inside a reply, or more than 100 lines.
class SmtpReplyReader {
 public:
  std::optional<SmtpReply> feed(std::string_view line);

 private:
  SmtpReply partial_;
  bool started_ = false;
};

enum class SmtpErrorKind {
  Resolve,
  Refused,
  Tls,
  Timeout,
  Cancelled,
  Closed,
  Protocol,
  Rejected,
  NoTls,
  NoAuth,
  BadMessage
};

class SmtpError : public std::runtime_error, public core::ReasonedFailure {
 public:
  SmtpError(SmtpErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  SmtpErrorKind kind() const noexcept { return kind_; }
  core::ErrorReason reason() const noexcept override;

 private:
  SmtpErrorKind kind_;
};

class SmtpClient {
 public:
  SmtpClient();
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects (TLS from the first byte when `implicit_tls`), reads the greeting, says EHLO with
  // `ehlo_name` and, without implicit TLS, upgrades with STARTTLS and says EHLO again. A server
  // without STARTTLS fails here, before any secret is sent.
  void connect(const std::string& host, std::uint16_t port, bool implicit_tls, const std::string& ehlo_name,
               SteadyTime deadline);
  // AUTH PLAIN when offered, else AUTH LOGIN; neither offered is an error.
  void login_password(const std::string& user, const std::string& password, SteadyTime deadline);
  // AUTH XOAUTH2 with a bearer token; after an error challenge the final reply is reported.
  void login_xoauth2(const std::string& user, const std::string& token, SteadyTime deadline);
  // MAIL FROM, one RCPT TO each, DATA, the dot-stuffed message and its end. The message must
  // use CRLF line ends only: a bare CR or LF is refused before anything is sent, and so is a
  // message larger than the SIZE limit the server's EHLO announced (SmtpError BadMessage naming
  // both sizes).
  // `at_end_of_data`, when given, runs once the whole message has been written and before the
  // terminating "." that asks the server to take it: the last moment at which not sending is
  // still certain. When it throws, the connection is dropped without the ".", so the server
  // discards the mail, and its exception leaves send().
  void send(const std::string& from, const std::vector<std::string>& recipients, std::string_view message,
            SteadyTime deadline, const std::function<void()>& at_end_of_data = {});
  // QUIT (at most 2 s), then closes. Never throws.
  void quit() noexcept;
  // From any thread: ends a running call; the client is broken afterwards.
  void cancel() noexcept;

  // The extensions of the last EHLO reply, upper-cased keywords with their parameters.
  const std::vector<std::string>& extensions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes that go between DATA and the final ".": lines starting with "." get another one and
// a message that does not end in CRLF gets one. Throws SmtpError BadMessage on a bare CR or LF.
std::string dot_stuff(std::string_view message);

}  // namespace taveno::net
