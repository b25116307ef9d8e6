// Charset conversion through iconv: the exact form headers use and the replacing form of bodies.
#include "core/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taveno::core {
namespace {

struct Converter {
  explicit Converter(const char* from) : cd(iconv_open("UTF-8", from)) {}
  ~Converter() { iconv_close(cd); }
  iconv_t cd;
};

TEST(Charset, Latin1MapsEveryByte) {
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF\x80"
                           "a"),
            "caf\xC3\xA9 \xC3\xBF\xC2\x80"
            "a");
  EXPECT_EQ(latin1_to_utf8(""), "");
}

TEST(Charset, ExactConversionIsAllOrNothing) {
  Converter koi("KOI8-R"), sjis("SHIFT_JIS"), utf16("UTF-16LE");
  EXPECT_EQ(iconv_exact(koi.cd, "\xF0\xD2\xC9\xD7\xC5\xD4"),
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  EXPECT_EQ(iconv_exact(sjis.cd, "\x93\xFA\x96\x7B"), "\xE6\x97\xA5\xE6\x9C\xAC");  // 日本
  EXPECT_EQ(iconv_exact(sjis.cd, "\x93"), std::nullopt);                            // ends inside a character
  EXPECT_EQ(iconv_exact(utf16.cd, std::string("a\0\x00\xD8", 4)),
            std::nullopt);  // a lone surrogate at the end
  // A text longer than one output buffer comes through whole.
  const std::string long_text(5000, 'x');
  EXPECT_EQ(iconv_exact(koi.cd, long_text), long_text);
}

TEST(Charset, ReplacingConversionGoesOnPastBadBytes) {
  Converter sjis("SHIFT_JIS"), jis("ISO-2022-JP");
  EXPECT_EQ(iconv_replacing(sjis.cd,
                            "a\x80"
                            "b\x93\xFA"),
            "a\xEF\xBF\xBD"
            "b\xE6\x97\xA5");
  EXPECT_EQ(iconv_replacing(sjis.cd, "ok\x93"), "ok\xEF\xBF\xBD");
  // The escape sequences of a stateful charset switch in and out; the end flushes the state.
  EXPECT_EQ(iconv_replacing(jis.cd, "\x1B$BF|K\\\x1B(B!"), "\xE6\x97\xA5\xE6\x9C\xAC!");
  const std::string long_text(10000, 'y');
  EXPECT_EQ(iconv_replacing(sjis.cd, long_text), long_text);
}

}  // namespace
}  // namespace taveno::core
