// A message's attachments for the AI, downloaded from Dovecot on every call: the text of each
// kind with its notes and the 20,000 and 60,000 character budgets, one attachment by index, the
// file handed over in Base64 up to 3,000,000 bytes, and a message the server no longer has.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "docs/zip_builder.hpp"
#include "mail/attachment_files.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "support/event_recorder.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::SeededMailbox;

json answer_json(const ToolOutcome& outcome) {
  // This check does not end the test, so a refusal in plain words still reaches json::parse, which
  // throws; the text printed here then shows what came back.
  EXPECT_EQ(outcome.kind(), ToolOutcome::Kind::Answer) << outcome.text().substr(0, 500);
  return json::parse(outcome.text());
}

// Builds one attachment section of a multipart mail. Sections can be joined end to end and handed
// to mail_with, which declares the same boundary b1 and writes the closing delimiter.
std::string part(const std::string& name, const std::string& mime, std::string_view bytes) {
  const std::string b64 = mail::message::testing::b64(bytes);
  std::string lines;
  // Base64 in mail is broken into lines of at most 76 characters. For example, 100 bytes encode to
  // 136 characters and make one line of 76 and one of 60.
  for (std::size_t at = 0; at < b64.size(); at += 76) lines += b64.substr(at, 76) + "\r\n";
  return "--b1\r\nContent-Type: " + mime + "; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines;
}

// Each test gets a fresh fixture object and with it a mailbox of its own, so mails saved or
// expunged in one test do not show in the next.
class Attachments : public ::testing::Test {
 protected:
  // Stores a mail with these parts in INBOX, synchronises it and answers its id.
  std::int64_t mail_with(const std::string& subject, const std::string& parts) {
    // The subject also serves as the Message-ID and as the key for box.id below, so each mail in a
    // test needs a different one.
    box.server().save("INBOX", "From: ann@example.org\r\nTo: me@desk.test\r\nSubject: " + subject +
                                   "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
                                   "@test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                   "boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nSee.\r\n" +
                                   parts + "--b1--\r\n");
    testkit::EventRecorder events;
    // Saving puts the mail on the server only; the synchronisation has to run before box.id can
    // find a row for it.
    mail::sync::sync_folder(box.store(), events, SeededMailbox::kAccount, "INBOX", 300);
    return box.id(subject);
  }
  SeededMailbox box;
};

