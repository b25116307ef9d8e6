// One company's outreach against real servers: a touch goes out through the desk's sender (the
// kit's SMTP server, a private Dovecot) with its copy in Sent, a colleague of the lead answers,
// the mailbox sync brings INBOX and Sent in, and the next sequence for that company is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"
#include "services/settings_harness.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

using nlohmann::json;
using testkit::Dovecot;

// Sends one outreach mail over real SMTP and IMAP servers, then checks that an answer from the
// same company blocks a second sequence. SetUp stores the account, its password and two leads at
// Acme, one with an active sequence and one with a draft. The test sends the mail, records it by
// hand as sent, puts a colleague's answer into INBOX, syncs both folders and only then tries to
// start the draft. The message id returned by the send ties the touch row, the answer and the Sent
// copy together.
class OutreachEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    // The account row below binds this same address as its secret_ref (?1 is used twice), which
    // ties the account to its password.
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    db::lock_db(*desk_.store, [&](db::Connection& c) {
      db::Statement s = c.prepare(
          "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) "
          "VALUES (1, 'Shop', ?1, '127.0.0.1', ?2, '127.0.0.1', ?3, ?1)");
      s.bind_all(Dovecot::user(), static_cast<std::int64_t>(dovecot_.port()),
                 static_cast<std::int64_t>(relay_.starttls_port()));
      s.run();
      c.exec("INSERT INTO settings (key, value) VALUES ('outreach_from', '" + Dovecot::user() + "')");
      c.exec(
          "INSERT INTO leads (id, email, company, status) VALUES (1, 'lead@acme.test', 'Acme', "
          "'in_sequence'), "
          "(2, 'buyer@acme.test', 'Acme', 'in_sequence')");
      c.exec(
          "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (10, 1, 'fairs', 'active'), "
          "(20, 2, 'fairs', 'draft')");
      c.exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status) VALUES "
          "(10, 1, 0, 'Samples for Acme', 'b', 'scheduled'), (20, 1, 0, 'Hello Acme', 'b', 'pending')");
    });
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the account's connections go while both
    // servers are still up.
    mail::drop_account_connections(1);
    accounts::install_credential_store(nullptr);
  }

  std::string one(const std::string& sql) {
    return db::lock_db(*desk_.store, [&](db::Connection& c) {
      // Wrapped as a scalar subquery, the query gives one row whatever it finds: NULL or no match
      // becomes '(none)'. It may select only one column.
      db::Statement s = c.prepare("SELECT COALESCE(CAST((" + sql + ") AS TEXT), '(none)')");
      s.step();
      return s.column_text(0);
    });
  }
  testkit::Outcome call(const std::string& name, const json& args) { return desk_.call(name, args); }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  Dovecot dovecot_;
  // Built from dovecot_, so it has to be declared after it.
  testkit::SmtpRelay relay_{dovecot_};
  testkit::DeskCalls desk_;
};

TEST_F(OutreachEndToEnd, AColleaguesReplyStopsTheNextSequenceForTheCompany) {
  // The touch goes out the way every touch does, its Sent copy filed before the test goes on.
  const mail::MailAccount account =
      db::lock_db(*desk_.store, [](db::Connection& c) { return mail::load_account(c, 1); });
  mail::compose::SentCopyServices copy;
  copy.connect_imap = [](const mail::compose::SendAccount& a) { return mail::connect_imap(a); };
  copy.find_sent_folder = [](mail::imap::ImapClient& c) { return mail::find_sent_folder(c); };
  mail::compose::SendServices services;
  // Captures `copy` by value, so the callback holds its own hooks and doesn't depend on the local.
  services.file_sent_copy = [copy](const mail::compose::SendAccount& a,
                                   std::shared_ptr<const std::string> text) {
    mail::compose::save_to_sent(a, *text, copy);
  };
  mail::compose::OutgoingMail touch;
  touch.to = "lead@acme.test";
  touch.subject = "Samples for Acme";
  touch.body = "Shall I send you our autumn samples?";
  const std::string message_id = mail::compose::send_mail_smtp(account, touch, services);
  // Waits for the delivery first; at(0) would throw on an empty list.
  ASSERT_EQ(relay_.wait_deliveries(1).at(0).recipient, "lead@acme.test");
  ASSERT_EQ(dovecot_.uids("Sent").size(), 1u);
  // Recorded as the sending pass records a touch that went out.
  db::lock_db(*desk_.store, [&](db::Connection& c) {
    // The send time is an hour before SQLite's own clock, so the touch is already in the past when
    // the answer is judged.
    db::Statement s = c.prepare(
        "UPDATE sequence_touches SET status = 'sent', sent_at = strftime('%s','now') - 3600, sent_from = ?1, "
        "message_id = ?2 WHERE sequence_id = 10");
    s.bind_all(Dovecot::user(), message_id);
    s.run();
  });

  // Someone else at the company answers, through their own German mail program.
  dovecot_.save("INBOX",
                "From: Colleague <colleague@acme.test>\r\nTo: " + Dovecot::user() +
                    "\r\nSubject: RE: AW: Samples for Acme\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
                    "Message-ID: <reply1@acme.test>\r\nIn-Reply-To: " +
                    message_id + "\r\n\r\nPlease stop emailing us about this.\r\n");
  // Sent is synced too, since the count below looks for the outgoing mail among the stored
  // messages.
  for (const char* folder : {"INBOX", "Sent"}) {
    const testkit::Outcome synced = call("sync_account", {{"accountId", 1}, {"folder", folder}});
    ASSERT_TRUE(synced.ok) << folder << ": " << synced.text;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE folder IN ('SENT', 'Sent') AND message_id = '" +
                message_id + "'"),
            "1");

  // One send time, for the one touch of sequence 20.
  const testkit::Outcome refused =
      call("activate_sequence", {{"seqId", 20}, {"sendAts", json::array({2000000000})}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      json::parse(refused.text),
      "Not starting this one — someone at Acme has already replied. One conversation per company: reply "
      "to them there instead.");
  // Lead 1 ends as replied although the answer came from a colleague who is no lead, and the
  // refused sequence keeps its draft status.
  EXPECT_EQ(one("SELECT status FROM leads WHERE id = 1"), "replied");
  EXPECT_EQ(one("SELECT status FROM sequences WHERE id = 20"), "draft");

  // The same words, read on their own as a reply, are classed as a refusal.
  const testkit::Outcome plan = call("suggest_reply_plan", {{"body", "Please stop emailing us about this."}});
  ASSERT_TRUE(plan.ok) << plan.text;
  EXPECT_EQ(json::parse(plan.text)["outcome"], "not_interested") << plan.text;
}

}  // namespace
}  // namespace taveno::outreach
