/*
 * Maps the client's error kinds to the reasons shared with the rest of the program, and throws
 * errors that can carry a lower-level cause.
 */
#include "mail/imap/imap_error.hpp"

#include <exception>

namespace taveno::mail::imap {

core::ErrorReason ImapError::reason() const noexcept {
  switch (kind_) {
    case ImapErrorKind::Timeout:
      return core::ErrorReason::Timeout;
    case ImapErrorKind::Cancelled:
      return core::ErrorReason::Cancelled;
    case ImapErrorKind::Closed:
      return core::ErrorReason::Closed;
    case ImapErrorKind::Tls:
      return core::ErrorReason::Tls;
    case ImapErrorKind::Auth:
      return core::ErrorReason::SignIn;
    case ImapErrorKind::Unreachable:
      return core::ErrorReason::Unreachable;
    case ImapErrorKind::Refused:
      return core::ErrorReason::Rejected;
    case ImapErrorKind::Protocol:
      return core::ErrorReason::Protocol;
    // A bad argument has no shared reason of its own, so it reports None.
    case ImapErrorKind::BadArgument:
      return core::ErrorReason::None;
  }
  return core::ErrorReason::None;
}

void throw_imap_error(ImapErrorKind kind, const std::string& text, const std::string& cause) {
  if (cause.empty()) throw ImapError(kind, text);
  try {
    throw std::runtime_error(cause);
  } catch (...) {
    // throw_with_nested captures the exception being handled, so the cause has to be thrown and
    // caught first; outside a handler nothing would be nested.
    std::throw_with_nested(ImapError(kind, text));
  }
}

}  // namespace taveno::mail::imap
