/*
 * Changes letter case by converting UTF-8 to ICU's UTF-16 strings and back, and classifies single
 * code points.
 */
#include "accounts/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace taveno::accounts {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  // The length is passed explicitly because a string_view need not end in a zero byte.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& wide) {
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = from_utf8(text);
  // The root locale keeps results alike everywhere: "I" becomes "i", even where Turkish rules
  // would give "ı".
  wide.toLower(icu::Locale::getRoot());
  return to_utf8(wide);
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString wide = from_utf8(text);
  wide.toUpper(icu::Locale::getRoot());
  return to_utf8(wide);
}

}  // namespace taveno::accounts

#include <unicode/uchar.h>

namespace taveno::accounts {

bool is_letter_or_digit(char32_t cp) noexcept {
  return u_isalnum(static_cast<UChar32>(cp)) != 0;
}

}  // namespace taveno::accounts
