#pragma once
// Plain-text reading of file contents and the small text checks the document readers share.
#include <string>
#include <string_view>

namespace taveno::docs {

// The text of a plain-text file: a leading UTF-8 byte-order mark is dropped and the rest is
// decoded as UTF-8, each invalid sequence (its longest ill-formed prefix) becoming one U+FFFD.
// No other character set is recognised. Never fails.
std::string decode_text_bytes(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 as a whole (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` without Unicode white space at either end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace taveno::docs
