/*
 * Looks for a return date in a message body and gives a time two days after it, or seven days
 * after the reply when no usable date is found. The lower-cased body is split into words, from
 * which (day, month) pairs are collected; each pair then gets a year, and the earliest date within
 * the horizon wins. The result depends only on the arguments: no clock is read and no state is
 * kept. Times are in seconds, dates in whole day numbers.
 */
#include "outreach/away_return.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/integers.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::outreach {

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kAwayFallback = 604'800;  // 7 days
// A named return date further off than this is taken for another date in the notice.
constexpr std::int64_t kReturnHorizonDays = 61;

struct MonthName {
  std::string_view name;
  unsigned month;
};
// Compared with whole lower-cased words, so entries must be lower-case; accented French names are
// listed without accents too.
constexpr std::array<MonthName, 39> kMonthNames = {{
    {"january", 1},   {"february", 2},  {"march", 3},     {"april", 4},    {"may", 5},       {"june", 6},
    {"july", 7},      {"august", 8},    {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
    {"janvier", 1},   {"février", 2},   {"fevrier", 2},   {"mars", 3},     {"avril", 4},     {"mai", 5},
    {"juin", 6},      {"juillet", 7},   {"août", 8},      {"aout", 8},     {"septembre", 9}, {"octobre", 10},
    {"novembre", 11}, {"décembre", 12}, {"decembre", 12}, {"jan", 1},      {"feb", 2},       {"mar", 3},
    {"apr", 4},       {"jun", 6},       {"jul", 7},       {"aug", 8},      {"sep", 9},       {"sept", 9},
    {"oct", 10},      {"nov", 11},      {"dec", 12},
}};

// Reads a whole unsigned decimal number; nothing for an empty text, other characters or a value
// too large to be a day or a month anyway.
std::optional<unsigned> read_small_number(std::string_view text) {
  // Nine digits stay below 2^32, so the sum cannot overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::optional<unsigned> month_number(std::string_view word) {
  for (const MonthName& m : kMonthNames) {
    if (m.name == word) return m.month;
  }
  return std::nullopt;
}

bool is_leap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, which the name table and the range checks on numeric dates ensure.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::int64_t away_return_time(std::int64_t reply_date, std::string_view body) {
  // Stops at the largest value, since signed overflow would be undefined.
  const std::int64_t fallback = reply_date > std::numeric_limits<std::int64_t>::max() - kAwayFallback
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : reply_date + kAwayFallback;
  // Rounds down, so a time before day 0 falls on the right day: -1 second is day -1.
  const std::int64_t reply_day = core::floor_div(reply_date, kDay);
  const core::CivilDate civil = core::civil_from_days(reply_day);
  // The years a calendar date-time can stand for.
  if (civil.year < -32767 || civil.year > 32766) return fallback;

  const std::string lowered = core::unicode_lower(body);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (const std::optional<std::string_view> word = next_text_token(lowered, pos)) words.push_back(*word);

  std::vector<std::pair<unsigned, unsigned>> candidates;  // (day, month)
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (const std::optional<unsigned> month = month_number(words[i])) {
      std::optional<unsigned> day;
      // The word before the month is tried first, then the one after, then the form "15 of march".
      if (i > 0) day = parse_day_of_month(words[i - 1]);
      if (!day && i + 1 < words.size()) day = parse_day_of_month(words[i + 1]);
      if (!day && i > 1 && words[i - 1] == "of") day = parse_day_of_month(words[i - 2]);
      if (day) candidates.emplace_back(*day, *month);
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    const std::string_view word = words[i];
    for (std::size_t k = 0; k <= word.size(); ++k) {
      if (k == word.size() || word[k] == '/' || word[k] == '.') {
        parts.push_back(word.substr(start, k - start));
        start = k + 1;
      }
    }
    // Only the first two parts count; in "15/3/2025" the year is ignored.
    if (parts.size() < 2) continue;
    const std::optional<unsigned> a = read_small_number(parts[0]);
    const std::optional<unsigned> b = read_small_number(parts[1]);
    if (!a || !b) continue;
    // Day first where both readings fit: "5/4" is 5 April, while "4/15" can only be 15 April.
    // "15/20" fits neither and is dropped.
    if (*a >= 1 && *a <= 31 && *b >= 1 && *b <= 12) {
      candidates.emplace_back(*a, *b);
    } else if (*a >= 1 && *a <= 12 && *b >= 1 && *b <= 31) {
      candidates.emplace_back(*b, *a);
    }
  }

  std::optional<std::int64_t> best;
  for (const auto& [day, month] : candidates) {
    // The notice's year is not used, so the reply's year is tried first, then the next: "2
    // january" in a December reply lands in the new year.
    for (const std::int64_t year : {civil.year, civil.year + 1}) {
      // 29 February can still exist in the following year.
      if (day > days_in_month(year, month)) continue;
      const std::int64_t date = core::days_from_civil(year, month, day);
      if (date <= reply_day) continue;
      // The first date after the reply day settles this pair, near enough or not, as a later year
      // is only further away. At most 60 days ahead is accepted.
      if (date - reply_day < kReturnHorizonDays) best = std::min(best.value_or(date), date);
      break;
    }
  }
  if (!best) return fallback;
  // 09:00 on the second day after the return date: day 20,000 gives 1,728,000,000 + 32,400 +
  // 172,800 = 1,728,205,200.
  return *best * kDay + 9 * 3600 + 2 * kDay;
}

}  // namespace taveno::outreach
