/*
 * Builds the mailbox that the tool tests run against and gives them short ways to query and change
 * it. The constructor writes two accounts, saves hand-made mails on a Dovecot server, syncs
 * account 1 into the store, moves two dates and then fetches the bodies, in that order, since each
 * step works on what the one before it left. The second account is never synced, which gives tests
 * a mailbox with no mail. The helpers reach the store through db::lock_db, while tool calls go
 * through the dispatcher.
 */
#include "mcp/seeded_mailbox.hpp"

#include <gtest/gtest.h>

#include "accounts/secrets.hpp"
#include "docs/pdf_builder.hpp"
#include "docs/zip_builder.hpp"
#include "mail/attachment_files.hpp"
#include "mail/connections.hpp"
#include "mail/message/get_message.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/sent_sync.hpp"
#include "mail/sync_mail_fixture.hpp"
#include "mcp/dispatcher.hpp"
#include "support/event_recorder.hpp"
#include "support/test_ca.hpp"

namespace taveno::mcp::testing {

namespace {

using mail::sync::testing::rfc_date;

// Base64 in lines of 76, as mail carries it.
std::string b64_lines(std::string_view bytes) {
  const std::string out = mail::message::testing::b64(bytes);
  std::string lines;
  // substr cuts the last piece short by itself, so 80 characters give a line of 76 and one of 4.
  // Empty input gives no line.
  for (std::size_t at = 0; at < out.size(); at += 76) lines += out.substr(at, 76) + "\r\n";
  return lines;
}

// The header block is left open, without the blank line that ends it, so the caller can add more
// headers and must close it. The id turns into <id@test>, the form that the In-Reply-To and
// References values below have to use.
std::string headers(const std::string& subject, std::int64_t date, const std::string& id,
                    const std::string& from = "Ann Baker <ann@example.org>",
                    const std::string& to = "me@desk.test") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + rfc_date(date) +
         "\r\nMessage-ID: <" + id + "@test>\r\nMIME-Version: 1.0\r\n";
}

// extra must be whole header lines, each ending in CRLF, because it is put in just before
// Content-Type.
std::string text_mail(const std::string& subject, std::int64_t date, const std::string& id,
                      const std::string& body, const std::string& extra = {},
                      const std::string& from = "Ann Baker <ann@example.org>",
                      const std::string& to = "me@desk.test") {
  return headers(subject, date, id, from, to) + extra + "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body;
}

std::string workbook() {
  // A reader gets from a sheet name to its cells through these ids: "Stock" has rId2, and rId2
  // points to sheet2.xml.
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>";
  const std::string book =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
      "<sheet name=\"Prices\" r:id=\"rId1\"/><sheet name=\"Stock\" r:id=\"rId2\"/></sheets></workbook>";
  // The empty second string item keeps the third at index 2.
  return testkit::ZipBuilder()
      .add("xl/workbook.xml", book)
      .add("xl/_rels/workbook.xml.rels", rels)
      .add("xl/sharedStrings.xml",
           testkit::shared_strings_xml("<si><t>Brie</t></si><si/><si><t>Comt\xc3\xa9</t></si>"))
      .add("xl/worksheets/sheet1.xml",
           testkit::sheet_xml("<row><c t=\"s\"><v>0</v></c><c><v>12.5</v></c></row>"
                              "<row><c t=\"s\"><v>2</v></c><c><v>20</v></c></row>"))
      .add("xl/worksheets/sheet2.xml", testkit::sheet_xml("<row><c t=\"inlineStr\"><is><t>Cellar</t></is></c>"
                                                          "<c><v>40</v></c></row>"))
      .bytes();
}

// The part opens with the boundary b1, which must match the one named in the mail's Content-Type.
// It ends in the CRLF of its last Base64 line, so the next part can follow directly; the closing
// "--b1--" is left to the caller.
std::string attachment_part(const std::string& name, const std::string& mime, std::string_view bytes) {
  return "--b1\r\nContent-Type: " + mime + "; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64_lines(bytes);
}

// The length is given because the bytes contain zeros; without it the string would end at the
// first one, after 8 bytes. It is the PNG signature and the start of a header chunk, with no
// picture data.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

}  // namespace

// Gives exactly chars bytes, with a line break as every hundredth: positions 99, 199 and so on.
// 25,000 characters make 250 lines of 99 letters each.
std::string long_text(std::size_t chars, char letter) {
  std::string out;
  out.reserve(chars);
  while (out.size() < chars) out += (out.size() % 100 == 99) ? '\n' : letter;
  return out;
}

