#pragma once
// Full Unicode lower- and upper-casing of UTF-8 text in the root locale, for comparing addresses
// and folder names and for writing labels, whatever the user's locale.
#include <string>
#include <string_view>

namespace taveno::accounts {

// Invalid UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// Full upper case: one character may become several ("ß" gives "SS"). Invalid UTF-8 sequences
// become U+FFFD.
std::string unicode_upper(std::string_view text);

}  // namespace taveno::accounts

namespace taveno::accounts {

// A letter or a digit in any script (ICU u_isalnum).
bool is_letter_or_digit(char32_t cp) noexcept;

}  // namespace taveno::accounts
