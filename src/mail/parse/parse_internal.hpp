#pragma once
// Pieces shared by the parsing sources; not for use outside src/mail/parse/.
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace taveno::mail::parse {

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
inline std::string repair_utf8(std::string_view text) {
  return core::replace_invalid_utf8(text);
}

}  // namespace taveno::mail::parse
