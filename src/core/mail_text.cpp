/*
 * Applies fixed text rules to mail: one function keeps the lines of a body that stand above the
 * first quoted-history line, the other looks for markers in a sender address. Neither keeps state,
 * and both compare bytes exactly.
 */
#include "core/mail_text.hpp"

#include <array>
#include <vector>

#include "core/text.hpp"

namespace taveno::core {
namespace {

bool starts_quoted_history(std::string_view line) {
  const std::string_view t = trim_white_space_start(line);
  const auto begins = [&](std::string_view prefix) { return t.substr(0, prefix.size()) == prefix; };
  if (begins(">") || begins("-----Original Message") || begins(std::string(32, '_')) || begins("From: ") ||
      begins("Sent from "))
    return true;
  // The search starts at 3, just past "On ". "On Monday a friend wrote:" counts as history, "On
  // Monday we meet" does not.
  return begins("On ") && t.find("wrote:", 3) != std::string_view::npos;
}

}  // namespace

std::string strip_quoted_history(std::string_view body) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first hit ends the scan, so whatever stands below a quote is dropped with it, and a body
    // that opens with a quote gives an empty result.
    if (starts_quoted_history(line)) break;
    kept.push_back(line);
    pos = next;
  }
  return std::string(trim_white_space(join(kept, "\n")));
}

bool is_automated_sender(std::string_view address) noexcept {
  static constexpr std::array<std::string_view, 28> kMarkers = {
      "noreply",      "no-reply",      "no_reply",      "donotreply", "do-not-reply", "not-monitored",
      "notification", "notifications", "mailer-daemon", "postmaster", "bounce",       "mailer",
      "newsletter",   "newsletters",   "marketing",     "updates",    "digest",       "campaign",
      "campaigns",    "mailchimp",     "sendgrid",      "sendinblue", "mailings",     "mailing",
      "promotions",   "promo",         "unsubscribe",   "no.reply"};
  // Without an "@", find gives npos and substr keeps the whole text. A marker may stand anywhere
  // in the local part, so "weekly-digest" hits through "digest".
  const std::string_view local = address.substr(0, address.find('@'));
  for (const std::string_view marker : kMarkers)
    if (local.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace taveno::core
