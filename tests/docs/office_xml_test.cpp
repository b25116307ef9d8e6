/*
 * Tests the readers that turn Office XML into text: collect_xml_text gives one string per item
 * element, xlsx_sheet_text gives one line per row, and docx_text goes from archive bytes to joined
 * paragraphs. The list collected from si elements serves as the lookup table for sheet cells, so
 * an item's position matters as much as its text. Faulty XML is expected to yield what was read
 * before the fault, whereas a missing document body or a broken archive throws.
 */
#include "docs/office_xml.hpp"

#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "docs/zip_builder.hpp"

using taveno::docs::collect_xml_text;
using taveno::docs::docx_text;
using taveno::docs::xlsx_sheet_text;
using taveno::testkit::document_xml;
using taveno::testkit::sheet_xml;
using taveno::testkit::ZipBuilder;
using Texts = std::vector<std::string>;

// Text counts only inside t elements, and the runs of an item are joined: "Hel" and "lo" give
// "Hello" while the x between them is skipped. When input ends early, an item still open is kept
// if it has text, so the cut document gives both "a" and "b".
TEST(CollectXmlText, ItemsInDocumentOrder) {
  // `cut`: the walk stopped before the document element was complete.
  struct Case {
    const char* what;
    std::string xml;
    Texts items;
    bool cut;
  } cases[] = {
      {"runs join, other text ignored",
       "<x><p><r><t>Hel</t></r>x<t>lo</t></p><p><t>2</t></p></x>",
       {"Hello", "2"},
       false},
      {"empty items keep positions",
       "<sst><si><t>a</t></si><si></si><si><t>c</t></si></sst>",
       {"a", "", "c"},
       false},
      {"empty-element item is an empty item",
       "<sst><si><t>a</t></si><si/><si><t>c</t></si></sst>",
       {"a", "", "c"},
       false},
      {"prefixes ignored, references resolved",
       "<w:d xmlns:w=\"u\"><w:p><w:t>R&amp;D &#x263A;&lt;</w:t></w:p></w:d>",
       {"R&D \xE2\x98\xBA<"},
       false},
      {"text after the last item is an item", "<x><p><t>a</t></p><t>tail</t></x>", {"a", "tail"}, false},
      {"fault keeps what was closed and the open item",
       "<x><p><t>a</t></p><p><t>b</t></q></x>",
       {"a", "b"},
       true},
      {"cut document", "<x><p><t>a</t></p><p><t>b", {"a", "b"}, true},
      {"cut inside the last end tag", "<x><p><t>a</t></p></", {"a"}, true},
      {"junk after a complete document loses nothing", "<x><p><t>a</t></p></x><y>", {"a"}, false},
      {"self-closing run and break add nothing", "<x><p><t>a</t><br/><t/><t>b</t></p></x>", {"ab"}, false},
      {"CDATA and comments ignored", "<x><p><t><![CDATA[c]]><!-- n -->d</t></p></x>", {"d"}, false},
      {"not XML at all", "name,email", {}, true},
      {"an empty part", "", {}, true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool cut = !c.cut;
    // The item element is picked from the start of the input: a shared strings case has to begin
    // with <sst, without an XML declaration, or it would be searched for p elements.
    EXPECT_EQ(collect_xml_text(c.xml, c.xml.starts_with("<sst") ? "si" : "p", &cut), c.items) << c.what;
    EXPECT_EQ(cut, c.cut) << c.what;
  }
}

TEST(CollectXmlText, HostileDocumentsFinishWithoutExpanding) {
  // Ten levels of entities, each naming the previous one ten times, would make l9 a billion copies
  // of "ha".
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><x><p><t>a</t></p><p><t>&l9;</t></p></x>";
  const Texts got = collect_xml_text(laughs, "p");
  // Guards the access to got[0] below.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "a");
  for (const auto& item : got) EXPECT_EQ(item.find("ha"), std::string::npos);

  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
      "<x><p><t>[&e;]</t></p></x>";
  // Two outcomes are accepted: reading stops at the reference, leaving "[", or the reference adds
  // nothing, leaving "[]". File content between the brackets would match neither.
  for (const auto& item : collect_xml_text(external, "p")) EXPECT_TRUE(item == "[" || item == "[]") << item;

  // Nesting this deep would exhaust the stack of a reader that recursed once per element. No
  // element holds text, so the unclosed items add nothing to the result.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<p>";
  EXPECT_TRUE(collect_xml_text(deep, "p").empty());
}

TEST(XlsxSheetText, Rows) {
  // Cells refer to these by zero-based position. Entry 2 is empty and entry 3 contains a comma,
  // for the blank row and separator cases.
  const Texts shared = {"Ann", "ann@x.org", "", "Bob, Jr."};
  struct Case {
    const char* what;
    std::string rows;
    // One string per row that is kept. Cells are joined with a comma and a blank, so commas inside
    // a cell turn into blanks: "Bob, Jr." becomes "Bob  Jr." with two blanks, one of them its own.
    Texts lines;
  } cases[] = {
      {"shared, inline and plain cells",
       "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v> +1 </v></c><c><v>42</v></c>"
       "<c t=\"inlineStr\"><is><t>in</t></is></c><c t=\"str\"><f>A1</f><v>calc</v></c></row>",
       {"Ann, ann@x.org, 42, in, calc"}},
      {"commas and line breaks become blanks, cells trimmed",
       "<row><c t=\"s\"><v>3</v></c><c><v>1,5</v></c><c t=\"inlineStr\"><is><t> two\nlines "
       "</t></is></c></row>",
       {"Bob  Jr., 1 5, two lines"}},
      {"blank rows dropped, empty cells kept at the edges",
       "<row><c><v> </v></c><c t=\"s\"><v>2</v></c></row><row></row>"
       "<row><c/><c></c><c></c><c><v>x</v></c></row><row><c><v>x</v></c><c></c><c></c></row>",
       {", , x", "x, , "}},
      {"self-closing cells add no cell", "<row><c r=\"A1\"/><c r=\"B1\"><v>b</v></c></row>", {"b"}},
      {"bad shared indexes give empty cells",
       "<row><c t=\"s\"><v>7</v></c><c t=\"s\"><v>x</v></c><c t=\"s\"><v>-1</v></c><c><v>k</v></c></row>",
       {", , , k"}},
      {"formula and phonetic text of plain cells ignored",
       "<row><c><f>SUM(A1)</f><v>3</v></c><c t=\"s\"><rPh><t>ph</t></rPh><v>0</v></c></row>",
       {"3, Ann"}},
      {"a fault keeps the finished rows",
       "<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c><v>3</v></c></row><row><c><v>4</v></x>",
       {"1", "2", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx_sheet_text(sheet_xml(c.rows), shared), c.lines) << c.what;
}

TEST(XlsxSheetText, SharedStringsWithEmptyElementItemStayAligned) {
  // If the self-closing si took no position, "c" would move to index 1 and the row would read "a,
  // c, " instead of "a, , c".
  const Texts shared = collect_xml_text("<sst><si><t>a</t></si><si/><si><t>c</t></si></sst>", "si");
  EXPECT_EQ(xlsx_sheet_text(sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c>"
                                      "<c t=\"s\"><v>2</v></c></row>"),
                            shared),
            Texts{"a, , c"});
}

// Trimming applies to the paragraph, not to its runs. Trimming each run would lose the blank one
// and give "HelloWorld".
TEST(DocxText, Paragraphs) {
  struct Case {
    const char* what;
    std::string body;
    std::string text;
  } cases[] = {
      {"entity in a run", "<w:p><w:r><w:t>R&amp;D</w:t></w:r></w:p>", "R&D"},
      {"blank run between words",
       "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> "
       "</w:t></w:r><w:r><w:t>World</w:t></w:r>"
       "</w:p>",
       "Hello World"},
      {"only empty paragraphs", "<w:p/><w:p><w:r><w:t>  </w:t></w:r></w:p><w:p></w:p>", ""},
      {"trimmed and joined", "<w:p><w:t> one </w:t></w:p><w:p/><w:p><w:t>two</w:t></w:p>", "one\ntwo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docx_text(ZipBuilder().add("word/document.xml", document_xml(c.body)).bytes()), c.text)
        << c.what;
  }
}

TEST(DocxText, Failures) {
  const auto text_of = [](const std::string& bytes) {
    try {
      docx_text(bytes);
      // Returned as ordinary text, so a call that doesn't throw shows up as a mismatch in the
      // comparisons below.
      return std::string("(no failure)");
    } catch (const taveno::core::AppError& e) {
      return e.text();
    }
  };
  // This archive opens normally and only lacks the body part, so its message differs from the one
  // for bytes that are not a zip.
  EXPECT_EQ(text_of(ZipBuilder().add("word/styles.xml", "<x/>").bytes()),
            "That .docx has no document body \xE2\x80\x94 it may be corrupt.");
  EXPECT_EQ(
      text_of("not a zip"),
      "That file isn't readable as a Word or Excel document \xE2\x80\x94 it may be corrupt, or renamed from "
      "another format.");
}
