#include "core/app_error.hpp"

namespace taveno::core {
namespace {

const char* prefix_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Db: return "database error: ";
    case ErrorKind::Imap: return "imap error: ";
    case ErrorKind::Smtp: return "smtp error: ";
    case ErrorKind::Http: return "network error: ";
    case ErrorKind::Auth: return "auth error: ";
    case ErrorKind::Keyring: return "keychain error: ";
    case ErrorKind::Calendar: return "calendar error: ";
    case ErrorKind::Llm: return "llm error: ";
    case ErrorKind::RelayAuth:
    case ErrorKind::Refused:
    case ErrorKind::Other: return "";
  }
  return "";
}

}  // namespace

AppError::AppError(ErrorKind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(prefix_of(kind) + detail_) {}

}  // namespace taveno::core
