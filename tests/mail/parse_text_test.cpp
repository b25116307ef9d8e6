// The pure text rules of message parsing: the two fixed body conversions, the snippet, the
// List-Unsubscribe choice, file-name cleaning and the stored attachment list.
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::mail::parse {
namespace {

// Checks text functions that take strings and return strings, without building a message around
// them. Most tests fill a table of these cases, pass each input to one function and compare the
// result exactly, so blanks and line feeds in the expected text matter; the name tells which row
// failed. The snippet test has its own row type because its function takes two optional bodies.
// The conversions look alike but differ in how they treat references, blanks and line breaks, so a
// change to one must not be copied to another unchecked.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ParseText, TextToHtml) {
  // Only "<" is replaced; ">", "&" and quotes pass through. CR LF gives one <br/>, not two,
  // because the LF makes the break and the CR before it vanishes.
  const Case cases[] = {
      {"plain", "Hello", "<html><body>Hello</body></html>"},
      {"line feeds and carriage returns", "a\r\nb\nc", "<html><body>a<br/>b<br/>c</body></html>"},
      {"only less-than is escaped", "1 < 2 > 0 & \"q\"", "<html><body>1 &lt; 2 > 0 & \"q\"</body></html>"},
      {"markup stays text", "<b>x</b>", "<html><body>&lt;b>x&lt;/b></body></html>"},
      {"invalid bytes repaired", "caf\xE9", "<html><body>caf\xEF\xBF\xBD</body></html>"},
      {"empty", "", "<html><body></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_html(c.input), c.expected) << c.name;
}

TEST(ParseText, HtmlToText) {
  // A break comes only from a bare br or a closing p, which is why "three<p>four" runs together.
  // Style and script go with their content before tags are read, so a "</p>" inside a style sheet
  // adds no break. A no-break space from a reference is kept and not merged with the blank before
  // it. Zero, a surrogate, 1114112 (one past the last code point) and malformed digits each become
  // U+FFFD.
  const Case cases[] = {
      {"markup removed, words kept", "<div><b>Hello</b> <i>world</i></div>", "Hello world"},
      {"white space runs are one blank, none at the start", "  \n\t Hello \r\n   world  ", "Hello world"},
      {"br and closing p break lines", "one<br>two<BR/>three<p>four</p>five", "one\ntwo\nthreefour\nfive"},
      {"a tag with attributes does not break", "a<br class=\"x\">b<p style=\"\">c", "abc"},
      {"head and comments dropped",
       "<html><head><title>T</title><style>p{}</style></head><body>A<!-- hidden -->B</body>", "AB"},
      {"unfinished comment drops the rest", "A<!-- never closed", "A"},
      {"style and script in the body leave nothing",
       "<body><style type=\"text/css\">@import url(https://x.test/a.css); p{color:blue}</style>"
       "<p>Hello</p><SCRIPT>if (a<b) alert(1)</script >world</body>",
       "Hello\nworld"},
      {"markup inside a style sheet stays out", "<style>p::after{content:'</p>'}</style>A", "A"},
      {"a script that never ends drops the rest", "A<script>alert(1)<p>B</p>", "A"},
      {"named references from the HTML5 table", "&amp; &lt;&gt; &eacute; &NotEqualTilde; &nbsp;x",
       "& <> \xC3\xA9 \xE2\x89\x82\xCC\xB8 \xC2\xA0x"},
      {"numeric references", "&#65;&#x42;&#X43;&#0;&#xD800;&#1114112;&#12ab;",
       "ABC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown or unfinished references stay", "&bogus; &amp &;", "&bogus; &amp &;"},
      {"a less-than that opens no tag is text", "1 < 2", "1 < 2"},
      {"an unfinished tag drops the rest", "text <a href=", "text"},
      {"invalid bytes repaired", "<p>caf\xE9</p>", "caf\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.input), c.expected) << c.name;
}

TEST(ParseText, StripHtmlTagsRemovesMarkupOnly) {
  // Unlike html_to_text, this decodes no references and leaves white space alone: "a > b" keeps
  // both blanks, and "x <y" keeps the one at its end.
  const Case cases[] = {
      {"references stay", "<b>a</b> &amp; b", "a &amp; b"},
      {"a stray greater-than goes, blanks stay", "a > b", "a  b"},
      {"an unclosed tag drops the rest", "x <y", "x "},
      {"line feeds between tags stay", "<p>\n</p>", "\n"},
      {"a tag split over lines", "A<a\nhref=x>B", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.input), c.expected) << c.name;
}

TEST(ParseText, Snippet) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "a ";
  std::string hundred_words;
  for (int i = 0; i < 100; ++i) hundred_words += i == 0 ? "a" : " a";

  struct SnippetCase {
    const char* name;
    std::optional<std::string> text, html;
    std::string expected;
  };
  // Here br leaves nothing behind, unlike in html_to_text. "&amp;" has to be decoded last: done
  // first, "&amp;lt;" would become "&lt;" and then "<". The zero-width references vanish, and the
  // no-break space merges with the blank beside it.
  const SnippetCase cases[] = {
      {"text wins when not blank", "  Hello   there \n", "<p>ignored</p>", "Hello there"},
      {"blank text falls to the HTML passes", " \n ",
       "<style>p { color: red }</STYLE><p>Hi &amp; welcome</p><script>x()</script>", "Hi & welcome"},
      {"no bodies", std::nullopt, std::nullopt, ""},
      {"blank HTML", std::nullopt, "   ", ""},
      {"style without close removes the rest", std::nullopt, "Before<style>a{}<p>After</p>", "Before"},
      {"tags leave nothing in their place", std::nullopt, "<b>Hel</b>lo<br>world", "Helloworld"},
      {"stray greater-than removed", std::nullopt, "a > b", "a b"},
      {"entity order keeps an encoded entity", std::nullopt,
       "x &amp;lt; y &nbsp;&zwnj;z&#8203; &quot;&#39;&apos;", "x &lt; y z \"''"},
      {"1000 one-letter words cut to 100", thousand, std::nullopt, hundred_words},
  };
  for (const auto& c : cases) EXPECT_EQ(body_html_to_text(c.text, c.html), c.expected) << c.name;
  // 100 letters and 99 blanks make 199 characters, so this case is cut by the limit of 100 words
  // and not by the one of 200 characters.
  EXPECT_EQ(core::count_chars(hundred_words), 199u);

  // A long word of two-byte characters is cut at 200 characters, never inside one.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  // The input has 302 characters. "x", the blank and 198 accents make 200 characters but 398
  // bytes, so a limit counted in bytes would fail the last check.
  const std::string snippet = body_html_to_text("x " + accents, std::nullopt);
  EXPECT_TRUE(core::is_valid_utf8(snippet));
  EXPECT_EQ(core::count_chars(snippet), 200u);
}

TEST(ParseText, UnsubscribeChoice) {
  // A mailto entry wins wherever it stands; otherwise the first http or https entry is taken.
  // Blanks inside the brackets are trimmed. One invalid byte in any entry empties the result, even
  // when the mailto entry itself is well formed.
  const Case cases[] = {
      {"mailto beats an earlier web entry", "<https://ex.com/u>, <mailto:u@ex.com?subject=stop>",
       "mailto:u@ex.com?subject=stop"},
      {"first web candidate", "<http://a.example/u>, <https://b.example/u>", "http://a.example/u"},
      {"only angle brackets", "<>", ""},
      {"capital scheme kept as written", "<MAILTO:List@Ex.com>", "MAILTO:List@Ex.com"},
      {"folded value with blanks", "\r\n <https://ex.com/u> ,\r\n\t< mailto:x@ex.com >", "mailto:x@ex.com"},
      {"other schemes ignored", "<ftp://ex.com>, <tel:123>", ""},
      {"empty", "", ""},
      {"invalid UTF-8 gives nothing", "<mailto:x@ex.com>, <https://ex.com/\xFF>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_unsubscribe(c.input), c.expected) << c.name;
}

TEST(ParseText, CleanAttachmentFilename) {
  // Each unsafe character becomes one underscore, so CR LF gives two, while U+0085 gives one
  // although it takes two bytes. Blanks and dots are trimmed from both ends, and a name with
  // nothing left becomes "attachment". The DEL literal is split because "\x7Fb" would be read as
  // one longer hex escape.
  const Case cases[] = {
      {"unsafe characters", "re: offer/final*.pdf", "re_ offer_final_.pdf"},
      {"all nine", "a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"line break and tab", "two\r\nlines\t.txt", "two__lines_.txt"},
      {"C1 controls and DEL",
       "a\x7F"
       "b\xC2\x85"
       "c.txt",
       "a_b_c.txt"},
      {"two dots", "..", "attachment"},
      {"blanks only", "   ", "attachment"},
      {"dot at each end", ".hidden.", "hidden"},
      {"blanks then dots", "  ..report.pdf.. ", "report.pdf"},
      {"non-ASCII kept", "r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"invalid bytes repaired", "caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
      {"empty", "", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_attachment_filename(c.input), c.expected) << c.name;
  const std::string long_name = std::string(300, 'n') + ".pdf";
  EXPECT_EQ(clean_attachment_filename(long_name), long_name) << "no length limit";
}

TEST(ParseText, SerializeAttachmentMeta) {
  EXPECT_EQ(serialize_attachment_meta({}), "[]");
  // The second size is 2^64 - 1. It must be written as an integer, since a double would round it
  // to 18446744073709551616. Keys keep this order and no blanks are added.
  EXPECT_EQ(serialize_attachment_meta({{"offer.pdf", "application/pdf", 48213},
                                       {"say \"hi\".txt", "text/plain", 18446744073709551615ull}}),
            R"([{"filename":"offer.pdf","mime":"application/pdf","size":48213},)"
            R"({"filename":"say \"hi\".txt","mime":"text/plain","size":18446744073709551615}])");
}

}  // namespace
}  // namespace taveno::mail::parse
