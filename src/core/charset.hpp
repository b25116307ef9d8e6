#pragma once
// Text of other charsets as UTF-8, through the system's iconv. Mail names its charsets; the
// desk keeps every text as UTF-8.
#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

namespace taveno::core {

// Latin-1 bytes as UTF-8; every byte string is Latin-1.
std::string latin1_to_utf8(std::string_view bytes);

// `bytes` through `cd`, an open converter to UTF-8: nothing when a byte does not convert or the
// bytes end inside a character.
std::optional<std::string> iconv_exact(iconv_t cd, std::string_view bytes);

// `bytes` through `cd`, an open converter to UTF-8, whatever they hold: a byte that does not
// convert becomes U+FFFD and the rest goes on; bytes that end inside a character end with one
// U+FFFD. The converter's shift state is flushed at the end.
std::string iconv_replacing(iconv_t cd, std::string_view bytes);

}  // namespace taveno::core
