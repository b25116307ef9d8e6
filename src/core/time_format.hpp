#pragma once
// UTC time stamps from whole Unix seconds. Both writers accept every 64-bit value.
#include <cstdint>
#include <string>

namespace taveno::core {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Proleptic Gregorian date of `days` since 1970-01-01 (negative before). Exact and free of
// overflow for every 64-bit input.
CivilDate civil_from_days(std::int64_t days) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31), the inverse of
// civil_from_days. Exact for years within ±2^53.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// "YYYY-MM-DDTHH:MM:SSZ" for years 0000..9999 (seconds -62167219200..253402300799); an empty
// text outside that range.
std::string unix_to_rfc3339(std::int64_t seconds);

// The same form for any value: the year is signed and zero-padded to at least four characters
// including its minus sign ("-001-12-31T23:59:59Z", "10000-01-01T00:00:00Z").
std::string unix_to_iso_utc(std::int64_t seconds);

}  // namespace taveno::core