SeededMailbox::SeededMailbox() {
  // The trust and the password must both be in place before the first sync connects to the server.
  testkit::TestCa::instance().install_trust();
  accounts::install_credential_store(secrets_);
  // The password is filed under the user name, the same text that the account row below carries as
  // its secret_ref.
  secrets_->put(accounts::kMailSecretService, testkit::Dovecot::user(), testkit::Dovecot::password());
  exec(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, secret_ref) VALUES (1, "
      "'Desk', '" +
      testkit::Dovecot::user() + "', '127.0.0.1', " + std::to_string(server_.port()) + ", '127.0.0.1', '" +
      testkit::Dovecot::user() + "')");
  // No password is stored for this account and its port is not that of the test server. Its id of
  // 10 also lets tests tell number order from text order.
  exec(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, secret_ref) VALUES (10, "
      "'Second', "
      "'second@desk.test', '127.0.0.1', 1, '127.0.0.1', 'second@desk.test')");

  // The mails dated from day lie 60 seconds apart, so their order by date is fixed. The thread is
  // dated 100, 200 and 300 instead, and its middle mail is the one in Sent, so following it means
  // crossing folders.
  const std::int64_t day = 1'790'000'000;
  std::vector<std::string> inbox = {
      text_mail(kPlain, day, "plain", "Our plain offer for cheese.\r\n"),
      headers(kHtml, day + 60, "html") +
          "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <b>HTML</b></p>\r\n",
      text_mail(kThreadFirst, 100, "t1", "First.\r\n"),
      text_mail(kThreadReply, 300, "t3", "Third.\r\n",
                "In-Reply-To: <t2@test>\r\nReferences: <t1@test> <t2@test>\r\n"),
      text_mail(kNotFetched, day + 120, "later", "Fetched only when asked.\r\n"),
      text_mail(kLong, day + 180, "long", long_text(25'000)),
      // A subject of raw Latin-1 bytes, as careless mailers send it.
      text_mail("Caf\xe9 8bit", day + 240, "raw", "Raw.\r\n"),
      text_mail(kFresh, day + 300, "fresh", "Fresh.\r\n"),
      text_mail(kOld, day + 360, "old", "Old.\r\n"),
  };
  std::string files = headers(kFiles, day + 420, "files") +
                      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
                      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n";
  // The attachments differ in what can be read from them: a PDF with text, one whose page text is
  // empty, a document with an escaped ampersand, a workbook, a picture and a long text.
  files += attachment_part("report.pdf", "application/pdf", testkit::make_pdf({"Quarterly cheese report"}));
  files += attachment_part("scan.pdf", "application/pdf", testkit::make_pdf({""}));
  files += attachment_part(
      "notes.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      testkit::ZipBuilder()
          .add("word/document.xml", testkit::document_xml("<w:p><w:r><w:t>R&amp;D notes</w:t></w:r></w:p>"))
          .bytes());
  files += attachment_part("prices.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                           workbook());
  files += attachment_part("logo.png", "image/png", kPng);
  files += attachment_part("long.txt", "text/plain", long_text(45'000, 'b'));
  files += "--b1--\r\n";
  inbox.push_back(files);
  for (const std::string& m : inbox) server_.save("INBOX", m);
  // Sender and recipient are swapped, as this is our own reply, and it is saved as already seen.
  // It shares its subject with the inbox reply, so a lookup by subject needs the folder too.
  server_.save(
      "Sent",
      text_mail(kThreadReply, 200, "t2", "Second.\r\n", "In-Reply-To: <t1@test>\r\nReferences: <t1@test>\r\n",
                "Me <me@desk.test>", "Ann Baker <ann@example.org>"),
      "\\Seen");

  testkit::EventRecorder events;
  // Everything must be on the server by now, since later saves would not reach the store without
  // another sync.
  mail::sync::sync_folder(store(), events, kAccount, "INBOX", 300);
  mail::sync::sync_sent_folder(store(), events, kAccount);
  // The fresh pair is dated from kNow, so the ten-minute rule meets it at its edges.
  exec("UPDATE messages SET date_ts = " + std::to_string(kNow - 599) + " WHERE subject = 'Fresh 599'");
  // 600 seconds is exactly ten minutes, and the 599 above is one second less. These updates come
  // after the sync because they change stored rows; the mails on the server keep their own dates.
  exec("UPDATE messages SET date_ts = " + std::to_string(kNow - 600) + " WHERE subject = 'Old 600'");
  // This mail is left out of the fetching below, so that tests have one whose body is still to be
  // fetched.
  const std::int64_t not_fetched = id(kNotFetched);
  // The ids are gathered under the lock and the lock is released before the loop, because
  // get_message is handed the store itself and not the open connection.
  const std::vector<std::int64_t> all = [&] {
    return db::lock_db(store(), [](db::Connection& c) {
      db::Statement s = c.prepare("SELECT id FROM messages ORDER BY id");
      std::vector<std::int64_t> out;
      while (s.step()) out.push_back(s.column_int(0));
      return out;
    });
  }();
  for (const std::int64_t each : all) {
    if (each != not_fetched) mail::message::get_message(store(), each, false);
  }
}

// A destructor's body runs before the members are destroyed, so the connections are dropped while
// server_ still exists. The credential store is installed globally and has to be taken out again.
SeededMailbox::~SeededMailbox() {
  mail::drop_account_connections(kAccount);
  accounts::install_credential_store(nullptr);
}

// If several mails share the subject, the one with the lowest id is taken. A miss fails the test
// through EXPECT_GE but does not stop it, so the caller goes on with -1.
std::int64_t SeededMailbox::id(const std::string& subject, const std::string& folder) {
  const std::int64_t found = db::lock_db(store(), [&](db::Connection& c) -> std::int64_t {
    db::Statement s =
        c.prepare("SELECT id FROM messages WHERE subject = ?1 AND folder = ?2 ORDER BY id LIMIT 1");
    s.bind_all(subject, folder);
    return s.step() ? s.column_int(0) : -1;
  });
  EXPECT_GE(found, 0) << subject << " in " << folder;
  return found;
}

// Gives -1 for an unknown message, as count does when there is no row.
std::int64_t SeededMailbox::uid_of(std::int64_t message) {
  return count("SELECT uid FROM messages WHERE id = " + std::to_string(message));
}

ToolOutcome SeededMailbox::call(const std::string& tool, const nlohmann::json& arguments) {
  return call_mcp_tool(app(), tool, arguments);
}

// Writes the content of the tables as one string, so that two digests can be compared to show that
// nothing changed. SQLite's own tables and those whose names begin with msg_fts are left out, so a
// change there does not show.
std::string SeededMailbox::digest() {
  return db::lock_db(store(), [](db::Connection& c) {
    std::vector<std::string> tables;
    {
      db::Statement s = c.prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT "
          "LIKE "
          "'msg_fts%' ORDER BY name");
      while (s.step()) tables.push_back(s.column_text(0));
    }
    std::string all;
    for (const std::string& table : tables) {
      std::string row;
      db::Statement cols = c.prepare("SELECT name FROM pragma_table_info(?1)");
      cols.bind(1, table);
      while (cols.step())
        row += (row.empty() ? "" : " || ',' || ") + ("quote(\"" + cols.column_text(0) + "\")");
      // Hex, so that bytes that are no UTF-8 take part too.
      db::Statement s =
          c.prepare("SELECT hex(COALESCE(group_concat(" + row + ", char(10)), '')) FROM \"" + table + "\"");
      // An empty table still adds its name, thanks to the COALESCE.
      if (s.step()) all += "#" + table + "\n" + s.column_text(0) + "\n";
    }
    return all;
  });
}

void SeededMailbox::exec(const std::string& sql) {
  db::lock_db(store(), [&](db::Connection& c) { c.exec(sql); });
}

// Returns the first column of the first row, whatever it means, so it also serves to read an id or
// a uid. No row gives -1.
std::int64_t SeededMailbox::count(const std::string& sql) {
  return db::lock_db(store(), [&](db::Connection& c) -> std::int64_t {
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_int(0) : -1;
  });
}

// No row and an empty value both come back as an empty string.
std::string SeededMailbox::text(const std::string& sql) {
  return db::lock_db(store(), [&](db::Connection& c) -> std::string {
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_text(0) : std::string();
  });
}

// Dovecot itself keeps running; the account is pointed at the port of a stopped proxy instead. The
// open connections must be dropped as well, or they could go on reaching the real server. Nothing
// here sets the old port back, so fetch whatever a test needs from the server first.
void SeededMailbox::stop_server() {
  stopped_ = std::make_unique<testkit::FreezableProxy>(server_.port());
  stopped_->stop();
  mail::drop_account_connections(kAccount);
  exec("UPDATE accounts SET imap_port = " + std::to_string(stopped_->port()) + " WHERE id = 1");
}

}  // namespace taveno::mcp::testing
