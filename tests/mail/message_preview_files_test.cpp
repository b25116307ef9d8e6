// Attachment previews on disk: naming by content, the kinds that open, the preview folder's
// ownership checks (a planted link or a foreign folder is refused and nothing is written through
// it), long names, the internet mark and the opener; and the assistant's text of attachments.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "attachment_files.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "mail/message/attachment_preview.hpp"
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"
#include "support/recording_opener.hpp"

namespace taveno::mail::message {
namespace {

namespace fs = std::filesystem;
using parse::FetchedAttachment;

using testing::b64;
using testing::kJpeg;
using testing::kPdf;
using testing::kPng;
using testing::read_file;
using testkit::RecordingOpener;

// Turns the outcome of a call into a string, so that one comparison covers both "it failed" and
// "with this detail". Only AppError is caught; an exception of another type passes through and
// fails the test by itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return e.detail();
  }
  // A marker instead of an empty string: a call that unexpectedly succeeds shows up readably in
  // the failed comparison.
  return "(no error)";
}

// Gives each test its own folder under /tmp and an opener that records what it is asked to open.
// The preview folder does not exist at the start, so a test can plant a link, a file or a folder
// with other rights at base() before the first preview.
class PreviewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/preview-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown. A link below
    // root_ is removed itself; its target is not followed.
    fs::remove_all(root_, ec);
  }
  fs::path base() const { return root_ / kPreviewFolderName; }
  std::string preview(std::string_view name, std::string_view bytes) {
    return preview_attachment(name, b64(bytes), root_, opener_);
  }

  fs::path root_;
  RecordingOpener opener_;
};

TEST(SniffAttachmentKind, NamesFollowTheContent) {
  // An ending that already fits the content stays as spelled, .JPEG and .jpg alike. Otherwise the
  // cases show two outcomes: endings such as .exe, .gz or a wrong .jpg are kept and the true one
  // is added, while "2024-05", "abcdef" and an empty ending are replaced. The leading dot of
  // ".hidden" starts no extension. Content without a known signature leaves the name alone.
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"report", kPdf, "report.pdf"},
      {"invoice.exe", kPdf, "invoice.exe.pdf"},
      {"scan.2024-05", kPng, "scan.png"},
      {".hidden", kJpeg, ".hidden.jpg"},
      {"PHOTO.JPEG", kJpeg, "PHOTO.JPEG"},
      {"photo.JPG", kJpeg, "photo.JPG"},
      {"photo.jpg", kPng, "photo.jpg.png"},
      {"Paper.PDF", kPdf, "Paper.PDF"},
      {"a.tar.gz", kPdf, "a.tar.gz.pdf"},
      {"trailing.", kPdf, "trailing.pdf"},
      {"long.abcdef", kPdf, "long.pdf"},
      {"notes.TXT", "just text", "notes.TXT"},
      {"short", "%PDF", "short"},  // four bytes are no PDF signature
      {"empty", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_attachment_kind(c.name, c.bytes), c.expected) << c.name;
}

TEST(IsOpenableFileKind, ByLowerCasedExtension) {
  // Only the last extension of the last path component counts: "invoice.exe.pdf" opens,
  // "dir.pdf/file" has none, and neither has ".pdf" or "name.". The literal with \xFF is split in
  // two because the following "df" would otherwise be read as more hex digits of the escape.
  const std::pair<const char*, bool> cases[] = {
      {"notes.TXT", true},
      {"a.pdf", true},
      {"/tmp/x/Song.Mp3", true},
      {"invoice.exe.pdf", true},
      {"mail.eml", true},
      {"card.vcf", true},
      {"invoice.exe", false},
      {"script.sh", false},
      {"page.html", false},
      {"noextension", false},
      {".pdf", false},
      {"name.", false},
      {"dir.pdf/file", false},
      {"x.p\xFF"
       "df",
       false},
      {"setup.msi", false},
      {"x.jpeg", true},
  };
  for (const auto& [name, openable] : cases) EXPECT_EQ(is_openable_file_kind(name), openable) << name;
}

