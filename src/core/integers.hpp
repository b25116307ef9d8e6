#pragma once
// Whole-number arithmetic and decimal reading shared across the desk.
#include <cstdint>
#include <optional>
#include <string_view>

namespace taveno::core {

// a / b rounded toward minus infinity (b != 0), as day and week numbers of times before 1970 need.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The remainder that goes with floor_div: it has the sign of b (0 <= r < b for b > 0).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  return a - floor_div(a, b) * b;
}

// A decimal number written as one optional sign ("+" or "-") and then nothing but the digits
// 0-9, within the signed 64-bit range (-2^63 included); none for anything else, white space and
// a second sign included.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) noexcept;

}  // namespace taveno::core
