#pragma once
// Plain-text reading of file contents.
#include <string>
#include <string_view>

namespace taveno::docs {

// The text of a plain-text file: a leading UTF-8 byte-order mark is dropped and the rest is
// decoded as UTF-8, each invalid sequence (its longest ill-formed prefix) becoming one U+FFFD.
// No other character set is recognised. Never fails.
std::string decode_text_bytes(std::string_view bytes);

// UTF-16 text (without its byte-order mark) in the given byte order, as UTF-8. An unpaired
// surrogate and a last odd byte each become U+FFFD. Never fails.
std::string decode_utf16_bytes(std::string_view bytes, bool big_endian);

}  // namespace taveno::docs
