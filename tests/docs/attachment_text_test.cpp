/*
 * Pins down how attachment bytes become plain text: a name and a declared type choose a reader,
 * and the reader's result comes back as an optional string. An empty optional means there is
 * nothing to show, while an empty string means a readable kind with no text in it. The helpers
 * build workbook parts as XML strings, which the tests zip in memory and pass through
 * attachment_text, so archive, relationship and sheet handling are exercised together. Two
 * lower-level functions, html_to_text and find_from, are also checked directly.
 */
#include "docs/attachment_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "docs/pdf_builder.hpp"
#include "docs/zip_builder.hpp"

using taveno::docs::attachment_text;
using taveno::docs::find_from;
using taveno::docs::html_to_text;
using taveno::docs::text_file_extension;
using taveno::docs::workbook_text;
using taveno::testkit::document_xml;
using taveno::testkit::make_pdf;
using taveno::testkit::shared_strings_xml;
using taveno::testkit::sheet_xml;
using taveno::testkit::ZipBuilder;

namespace {

// Shared by workbook_xml and by tests that bind the same namespace to another prefix. Both must
// use the identical URI, since the relationship attribute is recognised by namespace and not by
// the letter r.
const char* kRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Binds the r prefix on the root element, so a sheet fragment can use r:id without declaring it.
// The fragment goes in unescaped and must already be valid XML.
std::string workbook_xml(std::string_view sheets) {
  return std::string(
             "<?xml version=\"1.0\"?><workbook "
             "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"") +
         kRelsNs + "\"><sheets>" + std::string(sheets) + "</sheets></workbook>";
}
std::string rels_xml(std::string_view relationships) {
  return "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         std::string(relationships) + "</Relationships>";
}
// The inline string keeps the text inside the sheet, so the archive needs no shared strings part.
// The text is not escaped here; a caller passing & or < has to write it as a reference.
std::string one_cell_sheet(std::string_view text) {
  return sheet_xml("<row><c t=\"inlineStr\"><is><t>" + std::string(text) + "</t></is></c></row>");
}
// The count is of pieces, not bytes: the two-byte \xC3\xA9 repeated 3 times is 6 bytes but 3
// characters, which the sheet budget test relies on.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

// Rows are chosen so that name and type disagree, which makes the order of the checks visible. For
// example notes.txt declared as application/pdf gives "" and not "hello", because the PDF check
// matches the type before the txt extension is considered.
TEST(AttachmentText, KindComesFromExtensionThenTypeInTableOrder) {
  const std::string html = "<p>Hi &amp; bye</p>";
  const std::string not_zip = "plain words";
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    // std::nullopt and "" are different results here: an Office file that can't be opened gives no
    // value, a PDF that can't be read gives an empty string.
    std::optional<std::string> expected;
  } cases[] = {
      // PDF first: the extension or the type alone decides, and a failed extraction is "".
      {"Report.PDF", "application/octet-stream", "junk", ""},
      {"notes.txt", "application/pdf", "hello", ""},
      // Office before text, so a workbook declared as text is never shown as its bytes.
      {"data.xlsx", "text/plain", not_zip, std::nullopt},
      {"letter.docx", "text/plain", not_zip, std::nullopt},
      {"x.bin", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", not_zip,
       std::nullopt},
      {"page.HTM", "application/octet-stream", html, "Hi & bye"},
      {"mail.bin", "Text/HTML", html, "Hi & bye"},
      // "text/html" with parameters is no longer HTML, but still text.
      {"mail.bin", "text/html; charset=utf-8", html, html},
      {"x.bin", "application/json; charset=utf-8", "{}", std::nullopt},
      {"x.json", "application/json; charset=utf-8", "{}", "{}"},
      {"x.bin", "application/json", "{}", "{}"},
      {"dir.v2/noext", "TEXT/plain; charset=x", "abc", "abc"},
      {"invite.ics", "application/octet-stream", "BEGIN:VCALENDAR", "BEGIN:VCALENDAR"},
      {"fwd.EML", "message/rfc822", "Subject: x", "Subject: x"},
      {"a.txt", "", "\xEF\xBB\xBF\n\nfirst \xFF\n\n", "\n\nfirst \xEF\xBF\xBD\n\n"},
      {".csv", "application/octet-stream", "a,b", std::nullopt},
      {"..", "application/octet-stream", "a,b", std::nullopt},
      {"photo.jpg", "image/jpeg", "\xFF\xD8\xFF", std::nullopt},
      {"old.doc", "application/msword", "x", std::nullopt},
      {"archive.zip", "application/zip", "PK", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attachment_text(c.name, c.mime, c.bytes), c.expected) << c.name << " " << c.mime;
}

TEST(AttachmentText, ExtensionOfTheLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.TXT", "txt"},
      {"dir\\f.PDF", "pdf"},
      {"a.b/.profile", ""},
      {"name.", ""},
      {"..", ""},
      {"a.tar.gz", "gz"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"a/b.c\\d.XLSM", "xlsm"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(text_file_extension(name), ext) << name;
}

TEST(AttachmentText, PdfPagesAreExtractedInOrder) {
  const std::string pdf = make_pdf({"Hello PDF", "Second page"});
  const auto text = attachment_text("scan", "application/pdf", pdf);
  // Has to be an ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(text);
  const auto hello = text->find("Hello PDF");
  const auto second = text->find("Second page");
  ASSERT_NE(hello, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  // Only the order of the two pages is compared, so the test doesn't depend on what the extractor
  // puts between them.
  EXPECT_LT(hello, second);
  EXPECT_EQ(*text, taveno::core::trim_white_space(*text)) << "trimmed at both ends";
  // A cut file is a readable kind with nothing in it, never an absence.
  EXPECT_EQ(attachment_text("cut.pdf", "", pdf.substr(0, 40)), "");
}

TEST(AttachmentText, WordDocuments) {
  const auto docx = [](std::string_view body) {
    return ZipBuilder().add("word/document.xml", document_xml(body)).bytes();
  };
  // Each paragraph is trimmed and an empty one adds no line: " R&amp;D " becomes "R&D", the
  // self-closing w:p vanishes, and "next" follows after a single line break.
  EXPECT_EQ(attachment_text("a.docx", "",
                            docx("<w:p><w:r><w:t> R&amp;D </w:t></w:r></w:p><w:p/>"
                                 "<w:p><w:r><w:t>next</w:t></w:r></w:p>")),
            "R&D\nnext");
  // All paragraphs empty is an empty document, not a failure.
  EXPECT_EQ(attachment_text("a.docx", "", docx("<w:p></w:p><w:p><w:r><w:t>  </w:t></w:r></w:p>")), "");
  // docx_text throws for an archive without word/document.xml; attachment_text turns that failure
  // into an empty optional.
  EXPECT_EQ(attachment_text("a.docx", "", ZipBuilder().add("other.xml", "<x/>").bytes()), std::nullopt);
  // A body cut mid-paragraph still gives what was read: a reader of mail is better served by
  // most of a letter than by none of it.
  std::string cut = document_xml("<w:p><w:t>first</w:t></w:p><w:p><w:t>second half");
  // Drops the closing body tag and what follows it, so the input ends while the second w:p and its
  // w:t are still open. The text of that open paragraph must still come out.
  cut.resize(cut.find("</w:body>"));
  EXPECT_EQ(attachment_text("a.docx", "", ZipBuilder().add("word/document.xml", cut).bytes()),
            "first\nsecond half");
}

TEST(AttachmentText, WorkbookSheetsFollowTheWorkbookAndItsRelationships) {
  // The targets cover three spellings of a path: relative to the xl folder, the same with a
  // leading ./, and absolute from the archive root. rId1 appears twice, and rId4 has no Target, so
  // it maps to nothing.
  const std::string rels = rels_xml(
      "<Relationship Id=\"rId1\" Target=\"worksheets/sheet9.xml\"/>"
      "<Relationship Id=\"rId1\" Target=\"./worksheets/sheet1.xml\"/>"  // the later one counts
      "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"rId3\" Target=\"worksheets/missing.xml\"/>"
      "<Relationship Id=\"rId4\"/>");
  // Sheets in workbook order, whatever the prefix of their relationship attribute; one without a
  // known relationship is left out.
  const std::string workbook = workbook_xml(
      "<sheet name=\"Totals &amp; more\" sheetId=\"2\" r:id=\"rId2\"/>"
      "<sheet name=\"People\" sheetId=\"1\" x:id=\"rId1\" xmlns:x=\"" +
      std::string(kRelsNs) +
      "\"/>"
      "<sheet name=\"Gone\" r:id=\"rId3\"/>"
      "<sheet name=\"Unmapped\" r:id=\"rId4\"/>"
      "<sheet name=\"NoId\"/>");
  // Sheet1 looks up shared strings 0 and 1 for "Ann, Bo"; its second row asks for index 7 of a
  // two-entry list, which leaves an empty cell and gives ", 3". The only row of sheet2 is blank,
  // so that sheet counts as empty. The text of sheet9 would appear if the first rId1 had won.
  const std::string bytes =
      ZipBuilder()
          .add("xl/workbook.xml", workbook)
          .add("xl/_rels/workbook.xml.rels", rels)
          .add("xl/sharedStrings.xml", shared_strings_xml("<si><t>Ann</t></si><si><t>Bo</t></si>"))
          .add("xl/worksheets/sheet1.xml",
               sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"
                         "<row><c t=\"s\"><v>7</v></c><c><v>3</v></c></row>"))
          .add("xl/worksheets/sheet2.xml", sheet_xml("<row><c></c></row>"))
          .add("xl/worksheets/sheet9.xml", one_cell_sheet("never read"))
          .bytes();
  // A sheet whose relationship points to a missing entry keeps its heading and gets a note,
  // whereas Unmapped and NoId, which lead to no target, leave no trace.
  EXPECT_EQ(attachment_text("book.xlsm", "", bytes),
            "## Totals & more\n[Empty sheet.]\n\n"
            "## People\nAnn, Bo\n, 3\n\n"
            "## Gone\n[This sheet could not be read.]");
}

TEST(AttachmentText, WorkbookWithoutSheetListNamesEntriesInByteOrder) {
  // Sheet2 is added first, so archive order would put "two" on top. Compared as bytes, sheet10
  // sorts before sheet2 because '1' is less than '2', and the headings number the positions in
  // that order, not the digits of the entry names.
  const std::string bytes = ZipBuilder()
                                .add("xl/worksheets/sheet2.xml", one_cell_sheet("two"))
                                .add("xl/worksheets/sheet10.xml", one_cell_sheet("ten"))
                                .add("xl/workbook.xml", workbook_xml(""))  // no relationships part
                                .bytes();
  EXPECT_EQ(attachment_text("b.xlsx", "", bytes), "## Sheet 1\nten\n\n## Sheet 2\ntwo");

  const std::string no_sheets = ZipBuilder().add("xl/workbook.xml", workbook_xml("")).bytes();
  // The same archive is tried at both levels: attachment_text reports no value, while
  // workbook_text throws the sentence checked below.
  EXPECT_EQ(attachment_text("b.xlsx", "", no_sheets), std::nullopt);
  try {
    workbook_text(no_sheets);
    // Without this the test would pass silently when nothing is thrown.
    FAIL() << "a workbook without worksheets must fail";
  } catch (const taveno::core::AppError& e) {
    EXPECT_STREQ(e.what(), "That .xlsx has no worksheets \xE2\x80\x94 it may be corrupt.");
  }
}

TEST(AttachmentText, WorkbookSheetBudgetCountsCharacters) {
  struct Case {
    std::size_t sheets;
    std::size_t chars;
    // Characters kept per sheet. The rows fit 20000 characters shared equally with a floor of
    // 1500: 20000 / 13 is 1538 after rounding down, and 20000 / 20 is only 1000, so 1500 applies.
    std::size_t budget;
  } cases[] = {{1, 25000, 20000}, {13, 2000, 1538}, {20, 1600, 1500}};
  for (const auto& c : cases) {
    ZipBuilder zip;
    // Two-byte characters: a budget counted in bytes would cut at half the characters.
    const std::string cell = repeat("\xC3\xA9", c.chars);
    // Sheets of one workbook get identical content, so it doesn't matter that sheet10 sorts before
    // sheet2.
    for (std::size_t i = 1; i <= c.sheets; ++i)
      zip.add("xl/worksheets/sheet" + std::to_string(i) + ".xml", one_cell_sheet(cell));
    const auto text = attachment_text("b.xlsx", "", zip.bytes());
    ASSERT_TRUE(text);
    const std::string block = "## Sheet 1\n" + repeat("\xC3\xA9", c.budget) + "\n[This sheet was cut at " +
                              std::to_string(c.budget) + " of " + std::to_string(c.chars) + " characters.]";
    // Only the start is compared. With more than one sheet the next heading is included, which
    // shows that the note ends the first block and that a blank line separates the two.
    EXPECT_TRUE(text->starts_with(block + (c.sheets > 1 ? "\n\n## Sheet 2\n" : ""))) << c.sheets << " sheets";
  }
  // A sheet within its budget stays whole, with no note.
  EXPECT_EQ(attachment_text("b.xlsx", "",
                            ZipBuilder().add("xl/worksheets/sheet1.xml", one_cell_sheet("ok")).bytes()),
            "## Sheet 1\nok");
}

TEST(HtmlToText, PlainTextOfPages) {
  // References are resolved once, so &amp;lt; ends as &lt; and not as <. A script or style that is
  // never closed swallows the rest of the input. Closing and opening block tags each break the
  // line, which is why two li elements end up with a blank line between them, but longer runs of
  // breaks shrink to one blank line. Tag names must match in full: p2 is not treated as p.
  const std::pair<const char*, const char*> cases[] = {
      {"<p>Hello<br>World</p>", "Hello\nWorld"},
      {"<SCRIPT type=x>alert('<p>')</SCRIPT>Hi", "Hi"},
      {"a<Style>p{}</STYLE>b<script>x</script>c", "abc"},
      {"keep<style>p { color: red }<p>lost</p>", "keep"},
      {"<script>never closed", ""},
      {"a &amp;lt; b", "a &lt; b"},
      {"&lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b &eacute; &#169;", "<b> \"q\" 's' a b &eacute; &#169;"},
      {"<p>A</p>\n\n\n<p>B</p>", "A\n\nB"},
      {"<li>one</li><li>two</li>", "one\n\ntwo"},
      {"<H1>Title</H1><TABLE><TR><td>x</td><td>y</td></TR></TABLE>", "Title\n\nxy"},
      {"<div/>a<br />b</DIV>", "a\nb"},
      {"<a href=\"x\">link</a> <!-- note --> <b>bold</b>", "link  bold"},
      {"a > b", "a > b"},
      {"<<br>x", "x"},
      {"text<div", "text"},
      {"  padded  \r\n\r\n  line\r\n", "padded\n\nline"},
      {"<p2>no break</p2>x", "no breakx"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(HtmlToText, FindFromGivesAbsoluteOffsets) {
  // The search starts inside the string, but the result counts from its beginning: from offset 1
  // the match lies 2 further on, giving 3. A start beyond the end, as in the last check, gives no
  // value instead of throwing.
  EXPECT_EQ(find_from("abcabc", 1, "abc"), 3u);
  EXPECT_EQ(find_from("abcabc", 0, "abc"), 0u);
  EXPECT_EQ(find_from("abcabc", 4, "abc"), std::nullopt);
  EXPECT_EQ(find_from("abc", 9, "a"), std::nullopt);
}

TEST(AttachmentText, HostileWorkbookPartsFinishWithoutExpanding) {
  // Each entity refers ten times to the one before, so l9 would expand to 10^9 copies of "ha",
  // about 2 GB, from a document of well under a kilobyte.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><workbook xmlns:r=\"" + std::string(kRelsNs) +
            "\"><sheets><sheet name=\"&l9;\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" +
      rels_xml("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml&e;\"/>");
  // The worksheet itself is ordinary, so its cell has to be shown whatever becomes of the sheet
  // name and the relationships.
  const std::string bytes = ZipBuilder()
                                .add("xl/workbook.xml", laughs)
                                .add("xl/_rels/workbook.xml.rels", external)
                                .add("xl/worksheets/sheet1.xml", one_cell_sheet("cell"))
                                .bytes();
  const auto text = attachment_text("b.xlsx", "", bytes);
  ASSERT_TRUE(text);
  // The bound leaves ample room for a heading and one short cell, but not for even the third level
  // of expansion, which is 1000 copies of "ha".
  EXPECT_LT(text->size(), 1000u) << "no entity was expanded";
  EXPECT_EQ(text->find("haha"), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with("\ncell")) << *text;
}
