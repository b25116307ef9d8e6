// The two attachment commands end to end: read_attachment_text fetches a stored message's
// attachments from Dovecot and answers their text; preview_attachment writes one of them and
// hands it to the published opener; message_attachments answers them with their data.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/dispatch_harness.hpp"
#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/app_handle.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "docs/pdf_builder.hpp"
#include "mail/message/attachment_preview.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mail/sync_test_support.hpp"
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"
#include "support/dovecot.hpp"

namespace taveno::mail::message {
namespace {

namespace fs = std::filesystem;
using sync::testing::SyncStore;
using testkit::Dovecot;

using App = testkit::TestApp;
// Runs the attachment commands on multipart messages assembled here and compares the answers with
// the bytes that went in. Each test saves a message, asks the server for the UID it got and adds a
// store row under that UID, because the commands find a message by account, folder and UID. Binary
// parts are encoded with OpenSSL, so the expected data does not rest on the project's own base64
// code. For previews, this opener goes into the app's registry before the command runs and keeps
// the URIs it is handed instead of launching anything.
class RecordingOpener final : public platform::Opener {
 public:
  void open(const std::string& uri) override { uris.push_back(uri); }
  std::vector<std::string> uris;
};

// Base64 turns every started group of 3 bytes into 4 characters, so 11 bytes need 16.
std::string b64_lines(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a zero byte after its output and leaves it out of the returned
  // length. It lands on the string's own terminator, so the buffer needs no extra room.
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  std::string wrapped;
  // MIME limits encoded lines to 76 characters. The last piece may be shorter, and empty input
  // gives an empty string.
  for (std::size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\r\n";
  return wrapped;
}

// The headers come without a final CRLF, as the blank line is added here. The boundary must match
// the one declared in the Content-Type of each message.
std::string part(const std::string& headers, const std::string& body) {
  return "--b1\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

// One text body and five attachments, each for a different case: plain text with spaces around it,
// only blanks, an image, HTML with a script, and a PDF whose name has no extension.
std::string message_with_attachments(const std::string& pdf) {
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Papers\r\n"
         "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <papers@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
         part("Content-Type: text/plain; charset=utf-8", "See the attached papers.") +
         part(
             "Content-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; "
             "filename=\"notes.txt\"",
             "  Meeting notes\r\n") +
         part("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"blank.txt\"", "   ") +
         part(
             "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"logo.png\"",
             b64_lines("\x89PNG\r\n\x1A\n....")) +
         part("Content-Type: text/html\r\nContent-Disposition: attachment; filename=\"page.html\"",
              "<p>Hello</p><script>x()</script>") +
         part(
             "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"report\"",
             b64_lines(pdf)) +
         "--b1--\r\n";
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PreviewCommands, AttachmentTextAndPreviewOfAStoredMessage) {
  Dovecot server;
  SyncStore store;
  // Previews go under a temporary folder of this test's own (set after the servers started:
  // they keep their own files under the usual one).
  char pattern[] = "/tmp/preview-cmd-XXXXXX";
  // mkdtemp writes the final name over the X characters, so this must be a writable array, and
  // from here on it holds the real path.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The pointer owns the folder, not the memory: the array lives on the stack and its deleter only
  // removes the directory. This also runs when an ASSERT leaves the test early, and the error code
  // keeps a failed removal from throwing.
  const std::unique_ptr<char, void (*)(char*)> cleanup(pattern, [](char* dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  ::setenv("TMPDIR", pattern, 1);
  store.add_account(1, Dovecot::user(), server.port(), Dovecot::password());
  const std::string pdf = testkit::make_pdf({"Quarterly report"});
  server.save("INBOX", message_with_attachments(pdf));
  const std::uint32_t uid = server.uids("INBOX").at(0);
  store.add_message(1, "INBOX", uid, false, "<papers@example.org>");
  // This row names a UID the server never gave out and has no message id that could lead to
  // another copy, so fetching it must fail.
  store.add_message(1, "INBOX", uid + 50, false);

  const auto ref_args = [](std::int64_t message_uid) {
    core::Args args;
    args.put("accountId", core::ArgKind::Int, std::int64_t{1});
    args.put("folder", core::ArgKind::Text, std::string("INBOX"));
    args.put("uid", core::ArgKind::Int, message_uid);
    return args;
  };
  // The app handle is null because reading text needs only the store.
  core::Ctx text_ctx("read_attachment_text", store.shared_db(), nullptr);
  const nlohmann::json text = read_attachment_text_command(ref_args(uid), text_ctx);
  // Texts follow message order, each trimmed and under its file name. The blank file and the image
  // leave no entry, the script's code is dropped, and the message's own body is not included.
  EXPECT_EQ(text,
            "\n\n[Attachment: notes.txt]\nMeeting notes"
            "\n\n[Attachment: page.html]\nHello"
            "\n\n[Attachment: report]\nQuarterly report")
      << text.dump();
  EXPECT_EQ(server.flags("INBOX", uid).find("\\Seen"), std::string::npos) << "reading never marks it read";

  // A message no longer on the server answers the fetch's failure.
  try {
    read_attachment_text_command(ref_args(uid + 50), text_ctx);
    // Reached only when nothing was thrown. It records a failure without throwing, so the catch
    // below cannot hide it.
    ADD_FAILURE() << "a moved message must fail";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.detail(),
              "message_moved: uid " + std::to_string(uid + 50) + " is not in INBOX any more (expected)");
  }

  // The page hands the PDF it got from the attachment list back for a preview.
  const auto attachments = fetch_attachments(store.db(), 1, "INBOX", uid);
  const auto report = std::find_if(attachments.begin(), attachments.end(),
                                   [](const FetchedAttachment& a) { return a.mime == "application/pdf"; });
  ASSERT_NE(report, attachments.end());
  auto app = std::make_shared<App>();
  auto opener = std::make_shared<RecordingOpener>();
  // Registered under the interface type rather than the recording class, since the command knows
  // only the interface.
  app->registry.manage<platform::Opener>(opener);
  core::Args args;
  args.put("filename", core::ArgKind::Text, report->filename);
  args.put("dataB64", core::ArgKind::Text, report->data_b64);
  // No database is passed: a preview works from the name and data in its arguments alone.
  core::Ctx preview_ctx("preview_attachment", nullptr, app);
  const std::string path = preview_attachment_command(args, preview_ctx).get<std::string>();

  // The name "report" gains ".pdf" from the content, so the opened file has a usable extension.
  EXPECT_EQ(fs::path(path).filename(), report->filename + ".pdf") << "named after its content";
  // Each preview sits in a folder of its own inside the shared preview folder, hence the two steps
  // up.
  EXPECT_EQ(fs::path(path).parent_path().parent_path(), platform::system_temp_dir() / kPreviewFolderName);
  EXPECT_EQ(read_file(path), pdf);
  ASSERT_EQ(opener->uris.size(), 1u);
  EXPECT_EQ(opener->uris[0], platform::file_uri(path));
  if (!fs::path(path).string().starts_with(pattern)) {  // the temporary folder was read before the test
    std::error_code ec;
    // In that case the cleanup above does not cover the file, so its own folder is removed here
    // and the shared preview folder stays.
    fs::remove_all(fs::path(path).parent_path(), ec);
  }
}

TEST(AttachmentCommands, AStoredMessagesAttachmentsInMessageOrderWithTheirBytes) {
  Dovecot server;
  SyncStore store;
  store.add_account(1, Dovecot::user(), server.port(), Dovecot::password());
  const std::string pdf = testkit::make_pdf({"Price list"});
  // The explicit length of 11 is needed because the data contains a zero byte, at which a plain
  // literal would be cut off.
  const std::string png("\x89PNG\r\n\x1A\n\x00\x01\xff", 11);
  // The second attachment has its name only in Content-Type, with none in its disposition, so the
  // check for crate.png covers that fallback.
  server.save(
      "INBOX",
      "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Prices\r\nMessage-ID: "
      "<prices@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
          part("Content-Type: text/plain", "Attached.") +
          part("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"prices.pdf\"",
               b64_lines(pdf)) +
          part("Content-Type: image/png; name=\"crate.png\"\r\nContent-Disposition: attachment\r\n"
               "Content-Transfer-Encoding: base64",
               b64_lines(png)) +
          "--b1--\r\n");
  server.save("INBOX", "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: Plain\r\n\r\nNo files.\r\n");
  // The UIDs come in the order the messages were saved: first the one with attachments, then the
  // plain one.
  const auto uids = server.uids("INBOX");
  store.add_message(1, "INBOX", uids.at(0), false, "<prices@example.org>");
  store.add_message(1, "INBOX", uids.at(1), false);
  auto app = std::make_shared<App>();
  ASSERT_TRUE(app->registry.manage(store.shared_db()));

  const auto fetched = [&](std::uint32_t uid) {
    const testkit::Outcome out = testkit::call_command(
        "message_attachments", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", uid}}, app);
    EXPECT_TRUE(out.ok) << out.text;
    // The ordered variant keeps keys as they were sent; the default json type sorts them, which
    // would make the key order check below meaningless.
    return nlohmann::ordered_json::parse(out.text);
  };
  const auto files = fetched(uids.at(0));
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["filename"], "prices.pdf");
  EXPECT_EQ(files[0]["mime"], "application/pdf");
  // Sizes count the decoded bytes, not the longer base64 text.
  EXPECT_EQ(files[0]["size"], pdf.size());
  EXPECT_EQ(core::base64_decode_exact(files[0]["data_b64"].get<std::string>()), pdf);
  EXPECT_EQ(files[1]["filename"], "crate.png");
  EXPECT_EQ(files[1]["size"], png.size());
  EXPECT_EQ(core::base64_decode_exact(files[1]["data_b64"].get<std::string>()), png);
  std::vector<std::string> keys;
  for (const auto& [key, value] : files[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "mime", "size", "data_b64"}));
  // Mail without attachments succeeds with an empty list rather than an error.
  EXPECT_EQ(fetched(uids.at(1)).dump(), "[]");
}

}  // namespace
}  // namespace taveno::mail::message
