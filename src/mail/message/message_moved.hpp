#pragma once
// The failure that means a message's UID is no longer in its folder on the server: another
// mail client moved or deleted it. Callers treat it as a moved message, not as a fault.
#include <cstdint>
#include <string>

#include "core/app_error.hpp"

namespace taveno::mail::message {

inline constexpr const char* kMessageMovedPrefix = "message_moved:";

inline core::AppError message_moved_error(std::int64_t uid, const std::string& folder) {
  return core::AppError::imap(std::string(kMessageMovedPrefix) + " uid " + std::to_string(uid) +
                              " is not in " + folder + " any more (expected)");
}

inline bool is_message_moved(const core::AppError& error) {
  return error.kind() == core::ErrorKind::Imap && error.detail().starts_with(kMessageMovedPrefix);
}

}  // namespace taveno::mail::message
