/*
 * Turns failures into text and a reason that code can test. The kind picks a prefix, which
 * AppError joins to the detail once, at construction; a command's error reply is that text with
 * web addresses cut out. Nested exceptions carry causes: throw_with_cause attaches the one being
 * handled, and reason_of and imap_error_with_causes_dyn unwrap the chain again through
 * nested_cause.
 */
#include "core/app_error.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace taveno::core {
namespace {

const char* prefix_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Db:
      return "database error: ";
    case ErrorKind::Imap:
      return "imap error: ";
    case ErrorKind::Smtp:
      return "smtp error: ";
    case ErrorKind::Http:
      return "network error: ";
    case ErrorKind::Auth:
      return "auth error: ";
    case ErrorKind::Keyring:
      return "keychain error: ";
    case ErrorKind::Calendar:
      return "calendar error: ";
    case ErrorKind::Llm:
      return "llm error: ";
    case ErrorKind::RelayAuth:
    case ErrorKind::Refused:
    case ErrorKind::Other:
      return "";
  }
  // Reached for a value outside the enumerators; leaving out a default lets compilers warn when a
  // new kind has no case.
  return "";
}

const char* name_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Db:
      return "Db";
    case ErrorKind::Imap:
      return "Imap";
    case ErrorKind::Smtp:
      return "Smtp";
    case ErrorKind::Http:
      return "Http";
    case ErrorKind::Auth:
      return "Auth";
    case ErrorKind::Keyring:
      return "Keyring";
    case ErrorKind::Calendar:
      return "Calendar";
    case ErrorKind::Llm:
      return "Llm";
    case ErrorKind::RelayAuth:
      return "RelayAuth";
    case ErrorKind::Refused:
      return "Refused";
    case ErrorKind::Other:
      return "Other";
  }
  return "Other";
}

void erase_all(std::string& text, std::string_view what) {
  // The search resumes at the same offset because the text after the match has moved there.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

// The character at `pos` ends a web address: white space, "]" or ")".
bool ends_address(std::string_view text, std::size_t pos, std::size_t& len) {
  // Decoding whole characters gives the caller its step and lets white space beyond ASCII be
  // tested by code point.
  const Utf8Char c = decode_utf8_char(text, pos);
  len = c.length;
  if (text[pos] == ']' || text[pos] == ')') return true;
  return c.valid && is_white_space(c.code_point);
}

}  // namespace

// The prefix is joined to the member detail_, as the parameter has been moved from by then;
// detail_ must therefore be declared before text_ in the class.
AppError::AppError(ErrorKind kind, std::string detail, ErrorReason reason)
    : kind_(kind), reason_(reason), detail_(std::move(detail)), text_(prefix_of(kind) + detail_) {}

const char* error_reason_name(ErrorReason reason) {
  switch (reason) {
    case ErrorReason::None:
      return "None";
    case ErrorReason::PoisonedLock:
      return "PoisonedLock";
    case ErrorReason::Timeout:
      return "Timeout";
    case ErrorReason::Unreachable:
      return "Unreachable";
    case ErrorReason::Closed:
      return "Closed";
    case ErrorReason::Tls:
      return "Tls";
    case ErrorReason::SignIn:
      return "SignIn";
    case ErrorReason::Protocol:
      return "Protocol";
    case ErrorReason::Rejected:
      return "Rejected";
    case ErrorReason::Cancelled:
      return "Cancelled";
    case ErrorReason::MissingFolder:
      return "MissingFolder";
    case ErrorReason::TooLarge:
      return "TooLarge";
  }
  return "None";
}

std::string app_error_to_string(const AppError& error) {
  return error.text();
}

std::string app_error_debug_string(const AppError& error) {
  return std::string(name_of(error.kind())) + "(" + debug_quoted(error.detail()) + ")";
}

void throw_with_cause(AppError error) {
  // Call it inside a catch block: the exception being handled becomes the nested cause, and
  // outside one there is nothing to attach.
  std::throw_with_nested(std::move(error));
}

std::string scrub_error_urls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find("http", pos); at != std::string_view::npos; at = text.find("http", pos)) {
    const std::string_view rest = text.substr(at);
    if (rest.substr(0, 7) == "http://" || rest.substr(0, 8) == "https://") {
      out.append(text.substr(pos, at - pos));
      std::size_t end = at;
      std::size_t len = 0;
      while (end < text.size() && !ends_address(text, end, len)) end += len;
      pos = end;
    } else {
      // A bare "http", as in "http status", is ordinary text: it is kept and the search goes on
      // behind it.
      out.append(text.substr(pos, at + 4 - pos));
      pos = at + 4;
    }
  }
  out.append(text.substr(pos));
  erase_all(out, "for url ()");
  erase_all(out, "for url");
  erase_all(out, "()");
  return collapse_white_space(out);
}

nlohmann::json command_error_reply(const AppError& error) {
  return nlohmann::json(scrub_error_urls(app_error_to_string(error)));
}

namespace {

ErrorReason own_reason(const std::exception& failure) {
  if (const auto* app = dynamic_cast<const AppError*>(&failure)) return app->reason();
  if (const auto* known = dynamic_cast<const ReasonedFailure*>(&failure)) return known->reason();
  return ErrorReason::None;
}

// The cause nested under `failure`, kept alive by `holder`; nullptr when there is none.
const std::exception* nested_cause(const std::exception& failure, std::exception_ptr& holder) {
  try {
    // Does nothing when there is no nested exception, so control falls through to the nullptr at
    // the end.
    std::rethrow_if_nested(failure);
  } catch (const std::exception& c) {
    // Replacing the holder can release the previous cause, so callers go on with the returned
    // pointer and drop the old one.
    holder = std::current_exception();
    return &c;
  } catch (...) {
    // A cause that is no std::exception has no text and no cause of its own to follow.
  }
  return nullptr;
}

}  // namespace

// Looks at the failure itself and up to four causes beneath it; the outermost reason other than
// None wins. A failure without a reason over a cause with Timeout gives Timeout.
ErrorReason reason_of(const std::exception& failure) {
  const std::exception* current = &failure;
  std::exception_ptr holder;
  for (int step = 0; step <= 4 && current != nullptr; ++step) {
    if (const ErrorReason r = own_reason(*current); r != ErrorReason::None) return r;
    current = nested_cause(*current, holder);
  }
  return ErrorReason::None;
}

AppError imap_error_with_causes_dyn(const std::exception& failure) {
  std::string text = failure.what();
  const std::exception* current = &failure;
  std::exception_ptr holder;  // keeps the cause `current` points at alive
  for (int step = 0; step < 4; ++step) {
    const std::exception* cause = nested_cause(*current, holder);
    if (cause == nullptr) break;
    current = cause;
    const std::string cause_text = current->what();
    // Wrappers often repeat their cause's text, so a cause already contained in the line is not
    // added again, though the walk still continues below it. "login failed" over "timed out"
    // becomes "login failed — caused by: timed out".
    if (!cause_text.empty() && text.find(cause_text) == std::string::npos)
      text += " — caused by: " + cause_text;
  }
  // The reason is looked up afresh from the outermost failure, so it can come from a cause whose
  // text was left out.
  return AppError::imap(std::move(text), reason_of(failure));
}

}  // namespace taveno::core
