#pragma once
// Percent-encoding for values placed in URL query strings.
#include <string>
#include <string_view>

namespace taveno::core {

// ASCII letters, digits and "-._~@" come back as they are; every other character becomes
// "%XX" (upper-case hex) for each byte of its UTF-8 form. A value that is no Unicode scalar
// value is encoded as U+FFFD.
std::string percent_encode_char(char32_t c);

// percent_encode_char applied to each character of a UTF-8 text (invalid bytes as U+FFFD).
std::string percent_encode(std::string_view text);

}  // namespace taveno::core
