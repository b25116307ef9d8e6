#pragma once
// The desk's one error type. Every backend failure that can reach the page is an AppError:
// a kind plus its detail, with one user-facing text made of the kind's prefix and the detail,
// and a reason the code branches on, so that no caller ever has to compare texts.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {

enum class ErrorKind { Db, Imap, Smtp, Http, Auth, Keyring, Calendar, Llm, RelayAuth, Refused, Other };

// What went wrong, for the code that must act on it; the text stays the sentence the user reads.
enum class ErrorReason {
  None,           // nothing a caller branches on
  PoisonedLock,   // a process-wide lock was poisoned by an earlier fault inside it
  Timeout,        // a network step passed its time limit
  Unreachable,    // the host did not resolve or refused the connection
  Closed,         // the connection dropped, or was already broken before the call
  Tls,            // the TLS handshake or its certificate check failed, or no TLS was offered
  SignIn,         // the server refused the sign-in or offered no way to sign in
  Protocol,       // the server's answer could not be read
  Rejected,       // the server answered the command with a refusal (a tagged NO or BAD, an SMTP error reply)
  Cancelled,      // the operation was cancelled before it finished
  MissingFolder,  // the account has no folder of the role asked for
  TooLarge,       // the answer was larger than the caller would read
};

// The name of a reason, for diagnosis ("Timeout").
const char* error_reason_name(ErrorReason reason);

// Implemented by the network layers' own failures (stream, IMAP, SMTP), so that the reason
// survives when they become an AppError.
class ReasonedFailure {
 public:
  virtual ErrorReason reason() const noexcept = 0;

 protected:
  ~ReasonedFailure() = default;
};

class AppError : public std::exception {
 public:
  AppError(ErrorKind kind, std::string detail, ErrorReason reason = ErrorReason::None);

  static AppError db(std::string detail) { return {ErrorKind::Db, std::move(detail)}; }
  static AppError imap(std::string detail, ErrorReason reason = ErrorReason::None) {
    return {ErrorKind::Imap, std::move(detail), reason};
  }
  static AppError smtp(std::string detail, ErrorReason reason = ErrorReason::None) {
    return {ErrorKind::Smtp, std::move(detail), reason};
  }
  static AppError http(std::string detail) { return {ErrorKind::Http, std::move(detail)}; }
  static AppError auth(std::string detail) { return {ErrorKind::Auth, std::move(detail)}; }
  static AppError keyring(std::string detail) { return {ErrorKind::Keyring, std::move(detail)}; }
  static AppError calendar(std::string detail) { return {ErrorKind::Calendar, std::move(detail)}; }
  static AppError llm(std::string detail) { return {ErrorKind::Llm, std::move(detail)}; }
  static AppError relay_auth(std::string detail) { return {ErrorKind::RelayAuth, std::move(detail)}; }
  static AppError refused(std::string detail) { return {ErrorKind::Refused, std::move(detail)}; }
  static AppError other(std::string detail, ErrorReason reason = ErrorReason::None) {
    return {ErrorKind::Other, std::move(detail), reason};
  }

  ErrorKind kind() const noexcept { return kind_; }
  ErrorReason reason() const noexcept { return reason_; }
  // The payload: the text, or for Db/Http/Keyring the store's, client's or credential store's own text.
  const std::string& detail() const noexcept { return detail_; }
  // The user-facing text: prefix + detail ("imap error: ..."), or the bare detail for the last three kinds.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  ErrorKind kind_;
  ErrorReason reason_;
  std::string detail_;
  std::string text_;
};

// The user-facing text: the kind's prefix and the detail (the same as what()).
std::string app_error_to_string(const AppError& error);

// The form printed only for diagnosis: the kind's name and the detail quoted with escapes,
// such as Imap("login refused").
std::string app_error_debug_string(const AppError& error);

// Throws `error` with the exception now being handled as its cause, so a walk over causes
// sees the store's, the HTTP client's or the credential store's own failure. Call it only
// inside a catch block (std::throw_with_nested).
[[noreturn]] void throw_with_cause(AppError error);

// The text without web addresses: every "http://" or "https://" run up to white space, "]"
// or ")" is removed, then the leftovers "for url ()", "for url" and "()", then runs of white
// space are collapsed and both ends trimmed. An address whose scheme is in capitals stays.
std::string scrub_error_urls(std::string_view text);

// The error value a webview command sends to the page: a JSON string of the error's text
// with web addresses scrubbed.
nlohmann::json command_error_reply(const AppError& error);

// The reason of a failure: its own when it is an AppError or a ReasonedFailure, else the first
// one found down its chain of nested causes (at most four steps), else None.
ErrorReason reason_of(const std::exception& failure);

// A mail-library failure as an Imap error: its own text, then for each of at most four steps
// down its chain of nested causes (std::throw_with_nested) " — caused by: " and the cause's
// text, skipping a cause whose text is empty or already written. The reason is reason_of it.
AppError imap_error_with_causes_dyn(const std::exception& failure);

// Runs a mail-library operation: its result passes through unchanged, a std::exception leaving
// it is rethrown as imap_error_with_causes_dyn of it. An AppError is already the desk's own
// error and passes through untouched.
template <class F>
decltype(auto) imap_error_with_causes(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw imap_error_with_causes_dyn(failure);
  }
}

// The text a poisoned process-wide lock reports.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace taveno::core