TEST_F(PreviewFiles, PdfIsWrittenPrivatelyMarkedAndOpened) {
  const std::string path = preview("my report", kPdf);
  const fs::path file(path);
  EXPECT_EQ(file.filename(), "my report.pdf");
  // Two levels up, because each file lies in a time-named folder of its own inside the preview
  // folder.
  EXPECT_EQ(file.parent_path().parent_path(), base());
  EXPECT_EQ(read_file(file), kPdf);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by the user alone, never executable";
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(base().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The time-named folder is the number of nanoseconds since 1970.
  const std::string stamp = file.parent_path().filename();
  // The bound is 1.7 billion seconds in nanoseconds, a moment in late 2023, so a stamp in
  // milliseconds or microseconds would fail here. It still fits a long long, which holds about
  // 9.2e18.
  EXPECT_GT(std::stoll(stamp), 1'700'000'000'000'000'000LL);

  char mark[64] = {};
  const ssize_t n =
      ::getxattr(path.c_str(), std::string(platform::kOriginAttribute).c_str(), mark, sizeof mark);
  // The mark is checked only where it can be stored; a preview succeeds without it.
  if (n < 0 && errno == ENOTSUP) {
    std::cout << "no user attributes on this file system; mark not checked\n";
  } else {
    ASSERT_GT(n, 0) << std::strerror(errno);
    // getxattr adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), platform::kInternetOrigin);
  }

  ASSERT_EQ(opener_.opened().size(), 1u);
  // The opener gets a URL and not a path, hence the space in the name arrives as %20.
  EXPECT_EQ(opener_.opened()[0], "file://" + file.parent_path().string() + "/my%20report.pdf");
}

TEST_F(PreviewFiles, TwoPreviewsOfOneAttachmentGetTheirOwnFolders) {
  // The same name and bytes twice in a row: only the folder can tell the files apart, and the
  // second preview must not clear away the first.
  const std::string first = preview("a.pdf", kPdf);
  const std::string second = preview("a.pdf", kPdf);
  EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(PreviewFiles, RefusalsAndFailuresWriteNothingOrSayWhere) {
  // None of these contents has a known signature, so the names decide. "README" is refused for
  // having no extension, "report.pdf.exe" for its last one.
  EXPECT_EQ(error_of([&] { preview("invoice.exe", "MZ\x90\x00 program"); }), kNotOpenableText);
  EXPECT_EQ(error_of([&] { preview("README", "plain"); }), kNotOpenableText);
  EXPECT_EQ(error_of([&] { preview("report.pdf.exe", "MZ"); }), kNotOpenableText);
  // Holds only while the kind is checked before the preview folder is made.
  EXPECT_FALSE(fs::exists(base())) << "a refused kind creates nothing";
  EXPECT_TRUE(opener_.opened().empty());

  // Calls the function directly, since the preview() helper would encode the text into valid
  // base64.
  const std::string decode = error_of([&] { preview_attachment("a.pdf", "not base64!", root_, opener_); });
  EXPECT_TRUE(decode.starts_with("decode: ")) << decode;

  // The opener's failure is answered, and the written file stays.
  opener_.fail_with("no application is registered for PDF");
  const std::string open = error_of([&] { preview("late.pdf", kPdf); });
  EXPECT_EQ(open, "open: no application is registered for PDF");
  // Exactly one entry: the refused and undecodable attachments never reached the opener, and the
  // recorder notes a request even when told to fail it.
  ASSERT_EQ(opener_.opened().size(), 1u);
  EXPECT_TRUE(opener_.opened()[0].ends_with("/late.pdf"));
  std::size_t files = 0;
  // Walks into the time-named folders. The single file is late.pdf, so the failed decode left
  // none.
  for (const auto& e : fs::recursive_directory_iterator(base())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(PreviewFiles, PlantedLinkIsRefusedAndNothingLandsBehindIt) {
  const fs::path victim = root_ / "victim";
  fs::create_directory(victim);
  // Mode 0700 and the test's own user make the target pass the owner and rights checks, so the
  // link itself is the only ground for refusal.
  fs::permissions(victim, fs::perms::owner_all);
  fs::create_directory_symlink(victim, base());
  const std::string error = error_of([&] { preview("a.pdf", kPdf); });
  EXPECT_EQ(error, "preview folder: " + base().string() + " is not a real folder");
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_TRUE(opener_.opened().empty());

  // A plain file in its place is no folder either.
  fs::remove(base());
  // The remove above took away the link, not the folder behind it, which frees the name for a
  // plain file.
  std::ofstream(base()) << "x";
  EXPECT_TRUE(error_of([&] { preview("a.pdf", kPdf); }).starts_with("preview folder: "));
}

TEST_F(PreviewFiles, FolderOfAnotherUserOrOpenToOthersIsRefused) {
  fs::create_directory(base());
  // Mode 0750, set by replacing so that the umask has no say: the group's read and search rights
  // are enough for a refusal.
  fs::permissions(base(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(error_of([&] { preview("a.pdf", kPdf); }),
            "preview folder: " + base().string() + " is open to other users");
  EXPECT_TRUE(fs::is_empty(base()));

  // Back to 0700, otherwise the rights would be refused again and the owner check never reached.
  fs::permissions(base(), fs::perms::owner_all, fs::perm_options::replace);
  // Any user id but the test's own will do; 65533 stands in when the test itself runs as 65534.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  // A group of -1 leaves the group unchanged. Giving a folder away normally takes root, so
  // elsewhere the test ends here with its first half checked.
  if (::chown(base().c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot hand a folder to another user here: " << std::strerror(errno);
  EXPECT_EQ(error_of([&] { preview("a.pdf", kPdf); }),
            "preview folder: " + base().string() + " belongs to another user");
  EXPECT_TRUE(fs::is_empty(base())) << "nothing written into a folder another user controls";
  EXPECT_TRUE(opener_.opened().empty());
}

TEST_F(PreviewFiles, OverlongNameIsCutInTheStemAndKeepsItsExtension) {
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "\xC3\xA9";  // 300 bytes of two-byte characters
  const std::string path = preview(stem + ".pdf", kPdf);
  const std::string written = fs::path(path).filename();
  EXPECT_LE(written.size(), 255u);
  EXPECT_TRUE(core::is_valid_utf8(written)) << "cut on a character boundary";
  EXPECT_TRUE(written.ends_with(".pdf"));
  EXPECT_TRUE(stem.starts_with(written.substr(0, written.size() - 4)));
  // Of 255 bytes ".pdf" takes 4 and leaves 251, but the characters are two bytes each: 125 of them
  // fill 250, and 250 + 4 = 254.
  EXPECT_EQ(written.size(), 254u) << "as much of the stem as fits";
  EXPECT_EQ(read_file(path), kPdf);

  // A name without extension that only content names: the stem is cut, ".pdf" kept.
  const std::string bare = fs::path(preview(std::string(300, 'r'), kPdf)).filename();
  // With one-byte characters the limit is met exactly: 251 + 4 = 255.
  EXPECT_EQ(bare, std::string(251, 'r') + ".pdf");
}

// The content goes in as base64, while the size is that of the decoded bytes.
FetchedAttachment attachment(std::string name, std::string mime, std::string_view bytes) {
  return {std::move(name), std::move(mime), b64(bytes), bytes.size()};
}

TEST(AttachmentsText, JoinsReadableTextsUnderTheirNames) {
  const std::vector<FetchedAttachment> list = {
      attachment("blank.txt", "text/plain", "  \n\t "),
      attachment("notes.txt", "text/plain", "\n  first notes  \n"),
      attachment("logo.png", "image/png", kPng),
      attachment("page.html", "text/html", "<p>Hello</p><p>there</p>"),
  };
  // The blank text and the image leave no heading behind. The plain text loses its outer white
  // space, and the two HTML paragraphs come out separated by an empty line.
  EXPECT_EQ(attachments_text(list),
            "\n\n[Attachment: notes.txt]\nfirst notes"
            "\n\n[Attachment: page.html]\nHello\n\nthere");
  EXPECT_EQ(attachments_text({list[0], list[2]}), "") << "only blank or unreadable texts";
  EXPECT_EQ(attachments_text({}), "");
}

TEST(AttachmentsText, StopsOncePastTheLimitAndCutsOnCharacters) {
  std::string accents;
  for (int i = 0; i < 15000; ++i) accents += "\xC3\xA9";  // 30,000 bytes, 15,000 characters
  const std::vector<FetchedAttachment> list = {
      attachment("part0.txt", "text/plain", accents),
      attachment("part1.txt", "text/plain", std::string(30000, 'a')),
      attachment("part2.txt", "text/plain", "never read"),
  };
  const std::string text = attachments_text(list);
  // After two attachments the text has passed 40,000 bytes, so the third is not read.
  EXPECT_NE(text.find("[Attachment: part1.txt]"), std::string::npos);
  // The first attachment gives 26 bytes of heading and 30,000 of text, still below 40,000, so the
  // second is read; that one goes past the limit.
  EXPECT_EQ(text.find("part2"), std::string::npos);
  // The cut counts characters: 40,000 of them hold more than 40,000 bytes here.
  EXPECT_EQ(core::count_chars(text), kAttachmentTextLimit);
  // Two headings of 26 characters and 15,000 accents leave room for 24,948 of the letters. The
  // accents' second bytes bring the 40,000 characters to 55,000 bytes.
  EXPECT_GT(text.size(), kAttachmentTextLimit);
  EXPECT_TRUE(core::is_valid_utf8(text));
}

}  // namespace
}  // namespace taveno::mail::message