TEST_F(Attachments, EveryKindWithItsNote) {
  const std::int64_t id = box.id(SeededMailbox::kFiles);
  const json all = answer_json(box.call("read_attachments", {{"id", id}}));
  EXPECT_EQ(all["message_id"], id);
  const json& a = all["attachments"];
  ASSERT_EQ(a.size(), 6u) << all.dump(2).substr(0, 2000);
  EXPECT_EQ(a[0]["text"], "Quarterly cheese report");
  // An attachment that yields no text keeps its place in the list and carries a note in place of
  // the text key.
  EXPECT_EQ(a[1]["note"], "Readable format, but no text was found in it.");
  EXPECT_FALSE(a[1].contains("text"));
  EXPECT_EQ(a[2]["text"], "R&D notes");  // the entity resolved once, nothing expanded
  EXPECT_EQ(a[3]["text"],
            "## Prices\nBrie, 12.5\nComt\xc3\xa9, 20\n\n## Stock\nCellar, 40");  // <si/> kept its place
  EXPECT_EQ(a[4]["note"], "Not a text document (image, archive or other binary); named only.");
  EXPECT_EQ(a[4]["mime"], "image/png");
  EXPECT_EQ(a[4]["size"], 16);
  // Only the limit per attachment cuts here: 45,000 characters shrink to 20,000, and the short
  // texts before it leave the total well under 60,000.
  EXPECT_EQ(a[5]["note"], "Truncated at 20000 characters of 45000.");
  EXPECT_EQ(a[5]["text"].get<std::string>().size(), 20'000u);
  // The JSON object iterates its keys in sorted order, so this one string pins the exact set of
  // keys and shows that an uncut text has no note.
  std::string keys;
  for (const auto& [key, value] : a[0].items()) keys += key + " ";
  EXPECT_EQ(keys, "filename index mime size text ");
  EXPECT_EQ(a[0]["index"], 1);
  EXPECT_EQ(a[0]["filename"], "report.pdf");

  // Asking by index lifts the cut at 20,000 characters, so the same 45,000 come back whole and
  // without a note.
  const json one = answer_json(box.call("read_attachments", {{"id", id}, {"index", 6}}));
  ASSERT_EQ(one["attachments"].size(), 1u);
  EXPECT_EQ(one["attachments"][0]["index"], 6);
  EXPECT_EQ(one["attachments"][0]["text"], testing::long_text(45'000, 'b'));
  EXPECT_FALSE(one["attachments"][0].contains("note"));
  // An index given as text is not converted: read_attachments answers with all six as if none had
  // been given, while get_attachment below refuses the same value.
  EXPECT_EQ(answer_json(box.call("read_attachments", {{"id", id}, {"index", "2"}}))["attachments"].size(),
            6u);

  // The values 0 and 7 sit just outside the valid range of 1 to 6, and -1 covers the negative
  // side.
  for (const json& index : {json(0), json(-1), json(7)}) {
    const ToolOutcome out = box.call("read_attachments", {{"id", id}, {"index", index}});
    EXPECT_EQ(out.kind(), ToolOutcome::Kind::Refusal);
    EXPECT_EQ(out.text(),
              "Message " + std::to_string(id) + " has 6 attachment(s); index must be between 1 and 6.");
  }
  EXPECT_EQ(box.call("read_attachments", {{"id", "5"}}).text(), "read_attachments needs a message id");
  EXPECT_EQ(box.call("read_attachments", {{"id", 424242}}).text(),
            "No message with id 424242. It may have been deleted.");

  const ToolOutcome file = box.call("get_attachment", {{"id", id}, {"index", 5}});
  ASSERT_EQ(file.kind(), ToolOutcome::Kind::Answer) << file.text();
  EXPECT_EQ(file.text().find('\n'), std::string::npos) << "compact";
  const json f = json::parse(file.text());
  EXPECT_EQ(core::base64_decode_exact(f["base64"].get<std::string>()).size(), 16u);
  // The base64 value is compared with itself, so this pins the other values and rules out extra
  // keys; the decoded length was checked just above.
  EXPECT_EQ(f, (json{{"base64", f["base64"]},
                     {"filename", "logo.png"},
                     {"index", 5},
                     {"message_id", id},
                     {"mime_type", "image/png"},
                     {"size", 16}}));
  EXPECT_EQ(box.call("get_attachment", {{"id", id}, {"index", "2"}}).text(),
            "get_attachment needs index, counting from 1 as read_attachments does");
  EXPECT_EQ(box.call("get_attachment", {{"index", 1}}).text(), "get_attachment needs a message id");
  EXPECT_EQ(box.call("get_attachment", {{"id", id}, {"index", 0}}).kind(), ToolOutcome::Kind::Refusal);

  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  // A mail without attachments gets an answer, not a refusal, although index 1 is out of range for
  // it. The empty list therefore has to be handled before the index range.
  for (const char* tool : {"read_attachments", "get_attachment"}) {
    const ToolOutcome none = box.call(tool, {{"id", plain}, {"index", 1}});
    EXPECT_EQ(none.kind(), ToolOutcome::Kind::Answer) << tool;
    EXPECT_EQ(none.text(), "Message " + std::to_string(plain) +
                               " has no attachments (inline images in the body are not counted).");
  }
}

TEST_F(Attachments, TheAnswerBudgetAndTheWorkbookCutTwice) {
  std::string parts;
  for (int i = 1; i <= 4; ++i)
    parts += part("t" + std::to_string(i) + ".txt", "text/plain", testing::long_text(30'000));
  const std::int64_t four = mail_with("four", parts);
  const json a = answer_json(box.call("read_attachments", {{"id", four}}))["attachments"];
  ASSERT_EQ(a.size(), 4u);
  // Three texts of 20,000 characters use up the 60,000 of one answer, so the fourth is listed with
  // a note and no text.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i]["note"], "Truncated at 20000 characters of 30000.") << i;
    EXPECT_EQ(a[i]["text"].get<std::string>().size(), 20'000u);
  }
  EXPECT_EQ(a[3]["note"], "Not read: this answer is already at its size limit. Ask for this one by index.");
  EXPECT_FALSE(a[3].contains("text"));
  // The fourth text is still reachable by index, and then all 30,000 characters arrive because
  // neither cut applies.
  const json by_index =
      answer_json(box.call("read_attachments", {{"id", four}, {"index", 4}}))["attachments"][0];
  EXPECT_EQ(by_index["text"].get<std::string>().size(), 30'000u);
  EXPECT_FALSE(by_index.contains("note"));

  // One sheet of 25,000 characters: the workbook cuts it at 20,000 with its own note, the answer
  // cuts that again at 20,000.
  std::string rows;
  // The 250 rows of 99 characters make 24,750, and the 249 line breaks between them bring the
  // sheet to 24,999, the figure in the workbook's note.
  for (int i = 0; i < 250; ++i)
    rows += "<row><c t=\"inlineStr\"><is><t>" + std::string(99, 'x') + "</t></is></c></row>";
  const std::string book =
      testkit::ZipBuilder().add("xl/worksheets/sheet1.xml", testkit::sheet_xml(rows)).bytes();
  const std::int64_t wb = mail_with("book", part("big.xlsx", "application/octet-stream", book));
  const json cut = answer_json(box.call("read_attachments", {{"id", wb}}))["attachments"][0];
  const std::string sheet_note = "[This sheet was cut at 20000 of 24999 characters.]";
  // The workbook puts its note after the 20,000 characters it keeps, so the answer's own cut at
  // 20,000 removes that note again.
  EXPECT_EQ(cut["text"].get<std::string>().find(sheet_note), std::string::npos);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check and leaves the total open.
  EXPECT_EQ(cut["note"].get<std::string>().rfind("Truncated at 20000 characters of ", 0), 0u);
  // By index the second cut does not happen, so the workbook's note survives inside the text. The
  // answer adds no note key, because it shortened nothing itself.
  const json whole = answer_json(box.call("read_attachments", {{"id", wb}, {"index", 1}}))["attachments"][0];
  EXPECT_NE(whole["text"].get<std::string>().find(sheet_note), std::string::npos)
      << whole["text"].get<std::string>().substr(19'990);
  EXPECT_FALSE(whole.contains("note"));
}

TEST_F(Attachments, SizeLimitsToTheByte) {
  // The sizes come in pairs around two limits: 15 * 1024 * 1024 = 15,728,640 bytes for reading as
  // text and 3,000,000 bytes for handing over, each with a neighbour one byte larger.
  const std::string parts = part("edge.txt", "text/plain", std::string(15'728'640, 'e')) +
                            part("over.txt", "text/plain", std::string(15'728'641, 'o')) +
                            part("three.bin", "application/octet-stream", std::string(3'000'000, '\x01')) +
                            part("three1.bin", "application/octet-stream", std::string(3'000'001, '\x02'));
  const std::int64_t id = mail_with("sizes", parts);
  const json a = answer_json(box.call("read_attachments", {{"id", id}}))["attachments"];
  ASSERT_EQ(a.size(), 4u);
  // A file exactly at the limit is still read and then cut like other long texts; one byte more
  // and only its size and a note are given.
  EXPECT_EQ(a[0]["note"], "Truncated at 20000 characters of 15728640.");
  EXPECT_EQ(a[1]["note"], "Too large to read as text here; open it in TavenoDesk.");
  EXPECT_EQ(a[1]["size"], 15'728'641);
  EXPECT_FALSE(a[1].contains("text"));
  // Indexes count from 1, so 3 is three.bin, the file exactly at the hand-over limit.
  const json handed = answer_json(box.call("get_attachment", {{"id", id}, {"index", 3}}));
  EXPECT_EQ(handed["size"], 3'000'000);
  EXPECT_EQ(core::base64_decode_exact(handed["base64"].get<std::string>()), std::string(3'000'000, '\x01'));
  const ToolOutcome refused = box.call("get_attachment", {{"id", id}, {"index", 4}});
  EXPECT_EQ(refused.kind(), ToolOutcome::Kind::Refusal);
  EXPECT_EQ(refused.text(),
            "three1.bin is 3000001 bytes, larger than the 3 MB an AI can be handed. read_attachments "
            "reads its text; the person can save the file from TavenoDesk.");
}

TEST_F(Attachments, AMessageTheServerNoLongerHasFailsWithTheDownloadError) {
  const std::int64_t id = box.id(SeededMailbox::kFiles);
  const std::string uid = std::to_string(box.uid_of(id));
  // The mail is expunged on the server alone and no synchronisation follows, so the tools still
  // find the local row and fail only when they download.
  const auto gone =
      box.server().doveadm({"expunge", "-u", testkit::Dovecot::user(), "mailbox", "INBOX", "uid", uid});
  ASSERT_EQ(gone.status, 0) << gone.output;
  // The digest is taken after the expunge and before the calls, so the comparison at the end shows
  // whether a failed download altered the mailbox store.
  const std::string before = box.digest();
  const ToolOutcome read = box.call("read_attachments", {{"id", id}});
  EXPECT_EQ(read.kind(), ToolOutcome::Kind::Failure) << read.text();
  const ToolOutcome file = box.call("get_attachment", {{"id", id}, {"index", 1}});
  EXPECT_EQ(file.kind(), ToolOutcome::Kind::Failure);
  // Both tools have to pass on the same download error, word for word.
  EXPECT_EQ(file.text(), read.text());
  EXPECT_EQ(box.digest(), before);
}

}  // namespace
}  // namespace taveno::mcp
