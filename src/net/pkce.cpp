/*
 * Makes the values of a PKCE sign-in from OpenSSL's random source and SHA-256. make_code_verifier
 * joins two random_uuid_hex results; code_challenge hashes a verifier and passes the raw digest,
 * not its hex form, to base64url_encode. base64url_decode answers malformed text with none, while
 * a failed random or hash call throws.
 */
#include "net/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "core/app_error.hpp"
#include "core/base64.hpp"

namespace taveno::net {

std::string random_uuid_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw core::AppError::other("the system could not give random bytes");
  // The two masks fix six bits and leave 122 random: digit 13 of the text is 4, digit 17 one of 8,
  // 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string make_code_verifier() {
  return random_uuid_hex() + random_uuid_hex();
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = core::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character left over after the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!plain)
      return std::nullopt;
  }
  // The outer remainder turns 4 into 0: 42 characters need 2 pads, 43 need 1, 44 none.
  const std::size_t pad = (4 - standard.size() % 4) % 4;
  standard.append(pad, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // For 43 characters, n is 33 and pad 1, which leaves 32 bytes.
  out.resize(static_cast<std::size_t>(n) - pad);  // the block decoder counts the padding as zero bytes
  return out;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw core::AppError::other("SHA-256 is not available");
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace taveno::net
