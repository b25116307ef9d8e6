#pragma once
// The reading pane's Unsubscribe: a mailto: link is answered at once by sending the mail it
// describes from the account holding the message; any other link opens in the browser, where the
// user finishes. Nothing is stored or logged by the command itself.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class AppHandle;
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::compose {

inline constexpr const char* kNoUnsubscribeAddress =
    "This sender didn't include an unsubscribe address. Their own email usually has a link at the bottom.";
inline constexpr const char* kBadUnsubscribeAddress = "That sender's unsubscribe address isn't a valid one.";

// The mail a mailto: link asks for.
struct UnsubscribeMail {
  std::string to;
  std::string subject = "unsubscribe";
  std::string body = "unsubscribe";
  bool operator==(const UnsubscribeMail&) const = default;
};

// Reads the text after "mailto:". The address must be one plain address with exactly one "@" as
// written, its two sides percent-decoded separately; anything else (a list, an escaped "@", a bad
// escape, a blank) throws AppError Other kBadUnsubscribeAddress, so one click can never mail
// several parties. Only subject and body are taken from the query, "+" as a blank and %XX decoded
// as UTF-8 (a "%" without two hex digits stays, bytes that are not UTF-8 become U+FFFD).
UnsubscribeMail read_unsubscribe_mailto(std::string_view after_scheme);

// The command's work: "sent" or "opened". Takes the store lock only for reading the message and
// loading the account, never while sending or opening.
std::string unsubscribe(db::Db& db, core::AppHandle& app, std::int64_t message_id);

nlohmann::ordered_json unsubscribe_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::compose
