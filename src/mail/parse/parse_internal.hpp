#pragma once
// Pieces shared by the parsing sources; not for use outside src/mail/parse/.
#include <string>
#include <string_view>

namespace taveno::mail::parse {

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace taveno::mail::parse
