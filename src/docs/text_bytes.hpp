#pragma once
// Plain-text reading of file contents.
#include <string>
#include <string_view>

namespace taveno::docs {

// The text of a plain-text file: a leading UTF-8 byte-order mark is dropped and the rest is
// decoded as UTF-8, each invalid sequence (its longest ill-formed prefix) becoming one U+FFFD.
// No other character set is recognised. Never fails.
std::string decode_text_bytes(std::string_view bytes);

}  // namespace taveno::docs
