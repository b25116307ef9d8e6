/*
 * Feeds file names and bytes to import_file_text and compares the outcome with the exact text or
 * refusal sentence. Cases go through read(), which folds a returned text or a thrown AppError into
 * one string, so one table can hold both outcomes; refused() builds the expected form of a
 * refusal. Office inputs are assembled in memory with ZipBuilder, some sound and some cut or
 * broken on purpose. The last test sends its input through dispatch_command instead, where
 * arguments arrive as JSON and the answer comes back through a reply box that must be waited for.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "app/inline_commands.hpp"
#include "core/app_error.hpp"
#include "core/elastic_pool.hpp"
#include "docs/office_archive.hpp"
#include "docs/zip_builder.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::app {
namespace {

using testkit::sheet_xml;
using testkit::ZipBuilder;

// The user-facing sentences are spelt out here instead of being taken from the code under test, so
// a change of wording shows up as a failure.
const std::string kTooLarge =
    "That file is over 8 MB. If it really is a contact list, export just the contact columns and try again.";
const std::string kEmpty = "That file is empty.";
const std::string kOldExcel =
    "That's the old Excel format (.xls). Open it in Excel and use Save As \u2192 .xlsx, or export it as CSV.";
const std::string kOldWord =
    "That's the old Word format (.doc). Open it in Word and use Save As \u2192 .docx.";
const std::string kPdf =
    "PDFs aren't supported \u2014 the text in one has no reliable rows or columns, so a list read out of it "
    "would "
    "be wrong in ways you couldn't see. Copy the addresses and paste them instead.";
const std::string kNotOffice =
    "That file isn't readable as a Word or Excel document \u2014 it may be corrupt, or renamed from another "
    "format.";
const std::string kNoSheets = "That .xlsx has no worksheets \u2014 it may be corrupt.";
const std::string kSheetUnreadable = "Couldn't read the first sheet of that file.";
const std::string kNoBody = "That .docx has no document body \u2014 it may be corrupt.";
const std::string kWordCut = "Couldn't read all of that Word document \u2014 it may be corrupt.";
const std::string kNotPlainText = "That file isn't plain text. Save it as CSV (UTF-8) and try again.";

// The file's text, or "refused: " and the sentence.
std::string read(std::string_view name, std::string_view bytes) {
  // Only AppError is turned into a string; another exception type escapes and fails the test.
  // Checking the kind here covers each refusal that passes through this helper.
  try {
    return import_file_text(name, bytes);
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Other);
    return "refused: " + e.text();
  }
}

std::string refused(const std::string& sentence) {
  return "refused: " + sentence;
}

// Builds the smallest workbook these tests need: one sheet and, only when items are given, a
// shared strings part. Leaving shared_items empty therefore also tests a workbook without that
// part.
std::string workbook(std::string_view sheet_rows, std::string_view shared_items = {}) {
  ZipBuilder zip;
  if (!shared_items.empty()) zip.add("xl/sharedStrings.xml", testkit::shared_strings_xml(shared_items));
  zip.add("xl/worksheets/sheet1.xml", sheet_xml(sheet_rows));
  return zip.bytes();
}

TEST(ReadImportFile, RefusalsAndTheirOrder) {
  // 9,000,000 bytes is above the limit, and the .pdf name would earn its own refusal, so the
  // expected sentence proves that size is judged before kind. The empty .xls does the same for
  // emptiness before kind.
  const std::string nine_mb(9 * 1000 * 1000, 'a');
  // An Office extension commits the file to being read as a zip: the CSV text named contacts.xlsx
  // is refused, not taken as plain text. In the sheet holding caf\xE9 the last byte opens a UTF-8
  // sequence that never finishes, so the part is found but cannot be decoded.
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"big.pdf", nine_mb, refused(kTooLarge)},
      {"big.csv", std::string(kImportFileLimit + 1, 'a'), refused(kTooLarge)},
      {"empty.xls", "", refused(kEmpty)},
      {"empty.csv", "", refused(kEmpty)},
      {"old.xls", "x", refused(kOldExcel)},
      {"old.DOC", "x", refused(kOldWord)},
      {"report.PDF", "%PDF-1.4", refused(kPdf)},
      {"contacts.xlsx", "name,email\nAnn,ann@x.org\n", refused(kNotOffice)},
      {"letter.docx", "not a zip", refused(kNotOffice)},
      {"book.xlsm", ZipBuilder().add("xl/workbook.xml", "<workbook/>").bytes(), refused(kNoSheets)},
      {"book.xlsx", ZipBuilder().add("xl/worksheets/sheet1.xml", "caf\xE9").bytes(),
       refused(kSheetUnreadable)},
      {"letter.docx", ZipBuilder().add("word/styles.xml", "<x/>").bytes(), refused(kNoBody)},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name, c.bytes), c.expected) << c.name;
}

TEST(ReadImportFile, KindByExtensionOnly) {
  const std::string sheet = workbook("<row><c t=\"inlineStr\"><is><t>Ann</t></is></c></row>");
  // The extension comes from the last path component, with both slash styles splitting the path
  // and letter case ignored. So dir.xlsx/list.txt is text, while C:\Users\ann\old.xls is old
  // Excel. Content does not decide the kind: photo.png is decoded as text, and its 0x89 byte
  // becomes one replacement character.
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"contacts.CSV", "a,b\n", "a,b\n"},
      {"notes.json", "{\"a\":1}", "{\"a\":1}"},
      {"contacts", "plain", "plain"},
      {".xls", "dot then xls", "dot then xls"},  // only a leading dot: no extension
      {"a/b.xls/..", "dot dot", "dot dot"},
      {"C:\\Users\\ann\\old.xls", "x", refused(kOldExcel)},
      {"dir.xlsx/list.txt", "text", "text"},
      {"folder\\sub.pdf\\notes", "text", "text"},
      {"photo.png", "\x89PNG", "\xEF\xBF\xBDPNG"},
      {"Book.XLSX", sheet, "Ann"},
      {"list.xlsm", sheet, "Ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name, c.bytes), c.expected) << c.name;
}

TEST(ReadImportFile, PlainTextDecoding) {
  // A leading byte order mark is dropped. The literal is split because a hex escape takes as many
  // hex digits as follow it, and the letters abc would be read as part of \xBF.
  EXPECT_EQ(read("a.csv",
                 "\xEF\xBB\xBF"
                 "abc"),
            "abc");
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, which is three bytes long, and the
  // file is still accepted.
  EXPECT_EQ(read("a.csv", "\xFF"), "\xEF\xBF\xBD");
  // Exactly the limit is accepted; the refusal table above uses one byte more.
  const std::string limit(kImportFileLimit, 'a');
  EXPECT_EQ(read("a.txt", limit).size(), kImportFileLimit);
}

TEST(ReadImportFile, Workbooks) {
  // Row one looks up shared strings 0 and 1. Row two holds an empty cell and shared string 2, a
  // lone space, so it yields no line. In row three the comma and the line break inside the cell
  // each become a space, which keeps ", " between cells unambiguous and explains the two spaces in
  // "Smith  Jr. line".
  const std::string rows =
      "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"
      "<row><c/><c t=\"s\"><v>2</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>Smith, Jr.\nline</t></is></c><c><v>12</v></c></row>";
  EXPECT_EQ(read("a.xlsx", workbook(rows, "<si><t>name</t></si><si><t>email</t></si><si><t> </t></si>")),
            "name, email\nSmith  Jr. line, 12");
  EXPECT_EQ(read("a.xlsx", workbook("<row><c t=\"inlineStr\"><is><t>x</t></is></c><c><v>3</v></c></row>")),
            "x, 3")
      << "no shared strings part";
  // Cells refer to shared strings by position. If the empty item were skipped, c would move to
  // index 1 and the cell asking for index 2 would find nothing.
  EXPECT_EQ(read("a.xlsx",
                 workbook("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c></row>",
                          "<si><t>a</t></si><si/><si><t>c</t></si>")),
            "a, , c")
      << "an empty-element shared string keeps the later ones aligned";
  // A sheet with nothing but blanks is readable, so the result is empty text and not a refusal.
  EXPECT_EQ(read("a.xlsx", workbook("<row><c><v> </v></c></row>")), "");

  // The first sheet is chosen by entry name, compared as text: sheet10 sorts before sheet2 because
  // 1 is less than 2, although sheet2 was added to the archive earlier. The .rels entry sits under
  // the same folder and must not be taken for a sheet.
  const std::string by_name = ZipBuilder()
                                  .add("xl/worksheets/_rels/sheet1.xml.rels", "<Relationships/>")
                                  .add("xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>two</v></c></row>"))
                                  .add("xl/worksheets/sheet10.xml", sheet_xml("<row><c><v>ten</v></c></row>"))
                                  .bytes();
  EXPECT_EQ(read("a.xlsx", by_name), "ten");
}

// A damaged workbook or Word body is refused rather than read in part: the dialog would report
// the rows before the fault as the whole list.
TEST(ReadImportFile, DamagedFilesAreRefusedNotReadInPart) {
  const auto sheet_only = [](const std::string& xml) {
    return ZipBuilder().add("xl/worksheets/sheet1.xml", xml).bytes();
  };
  std::string cut_row = sheet_xml(
      "<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c><v>3</v></c></row>"
      "<row><c><v>4</v></c></row>");
  // Keeps the <v> tag and drops the 4, so three whole rows stand before the cut. A reader that
  // stopped quietly at the end of input would return 1, 2 and 3 as if that were the list.
  cut_row.resize(cut_row.find("<v>4") + 3);

  const std::string cells = "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>";
  // The cut falls right after the second item's opening tag: Ann is still complete, but the string
  // that the second cell asks for is lost.
  std::string cut_shared = testkit::shared_strings_xml("<si><t>Ann</t></si><si><t>ann@x.org</t></si>");
  cut_shared.resize(cut_shared.find("ann@"));
  const std::string broken_shared =
      testkit::shared_strings_xml("<si><t>Ann</t></si><si><t>ann@x.org</t></sj>");
  // Here \xE9 is followed by a tag, not by continuation bytes, so the part is not valid UTF-8.
  const std::string unreadable_shared = testkit::shared_strings_xml("<si><t>caf\xE9</t></si>");
  const auto with_shared = [&](const std::string& shared) {
    return ZipBuilder()
        .add("xl/sharedStrings.xml", shared)
        .add("xl/worksheets/sheet1.xml", sheet_xml(cells))
        .bytes();
  };

  // Past the 60 MiB an entry may unpack to: all ASCII, so the cut falls between characters.
  const std::string row = "<row><c><v>abcdefghij</v></c></row>";
  // Each row is 35 bytes, and the loop stops when one more would pass the limit plus 1000, so the
  // text is already more than 965 bytes over the limit before the closing tags. The XML itself is
  // well formed; only its size can cause the refusal.
  std::string huge = "<worksheet><sheetData>";
  while (huge.size() + row.size() <= docs::kZipEntryLimit + 1000) huge += row;
  huge += "</sheetData></worksheet>";
  // One whose cut falls inside a character is not UTF-8 at all.
  std::string split(docs::kZipEntryLimit - 1, ' ');
  // The two opening tags are exactly 22 characters, so they overwrite spaces without changing the
  // length of limit minus one.
  split.replace(0, 22, "<worksheet><sheetData>");
  // \xC3 becomes the last byte inside the limit and \xA9 the first byte beyond it, which splits
  // one two-byte character at the cut.
  split += "\xC3\xA9</sheetData></worksheet>";

  std::string cut_body = testkit::document_xml("<w:p><w:t>first</w:t></w:p><w:p><w:t>second half");
  // Cutting at the closing body tag leaves the second paragraph open at the end of input, so the
  // fault is a missing end and not a mismatched tag.
  cut_body.resize(cut_body.find("</w:body>"));
  const std::string broken_body =
      testkit::document_xml("<w:p><w:t>first</w:t></w:p><w:p><w:t>second</w:p></w:t>");

  // File names repeat in this table, so what identifies a failing case. The sound shared strings
  // use the same cells and builder as the damaged ones, showing that those refusals come from the
  // damage and not from the setup.
  struct Case {
    const char* what;
    std::string name, bytes, expected;
  } cases[] = {
      {"sheet cut mid-row", "a.xlsx", sheet_only(cut_row), refused(kSheetUnreadable)},
      {"broken XML in the sheet", "a.xlsx", sheet_only(sheet_xml("<row><c><v>1</v></c></rox>")),
       refused(kSheetUnreadable)},
      {"shared strings cut short", "a.xlsx", with_shared(cut_shared), refused(kSheetUnreadable)},
      {"broken shared strings", "a.xlsx", with_shared(broken_shared), refused(kSheetUnreadable)},
      {"shared strings not UTF-8", "a.xlsx", with_shared(unreadable_shared), refused(kSheetUnreadable)},
      {"sound shared strings", "a.xlsx",
       with_shared(testkit::shared_strings_xml("<si><t>Ann</t></si><si><t>ann@x.org</t></si>")),
       "Ann, ann@x.org"},
      {"sheet past the unpack limit", "a.xlsx", sheet_only(huge), refused(kSheetUnreadable)},
      {"limit cut inside a character", "a.xlsx", sheet_only(split), refused(kSheetUnreadable)},
      {"Word body cut mid-paragraph", "a.docx", ZipBuilder().add("word/document.xml", cut_body).bytes(),
       refused(kWordCut)},
      {"Word body with broken XML", "a.docx", ZipBuilder().add("word/document.xml", broken_body).bytes(),
       refused(kWordCut)},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name, c.bytes), c.expected) << c.what;
}

// Writes the byte order mark and then each code unit one byte at a time, so the result does not
// depend on the byte order of the machine. U+00C5 gives C5 00 in little endian and 00 C5 in big
// endian.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// A spreadsheet's "Unicode text" export is UTF-16; anything else holding a NUL is not text.
TEST(ReadImportFile, Utf16ExportsAndFilesThatAreNoText) {
  // U+00C5 takes one UTF-16 unit, while U+1F600 takes a surrogate pair that must be joined into
  // one four-byte UTF-8 character. Tabs and CRLF line ends pass through unchanged.
  const std::u16string tsv =
      u"Name\tEmail\r\nAnn \u00C5s\tann@x.org\r\nBo\tbo@y.org\r\nCy \U0001F600\tcy@z.org\r\n";
  const std::string expected =
      "Name\tEmail\r\nAnn \xC3\x85s\tann@x.org\r\nBo\tbo@y.org\r\nCy \xF0\x9F\x98\x80\tcy@z.org\r\n";
  // The length is given because the data holds NUL bytes, at which a plain C string would end.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01", 20);
  // Damage that can be marked is replaced: a lone surrogate, or a single byte left after the last
  // full unit, becomes U+FFFD. A NUL is refused instead, and for UTF-16 it is the decoded
  // character that counts, since the raw bytes of ordinary text are full of zeros.
  struct Case {
    const char* what;
    std::string name, bytes, expected;
  } cases[] = {
      {"UTF-16LE tab-separated export", "contacts.txt", utf16(tsv, false), expected},
      {"UTF-16BE", "contacts.csv", utf16(tsv, true), expected},
      {"unpaired surrogates", "a.csv",
       utf16(u"a\xD800"
             u"b\xDC00",
             false),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"odd last byte", "a.csv", utf16(u"ab", false) + "c", "ab\xEF\xBF\xBD"},
      {"a PNG named .csv", "contacts.csv", png, refused(kNotPlainText)},
      {"a NUL in a .txt", "list.txt", std::string("ann@x.org\0\n", 11), refused(kNotPlainText)},
      {"a NUL inside UTF-16", "list.txt", utf16(std::u16string(u"a\0b", 3), false), refused(kNotPlainText)},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name, c.bytes), c.expected) << c.what;
}

TEST(ReadImportFile, WordDocuments) {
  const auto docx = [](std::string_view body) {
    return ZipBuilder().add("word/document.xml", testkit::document_xml(body)).bytes();
  };
  // The entity is decoded, the empty paragraph adds no line and the spaces around Ann are trimmed.
  EXPECT_EQ(
      read("letter.docx", docx("<w:p><w:r><w:t>R&amp;D</w:t></w:r></w:p><w:p/><w:p><w:t> Ann </w:t></w:p>")),
      "R&D\nAnn");
  // A document with a body but no text gives empty text; only a missing or damaged body is
  // refused.
  EXPECT_EQ(read("letter.DOCX", docx("<w:p></w:p>")), "");
}

// Through the dispatcher: the argument is read before any size or kind test, and the reply is the
// scrub-free sentence as a JSON string.
TEST(ReadImportFile, AsACommand) {
  testkit::TempDataDir dir;
  // The reply is awaited before it is read, and the box is read under its mutex because the
  // command may answer from a pool thread.
  const auto call = [](const std::string& args) {
    auto box = std::make_shared<testkit::ReplyBox>();
    EXPECT_TRUE(dispatch_command(
        command_table(), core::command_pool(),
        CommandCall{"read_import_file", args, testkit::channel_into(box, "read_import_file"), nullptr}));
    EXPECT_TRUE(box->wait());
    std::lock_guard<std::mutex> g(box->m);
    return std::make_pair(box->ok, box->text);
  };
  EXPECT_EQ(call(R"({"name":"a.csv","bytes":[104,105]})"), std::make_pair(true, std::string("\"hi\"")));
  // The .pdf name would be refused for its kind, so getting the argument error shows that the byte
  // list is checked first. 256 is the smallest value that does not fit in a byte.
  EXPECT_EQ(
      call(R"({"name":"a.pdf","bytes":[256]})"),
      std::make_pair(false, nlohmann::json("invalid args `bytes` for command `read_import_file`: invalid "
                                           "value: integer `256`, expected u8")
                                .dump()));
  EXPECT_EQ(call(R"({"name":"a.pdf","bytes":[1]})"), std::make_pair(false, nlohmann::json(kPdf).dump()));
  EXPECT_EQ(call(R"({"bytes":[1]})").second,
            nlohmann::json("invalid args `name` for command `read_import_file`: command read_import_file "
                           "missing required key name")
                .dump());
  // Neither the bad arguments nor the refusals above may leave a line in the debug log.
  EXPECT_EQ(testkit::debug_log_text(), "");
}

}  // namespace
}  // namespace taveno::app
