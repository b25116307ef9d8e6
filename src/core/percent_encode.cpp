/*
 * Percent-encodes text one code point at a time: the text is decoded first, then each character
 * outside the plain set is written back as UTF-8 and spelled out byte by byte.
 */
#include "core/percent_encode.hpp"

#include "core/text.hpp"

namespace taveno::core {

std::string percent_encode_char(char32_t c) {
  const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '@';
  if (plain) return std::string(1, static_cast<char>(c));
  std::string bytes;
  append_utf8(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    // The cast keeps bytes from 0x80 up positive as table indexes. U+00E9 is the bytes C3 A9 and
    // gives "%C3%A9".
    const auto b = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char32_t c : decode_utf8(text)) out += percent_encode_char(c);
  return out;
}

}  // namespace taveno::core
