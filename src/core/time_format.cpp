/*
 * Turns whole Unix seconds into UTC text and converts between day counts and calendar dates. Both
 * writers go through split_utc, which gets the date from civil_from_days, and then write; they
 * differ only in whether the range is checked first. The two date conversions start the year on 1
 * March, so a leap day falls at its end and one formula covers the month lengths.
 */
#include "core/time_format.hpp"

#include <cinttypes>
#include <cstdio>

#include "core/integers.hpp"

namespace taveno::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct UtcParts {
  CivilDate date;
  unsigned hour, minute, second;
};

UtcParts split_utc(std::int64_t seconds) noexcept {
  // |days| stays below 1.1e14, so every product below fits comfortably in 64 bits.
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // Flooring keeps this in 0..86399 before 1970 too: second -1 is day -1 with 86399 left,
  // 23:59:59.
  const auto of_day = static_cast<unsigned>(seconds - days * kSecondsPerDay);
  return {civil_from_days(days), of_day / 3600, of_day / 60 % 60, of_day % 60};
}

std::string write(const UtcParts& p, const char* year_format) {
  char buf[64];
  std::snprintf(buf, sizeof buf, year_format, p.date.year);
  std::string out(buf);
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02uZ", p.date.month, p.date.day, p.hour, p.minute,
                p.second);
  return out + buf;
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;  // day 0 is 0000-03-01
  // Day 0 traced: z 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so 1 January of
  // 1600 + 369 + 1 = 1970.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {era * 400 + yoe + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2;
  // Division truncates toward zero, so negative years first lose 399: year -1 gives era -1 and yoe
  // 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);                            // [0, 399]
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string unix_to_rfc3339(std::int64_t seconds) {
  if (seconds < -62167219200 || seconds > 253402300799) return {};
  return write(split_utc(seconds), "%04" PRId64);
}

std::string unix_to_iso_utc(std::int64_t seconds) {
  // printf's field width counts the minus sign, which is the form wanted here ("-001").
  return write(split_utc(seconds), "%04" PRId64);
}

}  // namespace taveno::core
