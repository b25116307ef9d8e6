// The reasons the stream's and the SMTP client's failures carry into the desk's AppError.
#include "net/smtp_client.hpp"
#include "net/tls_stream.hpp"

namespace taveno::net {

// Several kinds share one reason: a name that does not resolve and a refused connection are both
// Unreachable, and an overlong input counts as a Protocol failure. There is no default label, so a
// compiler can warn when a new kind has no case.
core::ErrorReason StreamError::reason() const noexcept {
  switch (kind_) {
    case StreamErrorKind::Resolve:
    case StreamErrorKind::Refused:
      return core::ErrorReason::Unreachable;
    case StreamErrorKind::Tls:
      return core::ErrorReason::Tls;
    case StreamErrorKind::Timeout:
      return core::ErrorReason::Timeout;
    case StreamErrorKind::Cancelled:
      return core::ErrorReason::Cancelled;
    case StreamErrorKind::Closed:
      return core::ErrorReason::Closed;
    case StreamErrorKind::TooLong:
      return core::ErrorReason::Protocol;
  }
  return core::ErrorReason::None;
}

// A server without TLS gives the same reason as a failed TLS handshake, and missing authentication
// becomes SignIn, apart from Rejected. BadMessage carries no reason, so callers have only the
// error's text to go by.
core::ErrorReason SmtpError::reason() const noexcept {
  switch (kind_) {
    case SmtpErrorKind::Resolve:
    case SmtpErrorKind::Refused:
      return core::ErrorReason::Unreachable;
    case SmtpErrorKind::Tls:
    case SmtpErrorKind::NoTls:
      return core::ErrorReason::Tls;
    case SmtpErrorKind::Timeout:
      return core::ErrorReason::Timeout;
    case SmtpErrorKind::Cancelled:
      return core::ErrorReason::Cancelled;
    case SmtpErrorKind::Closed:
      return core::ErrorReason::Closed;
    case SmtpErrorKind::Protocol:
      return core::ErrorReason::Protocol;
    case SmtpErrorKind::Rejected:
      return core::ErrorReason::Rejected;
    case SmtpErrorKind::NoAuth:
      return core::ErrorReason::SignIn;
    case SmtpErrorKind::BadMessage:
      return core::ErrorReason::None;
  }
  return core::ErrorReason::None;
}

}  // namespace taveno::net
