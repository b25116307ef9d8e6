/*
 * Checks the archive layer beneath the Word and Excel readers: opening bytes as a zip, reading one
 * entry as text, and listing the worksheet entries. Opening fails with an AppError, while an entry
 * that can't be used only gives an empty optional, so a caller can go on with the others. Archives
 * are built in memory, and one is altered afterwards to break its checksum.
 */
#include "docs/office_archive.hpp"

#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "docs/zip_builder.hpp"

using taveno::docs::kZipEntryLimit;
using taveno::docs::open_office_archive;
using taveno::docs::read_zip_entry;
using taveno::testkit::ZipBuilder;

// The third input begins with a zip entry signature, so recognising the first four bytes is not
// enough to open it. Empty input gives the same sentence as text does.
TEST(OfficeArchive, NotAnArchiveGivesTheOneSentence) {
  for (std::string bytes :
       {std::string("name,email\na,b@c\n"), std::string(), std::string("PK\x03\x04junk")}) {
    try {
      open_office_archive(bytes);
      // Needed because a call that returns normally would otherwise skip the checks in the
      // handler.
      FAIL() << "opened " << bytes;
    } catch (const taveno::core::AppError& e) {
      EXPECT_EQ(e.kind(), taveno::core::ErrorKind::Other);
      EXPECT_STREQ(e.what(),
                   "That file isn't readable as a Word or Excel document \xE2\x80\x94 it may be corrupt, or "
                   "renamed from another format.");
    }
  }
}

TEST(OfficeArchive, ReadEntryByExactName) {
  // One archive holds good and unusable entries side by side, which shows that an undecodable or
  // encrypted entry prevents neither opening the archive nor reading its neighbours.
  const auto archive = open_office_archive(ZipBuilder()
                                               .add("xl/sharedStrings.xml", "<sst/>")
                                               .add("stored.txt", "plain", ZipBuilder::Method::Store)
                                               .add("latin1.txt", "caf\xE9")
                                               .add_encrypted("secret.xml", "<x/>", "pw")
                                               .bytes());
  EXPECT_EQ(read_zip_entry(archive, "xl/sharedStrings.xml"), "<sst/>");
  EXPECT_EQ(read_zip_entry(archive, "stored.txt"), "plain");
  EXPECT_EQ(read_zip_entry(archive, "XL/sharedStrings.xml"), std::nullopt);  // case-sensitive
  EXPECT_EQ(read_zip_entry(archive, "missing.xml"), std::nullopt);
  EXPECT_EQ(read_zip_entry(archive, "latin1.txt"), std::nullopt);  // not UTF-8
  EXPECT_EQ(read_zip_entry(archive, "secret.xml"), std::nullopt);
}

TEST(OfficeArchive, EntryWithBadChecksumGivesNothing) {
  // Stored without compression, so the content sits in the archive as it is and the edit turns
  // "hello hello" into "jello hello" while the recorded checksum stays the same.
  std::string bytes = ZipBuilder().add("a.txt", "hello hello", ZipBuilder::Method::Store).bytes();
  // A stored entry's data follows its 30-byte local header and name; flip one content byte.
  bytes[30 + 5] = 'j';
  // Opening still succeeds; the mismatch only shows when the entry is read.
  const auto archive = open_office_archive(bytes);
  EXPECT_EQ(read_zip_entry(archive, "a.txt"), std::nullopt);
}

TEST(OfficeArchive, EntryIsCutAtTheLimit) {
  std::string big(kZipEntryLimit + 100, 'a');
  const auto archive = open_office_archive(ZipBuilder().add("big.txt", big).bytes());
  const auto text = read_zip_entry(archive, "big.txt");
  ASSERT_TRUE(text);
  // An oversized entry is shortened without any sign of it: the 100 extra bytes are dropped and
  // the call still returns a value.
  EXPECT_EQ(text->size(), kZipEntryLimit);

  // A two-byte character across the cut leaves an invalid tail: the entry is unreadable.
  big.assign(kZipEntryLimit - 1, 'a');
  // The content is now one byte over the limit, so the cut keeps \xC3 and drops \xA9.
  big += "\xC3\xA9";
  const auto cut = open_office_archive(ZipBuilder().add("big.txt", big).bytes());
  EXPECT_EQ(read_zip_entry(cut, "big.txt"), std::nullopt);
}

TEST(OfficeArchive, SheetEntriesInArchiveOrder) {
  // The near misses are a relationships file in a subfolder, a name with something after .xml, and
  // the workbook itself. Sheet2 stays ahead of sheet10 because the listing doesn't sort; the byte
  // order seen in workbook headings is applied later.
  const auto archive = open_office_archive(ZipBuilder()
                                               .add("xl/worksheets/sheet2.xml", "")
                                               .add("xl/worksheets/_rels/sheet1.xml.rels", "")
                                               .add("xl/worksheets/sheet10.xml", "")
                                               .add("xl/worksheets/sheet1.xml.bak", "")
                                               .add("xl/workbook.xml", "")
                                               .bytes());
  EXPECT_EQ(taveno::docs::sheet_entry_name(archive),
            (std::vector<std::string>{"xl/worksheets/sheet2.xml", "xl/worksheets/sheet10.xml"}));
  // No worksheets is an empty list here, not a failure; workbook_text is what raises the error.
  EXPECT_TRUE(
      taveno::docs::sheet_entry_name(open_office_archive(ZipBuilder().add("a", "b").bytes())).empty());
}
