#pragma once
// The IMAP client's one error type. Its text is the sentence the page shows after "imap error: ";
// the lower-level reasons (OS, resolver, TLS library, server BYE text) ride along as nested
// exceptions (std::throw_with_nested), which the cause-chain formatter walks. No text or cause
// ever holds a command line, a password, a SASL string or a token.
#include <stdexcept>
#include <string>

namespace taveno::mail::imap {

enum class ImapErrorKind { Timeout, Cancelled, Closed, Tls, Auth, Refused, Protocol, BadArgument };

class ImapError : public std::runtime_error {
 public:
  ImapError(ImapErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ImapErrorKind kind() const noexcept { return kind_; }

 private:
  ImapErrorKind kind_;
};

// Throws ImapError(kind, text) with `cause` nested under it (no cause when `cause` is empty).
[[noreturn]] void throw_imap_error(ImapErrorKind kind, const std::string& text,
                                   const std::string& cause = {});

}  // namespace taveno::mail::imap
