#pragma once
// Mail for the sync tests of rules and replies: messages written with a chosen sender, subject,
// date and extra header lines, and a store whose account signs in at a private Dovecot.
#include <cstdint>
#include <ctime>
#include <string>

namespace taveno::mail::sync::testing {

// An RFC 5322 date for Unix seconds, in UTC.
inline std::string rfc_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// One message from `from` with a Message-ID of its own ("<" + id + "@test>").
inline std::string mail_from(const std::string& from, const std::string& subject, std::int64_t date,
                             const std::string& id, const std::string& extra_headers = {}) {
  return "From: " + from + "\r\nTo: me@desk.test\r\nSubject: " + subject + "\r\nDate: " + rfc_date(date) +
         "\r\nMessage-ID: <" + id + "@test>\r\n" + extra_headers +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
}

}  // namespace taveno::mail::sync::testing
