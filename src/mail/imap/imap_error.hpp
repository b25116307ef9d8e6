#pragma once
// The IMAP client's one error type. Its text is the sentence the page shows after "imap error: ";
// the lower-level reasons (OS, resolver, TLS library, server BYE text) ride along as nested
// exceptions (std::throw_with_nested), which the cause-chain formatter walks. No text or cause
// ever holds a command line, a password, a SASL string or a token.
#include <stdexcept>
#include <string>

#include "core/app_error.hpp"

namespace taveno::mail::imap {

// Unreachable: the host did not resolve or refused the connection. Refused: the server answered
// a command with NO or BAD, or the client will not run it on this server.
enum class ImapErrorKind {
  Timeout,
  Cancelled,
  Closed,
  Tls,
  Auth,
  Unreachable,
  Refused,
  Protocol,
  BadArgument
};

class ImapError : public std::runtime_error, public core::ReasonedFailure {
 public:
  ImapError(ImapErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ImapErrorKind kind() const noexcept { return kind_; }
  core::ErrorReason reason() const noexcept override;

 private:
  ImapErrorKind kind_;
};

// Throws ImapError(kind, text) with `cause` nested under it (no cause when `cause` is empty).
[[noreturn]] void throw_imap_error(ImapErrorKind kind, const std::string& text,
                                   const std::string& cause = {});

}  // namespace taveno::mail::imap
