#pragma once
// Standard Base64 (with padding, no line breaks), as SMTP sign-in, HTTP Basic credentials and
// MIME parts write it.
#include <string>
#include <string_view>

namespace taveno::net {

std::string base64_encode(std::string_view bytes);

}  // namespace taveno::net
