/*
 * Pins down small helpers for dates, integers, percent-encoding, mail text and link resolution,
 * each called with plain values and compared with an exact result. The cases sit in tables that
 * run through one loop, and the input is printed on failure so that the failing row can be found.
 * The tests share no state and can run in any order. Many rows come in pairs on either side of a
 * limit, so a changed limit shows up as one failing row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/integers.hpp"
#include "core/mail_text.hpp"
#include "core/percent_encode.hpp"
#include "core/time_format.hpp"
#include "net/resolve_href.hpp"

namespace taveno {
namespace {

// Only years that fit four digits are written; anything else gives an empty string. 253402300799
// is the last second of 9999 and one more is refused, just as -62167219200 is the first second of
// year 0 and one less is refused.
TEST(TimeStamps, Rfc3339WritesYearsZeroToNineThousandNineHundredNinetyNine) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300800, ""},
      {-62167219201, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::unix_to_rfc3339(c.seconds), c.expected) << c.seconds;
}

// This variant refuses nothing. Negative years are padded to four characters including the sign,
// as in "-001". Ten times 366 days before year 0 is 3660 days; the ten years themselves have 3652,
// so the result lies 8 days before the start of year -10, on 24 December of year -11. -86401 s
// must round down to day -2 with 86399 s left, not towards zero.
TEST(TimeStamps, IsoUtcWritesEveryValue) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62167219201, "-001-12-31T23:59:59Z"},
      {-62167219200 - 86400LL * 366 * 10, "-011-12-24T00:00:00Z"},
      {-86401, "1969-12-30T23:59:59Z"},
      // The ends of the 64-bit range, checked against the proleptic Gregorian calendar.
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::unix_to_iso_utc(c.seconds), c.expected) << c.seconds;
}

TEST(TimeStamps, DaysToCivilRoundTripsAroundLeapRules) {
  // 1900 is no leap year, 2000 is; 28 Feb is followed by 1 Mar resp. 29 Feb.
  EXPECT_EQ(core::unix_to_iso_utc(-2203977600), "1900-02-28T00:00:00Z");
  EXPECT_EQ(core::unix_to_iso_utc(-2203977600 + 86400), "1900-03-01T00:00:00Z");
  // 951782400 is 29 February 2000 itself, so one day either way has to give 28 February and 1
  // March.
  EXPECT_EQ(core::unix_to_iso_utc(951782400 - 86400), "2000-02-28T00:00:00Z");
  EXPECT_EQ(core::unix_to_iso_utc(951782400 + 86400), "2000-03-01T00:00:00Z");
}

TEST(TimeStamps, CivilDaysAndDatesAreInverse) {
  // Years are counted with a year 0, directly after year -1: days -719529 and -719528 are
  // neighbours. The rows around the end of February cover a leap year and a century year without a
  // leap day.
  const struct {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},   {1900, 3, 1, -25508},    {0, 1, 1, -719528},
      {-1, 12, 31, -719529}, {9999, 12, 31, 2932896}, {2026, 12, 16, 20803},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::days_from_civil(c.year, c.month, c.day), c.days)
        << c.year << "-" << c.month << "-" << c.day;
    const core::CivilDate back = core::civil_from_days(c.days);
    // std::tie compares year, month and day in one go and needs no comparison operator on
    // CivilDate.
    EXPECT_EQ(std::tie(back.year, back.month, back.day), std::tie(c.year, c.month, c.day)) << c.days;
  }
  // Samples about 3,800 days, from before year 0 to beyond year 9999. The step of 997 fits no
  // month or year length, so the samples drift through the calendar. ASSERT stops at the first
  // mismatch and so avoids a flood of failures.
  for (std::int64_t d = -800'000; d <= 3'000'000; d += 997) {
    const core::CivilDate date = core::civil_from_days(d);
    ASSERT_EQ(core::days_from_civil(date.year, date.month, date.day), d);
  }
}

// The stored-seconds reader once took "+-5" as -5 where the cursor readers refused it.
TEST(DecimalIntegers, OneSignThenDigitsOnly) {
  // The magnitude of the minimum is one more than the maximum, so a reader that builds the
  // positive number first and negates it afterwards would overflow on kMin.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<const char*, std::int64_t> read[] = {{"0", 0},
                                                       {"-0", 0},
                                                       {"+40", 40},
                                                       {"-17", -17},
                                                       {"9223372036854775807", kMax},
                                                       {"-9223372036854775808", kMin}};
  for (const auto& [text, value] : read) EXPECT_EQ(core::parse_decimal_integer(text), value) << text;
  // Numbers one past either limit are refused, not clamped, and so is text with blanks, a second
  // sign or anything after the digits. A lone sign or an empty string is no number either, which
  // keeps it apart from a real 0.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "+-5", "-+5", "--5", "++5", "", "+",
                          "-", " 5", "5 ", "4x", "1.5"})
    EXPECT_EQ(core::parse_decimal_integer(bad), std::nullopt) << '"' << bad << '"';
}

// A character that is not kept is written as its UTF-8 bytes, each as % and two capital hex
// digits, so U+20AC becomes three escapes. "/" is escaped as well, so the result stays within one
// path segment, and a blank becomes %20, not "+".
TEST(PercentEncode, KeepsUnreservedAndAtAndEscapesUtf8Bytes) {
  struct Case {
    char32_t c;
    const char* expected;
  };
  const Case cases[] = {
      {U'a', "a"},
      {U'Z', "Z"},
      {U'7', "7"},
      {U'~', "~"},
      {U'@', "@"},
      {U'-', "-"},
      {U'.', "."},
      {U'_', "_"},
      {U' ', "%20"},
      {U'+', "%2B"},
      {U'\t', "%09"},
      {U'/', "%2F"},
      {U'\u00E9', "%C3%A9"},
      {U'\u20AC', "%E2%82%AC"},
      {U'\U0001F600', "%F0%9F%98%80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::percent_encode_char(c.c), c.expected) << static_cast<unsigned>(c.c);
  // The string form must give the same result as encoding character by character, with the euro
  // sign read as one character of three bytes.
  EXPECT_EQ(core::percent_encode("ann+1@x.org €"), "ann%2B1@x.org%20%E2%82%AC");
}

// The marker line and everything after it are dropped. Near misses stay: "On my way home" lacks
// "wrote:", "From:Ann" lacks the blank, "from: Ann" lacks the capital, and the shorter row of
// underscores is not long enough. What is kept comes back with CRLF turned into LF and blanks
// trimmed at both ends, while the indentation of inner lines survives.
TEST(QuotedHistory, StopsAtTheFirstMarkerLine) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"> quoted\nmore", ""},
      {"Thanks!\n   > indented quote\nrest", "Thanks!"},
      {"Hi\nOn my way home\nBye", "Hi\nOn my way home\nBye"},
      {"Hi\nOn Tue, Ann wrote:\n> x", "Hi"},
      {"Hi\nFrom:Ann\nfrom: Ann\nok", "Hi\nFrom:Ann\nfrom: Ann\nok"},
      {"Hi\nFrom: Ann\nold", "Hi"},
      {"Hi\n-----Original Message-----\nold", "Hi"},
      {"Hi\nSent from my phone", "Hi"},
      {"Hi\n_______________________________\nstays", "Hi\n_______________________________\nstays"},
      {"Hi\n________________________________\ngone", "Hi"},
      {"Hi\r\n  two\r\nthree\r\n", "Hi\n  two\nthree"},
      {"\n\n  body  \n\n", "body"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::strip_quoted_history(c.body), c.expected) << c.body;
}

// The words are searched for inside the local part, so "bouncer" counts as automated too. The
// domain is ignored, capitals do not match, and an address without "@" is examined as a whole.
TEST(AutomatedSender, LooksOnlyAtTheLocalPartWithCase) {
  struct Case {
    const char* address;
    bool automated;
  };
  const Case cases[] = {
      {"noreply@x.com", true},
      {"no-reply@x.com", true},
      {"no.reply@x.com", true},
      {"donotreply@x.com", true},
      {"team-updates@x.com", true},
      {"weekly-digest@x.com", true},
      {"bouncer@x.com", true},
      {"mailer-daemon", true},
      {"ann@newsletter.com", false},
      {"NOREPLY@x.com", false},
      {"", false},
      {"@noreply.com", false},
      {"ann@x@noreply.com", false},
      {"promo@x@y", true},
      {"ann.smith@x.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::is_automated_sender(c.address), c.automated) << c.address;
}

// A relative link replaces what follows the last slash of the base path, so "work/" against
// ".../user/home" drops "home", and "../c" climbs one folder. Normalising drops a port only if it
// is the scheme's default: 443 and 80 vanish, 8443 stays.
TEST(ResolveHref, ResolvesReferencesAgainstTheBase) {
  struct Case {
    const char* base;
    const char* href;
    const char* expected;
  };
  const Case cases[] = {
      {"https://dav.example.com/cal/user/", "/principals/u/", "https://dav.example.com/principals/u/"},
      {"https://dav.example.com/cal/user/home", "work/", "https://dav.example.com/cal/user/work/"},
      {"https://dav.example.com/a/b/", "../c", "https://dav.example.com/a/c"},
      {"https://dav.example.com/a/", "//other.example.org/x", "https://other.example.org/x"},
      // Returned as it is, even when it is no valid URL.
      {"https://dav.example.com/", "https://exa mple/%zz", "https://exa mple/%zz"},
      {"https://dav.example.com/", "http://x", "http://x"},
      // An unusable base leaves the link unchanged.
      {"not a url", "/cal/", "/cal/"},
      {"", "relative/path", "relative/path"},
      // A scheme in capitals is resolved by the standard and normalised.
      {"https://dav.example.com/a/", "HTTPS://Dav.Example.COM:443/Cal", "https://dav.example.com/Cal"},
      {"https://dav.example.com/a/", "HTTP://Host.Example:80", "http://host.example/"},
      {"https://dav.example.com/a/", "HTTPS://host.example:8443/x", "https://host.example:8443/x"},
      // The base itself, or the base with another fragment; query and file name stay.
      {"https://dav.example.com/a/b?x=1#top", "", "https://dav.example.com/a/b?x=1"},
      {"https://dav.example.com/a/b?x=1#top", "#f", "https://dav.example.com/a/b?x=1#f"},
      {"https://dav.example.com/a/b", "?q=1", "https://dav.example.com/a/b?q=1"},
      // Blanks around the link and line breaks inside it are dropped; backslashes are slashes.
      {"https://dav.example.com/a/", " /x\t/y \n", "https://dav.example.com/x/y"},
      {"https://dav.example.com/a/", "\\\\other.example\\x?a\\b", "https://other.example/x?a\\b"},
      {"https://dav.example.com/a/", "c d", "https://dav.example.com/a/c%20d"},
      // A full URL of another scheme stands by itself.
      {"https://dav.example.com/a/", "mailto:ann@example.com", "mailto:ann@example.com"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::resolve_href(c.base, c.href), c.expected) << c.base << " + " << c.href;
}

}  // namespace
}  // namespace taveno
