#pragma once
// The desk's one error type. Every backend failure that can reach the page is an AppError:
// a kind plus its detail, with one user-facing text made of the kind's prefix and the detail.
#include <exception>
#include <string>

namespace taveno::core {

enum class ErrorKind { Db, Imap, Smtp, Http, Auth, Keyring, Calendar, Llm, RelayAuth, Refused, Other };

class AppError : public std::exception {
 public:
  AppError(ErrorKind kind, std::string detail);

  static AppError db(std::string detail) { return {ErrorKind::Db, std::move(detail)}; }
  static AppError imap(std::string detail) { return {ErrorKind::Imap, std::move(detail)}; }
  static AppError smtp(std::string detail) { return {ErrorKind::Smtp, std::move(detail)}; }
  static AppError http(std::string detail) { return {ErrorKind::Http, std::move(detail)}; }
  static AppError auth(std::string detail) { return {ErrorKind::Auth, std::move(detail)}; }
  static AppError keyring(std::string detail) { return {ErrorKind::Keyring, std::move(detail)}; }
  static AppError calendar(std::string detail) { return {ErrorKind::Calendar, std::move(detail)}; }
  static AppError llm(std::string detail) { return {ErrorKind::Llm, std::move(detail)}; }
  static AppError relay_auth(std::string detail) { return {ErrorKind::RelayAuth, std::move(detail)}; }
  static AppError refused(std::string detail) { return {ErrorKind::Refused, std::move(detail)}; }
  static AppError other(std::string detail) { return {ErrorKind::Other, std::move(detail)}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload: the text, or for Db/Http/Keyring the store's, client's or credential store's own text.
  const std::string& detail() const noexcept { return detail_; }
  // The user-facing text: prefix + detail ("imap error: ..."), or the bare detail for the last three kinds.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  ErrorKind kind_;
  std::string detail_;
  std::string text_;
};

// The text a poisoned process-wide lock reports.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace taveno::core
