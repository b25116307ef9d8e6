/*
 * Wraps ICU for two independent checks on mail addresses: converting a domain to ASCII, and
 * classifying a single code point.
 */
#include "core/idna.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

namespace taveno::core {

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_USE_STD3_RULES, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // A result longer than this buffer sets a failure code in err, so the domain is refused, not
  // truncated.
  char out[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out,
                                           static_cast<int32_t>(sizeof out), &info, &err);
  uidna_close(idna);
  // ICU reports a malformed name in info.errors while err still reads success, so both must be
  // tested.
  if (U_FAILURE(err) || info.errors != 0 || n <= 0) return std::nullopt;
  return std::string(out, static_cast<std::size_t>(n));
}

bool is_hidden_or_look_alike(char32_t code_point) noexcept {
  // Halfwidth and Fullwidth Forms: "ａｎｎ" for "ann", "＠" for "@".
  if (code_point >= 0xFF00 && code_point <= 0xFFEF) return true;
  return u_charType(static_cast<UChar32>(code_point)) == U_FORMAT_CHAR;
}

}  // namespace taveno::core
