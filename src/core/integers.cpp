/*
 * Turns signed decimal text into a 64-bit integer: the sign comes off first, the digits are read
 * as unsigned, and the sign is put back after a range check.
 */
#include "core/integers.hpp"

#include <charconv>
#include <limits>

namespace taveno::core {

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second "-" itself.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Read as unsigned so that -2^63 fits too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // An `end` short of the text's end means a stray character, as in "12a"; `ec` reports a
  // magnitude above 2^64 - 1.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 2^63 has no positive signed form that could be negated, so it maps straight to the minimum.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace taveno::core
