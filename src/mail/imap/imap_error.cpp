#include "mail/imap/imap_error.hpp"

#include <exception>

namespace taveno::mail::imap {

void throw_imap_error(ImapErrorKind kind, const std::string& text, const std::string& cause) {
  if (cause.empty()) throw ImapError(kind, text);
  try {
    throw std::runtime_error(cause);
  } catch (...) {
    std::throw_with_nested(ImapError(kind, text));
  }
}

}  // namespace taveno::mail::imap
