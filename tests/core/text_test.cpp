#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taveno::core {
namespace {

TEST(Utf8, ValidationRejectsMalformedForms) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},     // été
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE2\x82", false},             // cut off
      {"\x80", false},                 // lone continuation
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, InvalidBytesCountAsOneCharacterEach) {
  const std::string text = "a\xE2\x82\xACz\xFF\xE2\x82";  // a € z, then 0xFF and a cut-off sequence
  EXPECT_EQ(count_chars(text), 6u);
  EXPECT_EQ(decode_utf8(text), (std::u32string{U'a', U'\u20AC', U'z', 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(replace_invalid_utf8(text), "a\xE2\x82\xACz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(replace_invalid_utf8("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

TEST(Utf8, CutNeverSplitsASequence) {
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x";  // é € 😀 x
  EXPECT_EQ(cut_chars(text, 0), "");
  EXPECT_EQ(cut_chars(text, 1), "\xC3\xA9");
  EXPECT_EQ(cut_chars(text, 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_chars(text, 99), text);
  EXPECT_EQ(cut_chars("\xFF\xFE"
                      "ab",
                      3),
            "\xFF\xFE"
            "a");
}

TEST(Utf8, AppendWritesEveryLengthAndReplacesNonScalars) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // Bytes of other letters stay as they are: "É" and "é" differ, and a UTF-8 byte never folds.
  EXPECT_EQ(ascii_lower("INBOX Ünd \xC3\x89"), "inbox Ünd \xC3\x89");
  EXPECT_EQ(ascii_upper("inbox ünd [gmail]/@z{"), "INBOX üND [GMAIL]/@Z{");
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Archive", "ARCHIVE", true},    {"", "", true},      {"Sent", "Sent ", false},
      {"\xC3\x89", "\xC3\xA9", false}, {"@[", "`{", false}, {"a1-Z", "A1-z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(WhiteSpace, SplitJoinTrimUseTheUnicodeProperty) {
  // NBSP (U+00A0), ideographic space (U+3000), line separator (U+2028) are white space;
  // the zero-width space (U+200B) is not.
  const std::string text =
      " \t a\xC2\xA0"
      "b\xE3\x80\x80\xE3\x80\x80"
      "c\xE2\x80\xA8\n d\xE2\x80\x8B"
      "e  ";
  const auto pieces = split_white_space(text);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_EQ(pieces[3],
            "d\xE2\x80\x8B"
            "e");
  EXPECT_EQ(collapse_white_space(text),
            "a b c d\xE2\x80\x8B"
            "e");
  EXPECT_EQ(trim_white_space("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space_start("  x "), "x ");
  EXPECT_EQ(trim_white_space_end("  x \xFF "), "  x \xFF");
  EXPECT_TRUE(split_white_space(" \n\t").empty());
  // At most so many pieces: the rest is not looked at.
  EXPECT_EQ(split_white_space(text, 2), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_white_space(" a b ", 2), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_white_space("a b", 0), std::vector<std::string_view>{});
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
}

// Full Unicode case mapping in the root locale, whatever the user's locale.
TEST(TextCase, FullMappingsInTheRootLocale) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"Straße", "straße", "STRASSE"}, {"ßig", "ßig", "SSIG"}, {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"Ἀθῆναι", "ἀθῆναι", "ἈΘΗ͂ΝΑΙ"},  {"ﬁle", "ﬁle", "FILE"}, {"", "", ""},
      {"a\xff", "a\uFFFD", "A\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
  }
}

TEST(EscapeForLog, ControlCharactersCannotStartALineOfTheirOwn) {
  EXPECT_EQ(escape_for_log("a@b.test\r\n1700000000 forged line\tx\x01\x7f"),
            "a@b.test\\r\\n1700000000 forged line\\tx\\x01\\x7f");
  EXPECT_EQ(escape_for_log("Ünïcode stays — as it is"), "Ünïcode stays — as it is");
}

}  // namespace
}  // namespace taveno::core
