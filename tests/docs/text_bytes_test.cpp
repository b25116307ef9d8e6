#include "docs/text_bytes.hpp"

#include <gtest/gtest.h>

using taveno::docs::decode_text_bytes;

TEST(DecodeTextBytes, ByteOrderMarkAndReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // only one mark is dropped
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\r\n\n", "a\r\n\n"},  // kept exactly, no trimming
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte is ill-formed
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is refused
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      // UTF-16 gets no special care.
      {std::string("\xFF\xFE"
                   "a\0",
                   4),
       std::string("\xEF\xBF\xBD\xEF\xBF\xBD"
                   "a\0",
                   8)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_bytes(c.in), c.out) << c.in;
}
