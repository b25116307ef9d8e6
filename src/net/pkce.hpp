#pragma once
// Proof Key for Code Exchange (S256) and the random values of one browser sign-in.
#include <optional>
#include <string>
#include <string_view>

namespace taveno::net {

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();
// Two such UUIDs one after the other: 64 lower-case hexadecimal digits.
std::string make_code_verifier();
// SHA-256 of the verifier's bytes in URL-safe base64 without padding (43 characters).
std::string code_challenge(std::string_view verifier);
// URL-safe base64 (RFC 4648 "-" and "_") without "=" padding.
std::string base64url_encode(std::string_view bytes);
// Its reverse; none for "=" padding, any character outside that alphabet, or a length no
// encoding gives.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace taveno::net
