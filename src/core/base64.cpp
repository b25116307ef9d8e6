/*
 * Turns bytes into Base64 text and back. The encoder and both decoders rest on one pair of
 * mappings, kAlphabet from six-bit value to character and value_of from character to value, so the
 * two must stay in agreement. base64_decode reads leniently and reports a bad character as an
 * empty optional, while base64_decode_exact accepts only canonical text and throws an AppError
 * that names the length or offset. Nothing is kept between calls.
 */
#include "core/base64.hpp"

#include <cstdint>

#include "core/app_error.hpp"

namespace taveno::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers -1 for "=" as well, so a decoder has to deal with fill before it asks for a value.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte passes through unsigned char first: where char is signed, a byte such as 0xFF
    // would otherwise widen with its high bits set and spoil the whole group. "Man" packs to
    // 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  // One or two bytes are left here. A lone "M" becomes 0x4D0000, whose first two values are 19 and
  // 16, so the result is "TQ==".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int nbits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared; they shift off the top, and only the low nbits
    // count as pending. Over four characters nbits runs 6, 4, 2, 0, so at most one byte falls due
    // per character.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
    }
  }
  return out;
}

std::string base64_decode_exact(std::string_view text) {
  if (text.size() % 4 != 0) throw AppError::other("invalid length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // "=" fills only the end of the last group, at most its last two places.
    int padding = 0;
    // An "=" anywhere else is not counted as fill and fails below as an invalid character; "T==="
    // is refused at offset 1.
    if (i + 4 == text.size() && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - padding; ++k) {
      const std::size_t at = i + static_cast<std::size_t>(k);
      v[k] = value_of(text[at]);
      if (v[k] < 0) throw AppError::other("invalid character at offset " + std::to_string(at));
    }
    // "TQ==" gives 0x4D0000 and passes, while "TR==" gives 0x4D1000: its low 16 bits are not zero,
    // so it is refused at offset 1.
    const unsigned group = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                           (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Bits below the last whole byte must be zero, or two texts would stand for the same bytes.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
      throw AppError::other("invalid last character at offset " + std::to_string(i + 3u - padding));
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace taveno::core
