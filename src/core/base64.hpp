#pragma once
// Base64 of the standard alphabet with "=" fill (RFC 4648), the one form mail, sign-in lines and
// the page's attachment data all use.
#include <optional>
#include <string>
#include <string_view>

namespace taveno::core {

// The Base64 text of `bytes`, filled with "=" to whole groups, without line breaks.
std::string base64_encode(std::string_view bytes);

// The bytes of a Base64 text as mail headers carry it: read up to the first "=", a last
// incomplete byte dropped; nothing when a character outside the alphabet comes before it.
std::optional<std::string> base64_decode(std::string_view text);

// The bytes of exactly one Base64 text: whole groups of four, "=" only to fill the last group,
// and no stray bits under the fill, so that every byte string has one text. Throws AppError
// Other with the reason ("invalid length 5", "invalid character at offset 3", "invalid last
// character at offset 2") otherwise.
std::string base64_decode_exact(std::string_view text);

}  // namespace taveno::core
