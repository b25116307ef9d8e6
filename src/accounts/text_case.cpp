#include "accounts/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace taveno::accounts {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace taveno::accounts

#include <unicode/uchar.h>

namespace taveno::accounts {

bool is_letter_or_digit(char32_t cp) noexcept {
  return u_isalnum(static_cast<UChar32>(cp)) != 0;
}

}  // namespace taveno::accounts
