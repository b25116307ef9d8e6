// The outbox: scheduling, cancelling and listing through the desk's command table over a real
// store, and the sending of one claimed row against the kit's SMTP server delivering into a
// private Dovecot (refusals from the scripted server): the mail that arrives, the row's end, the
// follow-ups in order, and a row whose stored attachments do not read never sent without them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "compose_gmime.hpp"
#include "compose_store.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "engine/link_queue.hpp"
#include "mail/compose/outbox.hpp"
#include "mail/compose/send_command.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

using json = nlohmann::json;
using testkit::Dovecot;

// The expected strings below spell this id out, as in "account_id":3 and "sent sync 3", so they
// must change along with it.
constexpr std::int64_t kAccount = 3;

// For tests that work on rows without sending them: there is an account for the rows to refer to,
// but no mail server.
class Outbox : public testing::ComposeStore {
 protected:
  // Goes through the desk's command, not straight into the table, and returns the new row's id.
  std::int64_t schedule(const json& input, std::int64_t send_at) {
    return answer("schedule_message", {{"input", input}, {"sendAt", send_at}}).get<std::int64_t>();
  }
  // Keys in extra replace the defaults or are added to them: mail({{"account_id", 99}}) changes
  // the account and keeps recipient, subject and body.
  static json mail(const json& extra = json::object()) {
    json in = {{"account_id", kAccount}, {"to", "bob@farm.test"}, {"subject", "Hello"}, {"body", "Hi"}};
    in.update(extra);
    return in;
  }
  void SetUp() override { add_account(kAccount); }
};

TEST_F(Outbox, ScheduledMailIsStoredAsSent) {
  // A send time long past is stored as given. Left-out attachments become an empty list, while a
  // left-out cc or from_alias becomes NULL.
  const std::int64_t past = schedule(mail(), 1000);
  EXPECT_EQ(rows("SELECT status, send_at, attachments_json, cc, from_alias FROM outbox WHERE id=" +
                 std::to_string(past)),
            (std::vector<std::string>{"pending|1000|[]|NULL|NULL"}));
  // The second file gives its keys in another order; the stored text has filename, mime, data_b64
  // for both.
  const json two = {{{"filename", "a.pdf"}, {"mime", "application/pdf"}, {"data_b64", "JVBE"}},
                    {{"mime", "text/plain"}, {"data_b64", "aGk="}, {"filename", "b.txt"}}};
  const std::int64_t with =
      schedule(mail({{"attachments", two}, {"from_alias", "Sales <s@shop.test>"}}), 2000);
  EXPECT_EQ(rows("SELECT attachments_json, from_alias FROM outbox WHERE id=" + std::to_string(with)),
            (std::vector<std::string>{
                R"([{"filename":"a.pdf","mime":"application/pdf","data_b64":"JVBE"},)"
                R"({"filename":"b.txt","mime":"text/plain","data_b64":"aGk="}]|Sales <s@shop.test>)"}));
  const auto list = answer("list_outbox");
  ASSERT_EQ(list.size(), 2u);
  // The list gives the number of attachments, not their content, and a null error for a row that
  // has not failed.
  EXPECT_EQ(list[0].dump(),
            R"({"id":)" + std::to_string(past) +
                R"(,"account_id":3,"to_addrs":"bob@farm.test","subject":"Hello","send_at":1000,)"
                R"("status":"pending","error":null,"attach_count":0})");
  EXPECT_EQ(list[1]["attach_count"], 2);

  // No account 99 exists, so the foreign key stops the insert and the count stays at 2.
  EXPECT_EQ(refused("schedule_message", {{"input", mail({{"account_id", 99}})}, {"sendAt", 1}}),
            "database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
}

TEST_F(Outbox, CancelSparesARowBeingSent) {
  EXPECT_EQ(answer("list_outbox").dump(), "[]");
  // The send times run against the order of insertion, so the list must come back by send_at:
  // failed at 10, pending at 20, sending at 30.
  const std::int64_t sending = schedule(mail(), 30);
  const std::int64_t failed = schedule(mail(), 10);
  const std::int64_t pending = schedule(mail(), 20);
  exec("UPDATE outbox SET status='sending' WHERE id=" + std::to_string(sending));
  // A lone brace is not valid JSON. The row must still be listed, with an attach_count of 0, and
  // not make the whole list fail.
  exec("UPDATE outbox SET status='failed', error='smtp error: no', attachments_json='{' WHERE id=" +
       std::to_string(failed));
  const auto list = answer("list_outbox");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], failed);
  EXPECT_EQ(list[0]["error"], "smtp error: no");
  EXPECT_EQ(list[0]["attach_count"], 0);
  EXPECT_EQ(list[1]["id"], pending);
  EXPECT_EQ(list[2]["status"], "sending");

  // The answer is null whether the row was kept, deleted or never there, so the table has to show
  // what happened: the failed row goes and the one being sent stays.
  for (const std::int64_t id : {sending, failed, std::int64_t{777}})
    EXPECT_TRUE(answer("cancel_outbox", {{"id", id}}).is_null());
  EXPECT_EQ(
      rows("SELECT id, status FROM outbox ORDER BY id"),
      (std::vector<std::string>{std::to_string(sending) + "|sending", std::to_string(pending) + "|pending"}));
}

TEST_F(Outbox, TheGuardMakesTheTableInitSchemaMakes) {
  // Both descriptions are read before the drop, since SQLite removes a table's indexes along with
  // it.
  const auto columns = rows("SELECT * FROM pragma_table_info('outbox')");
  const auto index = rows("SELECT sql FROM sqlite_master WHERE name='idx_outbox_due'");
  exec("DROP TABLE outbox");
  // This listing is what makes the table again, so it must run before the two comparisons.
  EXPECT_EQ(answer("list_outbox").dump(), "[]");
  EXPECT_EQ(rows("SELECT * FROM pragma_table_info('outbox')"), columns);
  EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name='idx_outbox_due'"), index);
}

// Sending one claimed row for real.
class OutboxSend : public testing::ComposeStore {
 protected:
  // Trust, credential store and secret must be in place before a send connects. The secret is
  // filed under the user's name, which add_account_at also writes to the account's secret_ref.
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    add_account_at(relay_.starttls_port());
    // The defaults come first, as assigning them later would wipe out the replacements below.
    // Those note their calls in calls_, which lets a test check which follow-ups ran and in what
    // order.
    hooks_ = default_send_hooks();
    hooks_.services.file_sent_copy = [this](const SendAccount&, std::shared_ptr<const std::string>) {
      calls_.push_back("sent copy");
    };
    hooks_.mark_thread_replied = [this](core::AppHandle&, std::int64_t id, const std::string& message_id) {
      calls_.push_back("mark " + std::to_string(id) + " " + message_id);
      // The call is noted before the throw, so a failed attempt still shows in calls_.
      if (mark_fails_) throw core::AppError::imap("flag update refused");
    };
    hooks_.spawn_sent_sync_after_send = [this](core::AppHandle&, std::int64_t id) {
      calls_.push_back("sent sync " + std::to_string(id));
    };
    hooks_.has_engine_grant = [] { return true; };
  }
  void TearDown() override {
    // The wake and the credential store are reached through free functions and outlive the
    // fixture, so what this test left in them is cleared for the next.
    engine::engine_link_wake().try_take();
    accounts::install_credential_store(nullptr);
  }

  // Points the one account at a given server. email_sql goes into the statement as an SQL
  // expression: "?2" takes the bound user, and another expression can store a value no binding
  // would. REPLACE deletes the old account row first, which can take rows that refer to it along,
  // so call this before claiming the row to be sent.
  void add_account_at(std::uint16_t smtp_port, const std::string& email_sql = "?2") {
    db::lock_db(*db_, [&](db::Connection& conn) {
      db::Statement account = conn.prepare(
          "INSERT OR REPLACE INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, "
          "secret_ref) "
          "VALUES (?1, 'Shop', " +
          email_sql + ", '127.0.0.1', 1, '127.0.0.1', ?3, ?2)");
      account.bind_all(kAccount, Dovecot::user(), static_cast<std::int64_t>(smtp_port));
      account.run();
    });
  }
  // A row scheduled and claimed, as the scheduler hands it over.
  db::DueOutboxRow claimed(const json& extra = json::object()) {
    // The recipient is Dovecot's own user, so the relay has a mailbox to deliver to.
    json in = {
        {"account_id", kAccount}, {"to", Dovecot::user()}, {"subject", "Order 7"}, {"body", "Attached."}};
    in.update(extra);
    answer("schedule_message", {{"input", in}, {"sendAt", 5}});
    return db::lock_db(*db_, [](db::Connection& conn) {
      // Takes the first due row, and at(0) throws if there is none. Marking it as sending under
      // the same lock keeps the next call from getting it again, so two calls in a row give two
      // different rows.
      db::DueOutboxRow row = db::query_due_outbox(conn, 10).at(0);
      conn.exec("UPDATE outbox SET status='sending' WHERE id=" + std::to_string(row.id));
      return row;
    });
  }
  // Keeps the log lines that begin with "outbox: ", so messages from other parts do not disturb a
  // comparison.
  std::vector<std::string> outbox_lines() {
    std::vector<std::string> out;
    for (const auto& line : db::testing::debug_log_messages())
      if (line.starts_with("outbox: ")) out.push_back(line);
    return out;
  }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  // Must stay above relay_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  SendHooks hooks_;
  std::vector<std::string> calls_;
  // Makes the mark_thread_replied hook throw after it has noted its call.
  bool mark_fails_ = false;
};

TEST_F(OutboxSend, ASentRowGoesOutWithItsFileAndLeavesTheOutbox) {
  // Control bytes, a 0xFF and both kinds of line end would show up any treatment of the file as
  // text. The base64 below is the same 21 bytes in 28 characters.
  const std::string pdf = "%PDF-1.4\n\x01\x02\xff binary\r\n";
  const std::string b64 = "JVBERi0xLjQKAQL/IGJpbmFyeQ0K";
  const db::DueOutboxRow row =
      claimed({{"in_reply_to", "<orig@farm.test>"},
               {"attachments",
                {{{"filename", "Invoice INV-7.pdf"}, {"mime", "application/pdf"}, {"data_b64", b64}}}}});
  EXPECT_TRUE(send_due_outbox_row(hooks_, *db_, *app_, row));

  // The mail is checked as it was delivered and read by GMime, not by the code that wrote it.
  const auto delivered = relay_.wait_deliveries(1);
  ASSERT_EQ(delivered.size(), 1u);
  const auto parsed = testing::parse_with_gmime(delivered[0].message);
  EXPECT_EQ(parsed.subject, "Order 7");
  EXPECT_EQ(parsed.in_reply_to, "<orig@farm.test>");
  EXPECT_EQ(parsed.attachment_filenames, (std::vector<std::string>{"Invoice INV-7.pdf"}));
  EXPECT_EQ(parsed.attachment_bytes, (std::vector<std::string>{pdf}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  // The follow-ups in order: the copy for Sent, the mark on the mail replied to, then the sync.
  // The 3 is the account's id, not the row's.
  EXPECT_EQ(calls_, (std::vector<std::string>{"sent copy", "mark 3 <orig@farm.test>", "sent sync 3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_link_queue"), 1);
}

// The Message-ID a row is given when it is scheduled is the one its mail goes out with, and the
// one a restore's Sent check looks for: an earlier mail to the same person with the same subject
// in Sent does not settle the row, its own Message-ID there does.
TEST_F(OutboxSend, TheMessageIdGivenAtSchedulingIsTheSentOneAndTheOnlyOneSentIsSearchedFor) {
  const db::DueOutboxRow row = claimed();
  ASSERT_TRUE(row.message_id.has_value());
  // The domain of the Message-ID is the part of the account's address after the @.
  const std::string domain = Dovecot::user().substr(Dovecot::user().find('@') + 1);
  EXPECT_TRUE(row.message_id->starts_with("<") && row.message_id->ends_with("@" + domain + ">"))
      << *row.message_id;
  EXPECT_TRUE(send_due_outbox_row(hooks_, *db_, *app_, row));
  const auto delivered = relay_.wait_deliveries(1);
  ASSERT_EQ(delivered.size(), 1u);
  // The search includes the line end, so the header must hold this id and nothing after it.
  EXPECT_NE(delivered[0].message.find("Message-ID: " + *row.message_id + "\r\n"), std::string::npos);

  // Two held rows to one person with one subject; Sent holds the first one's copy only.
  const db::DueOutboxRow first = claimed(), second = claimed();
  db::lock_db(*db_, [&](db::Connection& conn) {
    // No WHERE is needed: the row sent above has left the table, so these two are all there is.
    // held_seen=1 marks them as already shown, without which neither would be released.
    conn.exec("UPDATE outbox SET status='held', held_seen=1, error='" +
              std::string(db::sql::kOutboxHeldAfterRestoreText) + "'");
    // Subject and recipient fit both rows; the Message-ID is that of the first alone.
    db::Statement copy = conn.prepare(
        "INSERT INTO messages (account_id, folder, uid, message_id, subject, to_addrs, date_ts) VALUES "
        "(?1, 'SENT', 1, ?2, 'Order 7', ?3, 100)");
    copy.bind_all(kAccount, *first.message_id, Dovecot::user());
    copy.run();
    // Counts the rows put back to pending. The first is not among them: its mail is in Sent, so it
    // ends as failed and does not go out twice.
    EXPECT_EQ(release_held_outbox(conn, kAccount), 1);
  });
  EXPECT_EQ(rows("SELECT id, status FROM outbox ORDER BY id"),
            (std::vector<std::string>{std::to_string(first.id) + "|failed",
                                      std::to_string(second.id) + "|pending"}));
}

TEST_F(Outbox, AHeldRowStaysHeldUntilThePageHasShownItAndWithoutAMessageIdForGood) {
  const std::int64_t shown = schedule(mail(), 1000), legacy = schedule(mail(), 1000);
  const std::string held = db::sql::kOutboxHeldAfterRestoreText;
  // Two statements in one call: the first holds both rows, the second takes the Message-ID from
  // the legacy one.
  exec("UPDATE outbox SET status='held', error='" + held +
       "'; UPDATE outbox SET message_id=NULL WHERE id=" + std::to_string(legacy));
  const auto release = [&] {
    return db::lock_db(*db_, [](db::Connection& conn) { return release_held_outbox(conn, kAccount); });
  };
  EXPECT_EQ(release(), 0) << "not shown yet";
  // Not just a check: listing the outbox is what records the held rows as shown, and the release
  // after it depends on that.
  EXPECT_EQ(answer("list_outbox").size(), 2u);
  EXPECT_EQ(release(), 1);
  // The legacy row was shown as well, but without a Message-ID there is nothing to look for in
  // Sent, so it stays held.
  EXPECT_EQ(rows("SELECT id, status FROM outbox ORDER BY id"),
            (std::vector<std::string>{std::to_string(shown) + "|pending", std::to_string(legacy) + "|held"}));
}

TEST_F(OutboxSend, NoReplyMarksNothingAndAFailedMarkStillCountsAsSent) {
  // With no in_reply_to there is no original to mark, so that step is missing from the calls.
  EXPECT_TRUE(send_due_outbox_row(hooks_, *db_, *app_, claimed()));
  EXPECT_EQ(calls_, (std::vector<std::string>{"sent copy", "sent sync 3"}));

  // Leaves the calls of the second send alone in the list.
  calls_.clear();
  mark_fails_ = true;
  const db::DueOutboxRow row = claimed({{"in_reply_to", "<orig@farm.test>"}});
  EXPECT_TRUE(send_due_outbox_row(hooks_, *db_, *app_, row));
  // The mail is already out when the mark fails, so the error goes to the log and not to the row,
  // and the sync still follows.
  EXPECT_EQ(outbox_lines(),
            (std::vector<std::string>{"outbox: id=" + std::to_string(row.id) +
                                      " sent, but marking the original read failed: imap error: "
                                      "flag update refused"}));
  EXPECT_EQ(calls_.back(), "sent sync 3");
  // Two sends, two deliveries: the failed mark did not cause the mail to be sent again.
  EXPECT_EQ(relay_.wait_deliveries(2).size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(OutboxSend, ARowThatCannotGoOutFailsWithItsReason) {
  testkit::FakeSmtpOptions options;
  options.transport = testkit::SmtpTransport::StartTls;
  options.refuse_rcpt = Dovecot::user();
  testkit::FakeSmtpServer refusing(options);
  add_account_at(refusing.port());
  // It is a reply, so a mark made in spite of the refusal would show in calls_ at the end.
  const db::DueOutboxRow refused_row = claimed({{"in_reply_to", "<orig@farm.test>"}});
  EXPECT_FALSE(send_due_outbox_row(hooks_, *db_, *app_, refused_row));
  const auto refused_state =
      rows("SELECT status, error FROM outbox WHERE id=" + std::to_string(refused_row.id));
  ASSERT_EQ(refused_state.size(), 1u);
  // Only the start is compared, as the rest of the text depends on the server's reply.
  EXPECT_TRUE(refused_state[0].starts_with("failed|smtp error: ")) << refused_state[0];

  // An account row that does not read: its error, before any connection.
  add_account_at(refusing.port(), "CAST(X'FF' AS TEXT)");
  // The refused send has already connected, so the check below compares with this number and not
  // with zero.
  const int connections = refusing.connections();
  const db::DueOutboxRow unreadable = claimed();
  EXPECT_FALSE(send_due_outbox_row(hooks_, *db_, *app_, unreadable));
  const auto unreadable_state =
      rows("SELECT status, error FROM outbox WHERE id=" + std::to_string(unreadable.id));
  ASSERT_EQ(unreadable_state.size(), 1u);
  EXPECT_TRUE(unreadable_state[0].starts_with("failed|database error: ")) << unreadable_state[0];
  EXPECT_EQ(refusing.connections(), connections);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_link_queue"), 0);
}

TEST_F(OutboxSend, AStoredListThatDoesNotReadIsNeverSentWithoutItsFiles) {
  testkit::FakeSmtpServer server;
  add_account_at(server.port());
  db::DueOutboxRow row = claimed();
  // First a list that is valid JSON but lacks a file's type and content, then text that is no JSON
  // at all.
  for (const char* damaged : {"[{\"filename\":\"a.pdf\"}]", "not json"}) {
    // Only the row in hand is damaged; the stored one keeps its empty list. The send must
    // therefore go by the row it was given.
    row.attachments_json = damaged;
    // The round before left the row failed, so it is put back to its claimed state.
    exec("UPDATE outbox SET status='sending' WHERE id=" + std::to_string(row.id));
    EXPECT_FALSE(send_due_outbox_row(hooks_, *db_, *app_, row));
    EXPECT_EQ(
        rows("SELECT status, error FROM outbox WHERE id=" + std::to_string(row.id)),
        (std::vector<std::string>{"failed|This scheduled message was not sent: its attachments could not be "
                                  "read back from the outbox."}));
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(OutboxSend, APoisonedStoreLeavesTheRowAsItIs) {
  testkit::FakeSmtpServer server;
  add_account_at(server.port());
  const db::DueOutboxRow row = claimed();
  // An exception that escapes from inside the lock poisons the store, and later work through db_
  // is refused.
  EXPECT_THROW(
      db::lock_db(*db_, [](db::Connection&) -> int { throw std::logic_error("a task failed inside"); }),
      std::logic_error);
  EXPECT_FALSE(send_due_outbox_row(hooks_, *db_, *app_, row));
  EXPECT_EQ(server.connections(), 0);
  // Reads through a connection of its own, since db_ can no longer be used. The row is still
  // marked as sending, which leaves its outcome to the next start.
  db::Connection conn = store_.open();
  EXPECT_EQ(db::testing::query_text(conn, "SELECT status FROM outbox WHERE id=" + std::to_string(row.id)),
            "sending");
}

// The hand-over record is written while the mail's last byte is on its way and leaves with the
// row's outcome, sent or failed.
TEST_F(OutboxSend, TheHandOverRecordLivesOnlyWhileTheServerHasTheMail) {
  std::vector<std::string> seen;
  // This hook runs after the server has taken the mail and before the row is settled, so it is the
  // moment at which the record can be seen.
  hooks_.services.file_sent_copy = [&](const SendAccount&, std::shared_ptr<const std::string>) {
    seen = rows("SELECT road, item_id, mailbox FROM send_handovers");
  };
  const db::DueOutboxRow row = claimed();
  EXPECT_TRUE(send_due_outbox_row(hooks_, *db_, *app_, row));
  EXPECT_EQ(seen, (std::vector<std::string>{"outbox|" + std::to_string(row.id) + "|" + Dovecot::user()}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_handovers"), 0);

  // The failing way out: the refused recipient ends the send, and no record may be left behind.
  testkit::FakeSmtpOptions options;
  options.refuse_rcpt = Dovecot::user();
  testkit::FakeSmtpServer refusing(options);
  add_account_at(refusing.port());
  EXPECT_FALSE(send_due_outbox_row(hooks_, *db_, *app_, claimed()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_handovers"), 0);
}

// At start, a claimed row that never reached the server's last step is sent again by the next
// pass; one that did may have gone out, so it shows as failed. Another road's record stays.
TEST_F(Outbox, AtStartOnlyAHandedOverRowIsFailed) {
  const std::int64_t never_tried = schedule(mail(), 5), handed_over = schedule(mail(), 5);
  exec("UPDATE outbox SET status='sending'");
  // The batch record carries the id of the row that was never tried. Matching by id without the
  // road would wrongly fail that row.
  exec("INSERT INTO send_handovers VALUES ('outbox', " + std::to_string(handed_over) +
       ", '<m@x>', 'a@b', 1), ('batch', " + std::to_string(never_tried) + ", '<n@x>', 'a@b', 1)");
  db::Connection conn = store_.open();
  // init_schema does the settling, so calling it on a fresh connection plays the part of a start.
  db::init_schema(conn);
  EXPECT_EQ(
      db::testing::query_rows(conn, "SELECT id, status, COALESCE(error,'') FROM outbox ORDER BY id"),
      (std::vector<std::string>{std::to_string(never_tried) + "|pending|",
                                std::to_string(handed_over) + "|failed|" + db::sql::kOutboxMayHaveGoneText}));
  // The outbox record is gone once its row has been settled.
  EXPECT_EQ(db::testing::query_rows(conn, "SELECT road FROM send_handovers"),
            (std::vector<std::string>{"batch"}));
}

TEST_F(OutboxSend, ADeskStoppedAfterTheServerTookTheMailReportsItAtTheNextStart) {
  const db::DueOutboxRow row = claimed();
  const std::filesystem::path data_dir = store_.dir.data_dir();
  // With no engine grant, the send ends with the two deletes described below, on which the choice
  // of the step to stop at rests.
  hooks_.has_engine_grant = [] { return false; };
  // Opens the store and an app of its own, so each run begins like a newly started desk.
  const testkit::CrashHarness::Scenario send = [&] {
    db::Db db(db::open_store(data_dir));
    testkit::TestApp app;
    // The note carries the result out of the run.
    testkit::CrashHarness::note(send_due_outbox_row(hooks_, db, app, row) ? "sent" : "not sent");
  };
  // Uninterrupted, the last two steps delete the sent row and its hand-over record; the desk
  // dies just before the first.
  const testkit::CrashRun whole = testkit::CrashHarness::run(send);
  ASSERT_EQ(whole.notes, (std::vector<std::string>{"sent"}));
  const std::size_t steps = whole.steps;
  ASSERT_EQ(relay_.accepted(), 1u);

  // Again from the claimed row, killed before that last step.
  {
    db::Connection conn = store_.open();
    // The whole run deleted the row, and scheduling again would give another id, so it is written
    // back by hand under the id that the scenario's row holds.
    db::Statement put = conn.prepare(
        "INSERT INTO outbox (id, account_id, to_addrs, subject, body, attachments_json, send_at, status) "
        "VALUES (?1, ?2, ?3, 'Order 7', 'Attached.', '[]', 5, 'sending')");
    put.bind_all(row.id, kAccount, Dovecot::user());
    put.run();
  }
  // One less than the full count stops at the first of the last two steps: if a whole run takes
  // 10, this one ends at step 9, with both deletes still undone.
  const testkit::CrashRun killed = testkit::CrashHarness::run(send, steps - 1);
  ASSERT_TRUE(killed.killed) << killed.error;
  EXPECT_EQ(killed.stopped_at, core::StepKind::StoreWrite);
  // The server took the mail in the killed run too, so sending the row again would give the
  // recipient a duplicate.
  EXPECT_EQ(relay_.accepted(), 2u);

  db::Connection conn = store_.open();
  // The next start finds the row still marked as sending along with its hand-over record, and so
  // reports it as failed and does not queue it again.
  db::init_schema(conn);
  EXPECT_EQ(db::testing::query_rows(conn, "SELECT status, error FROM outbox"),
            (std::vector<std::string>{std::string("failed|") + db::sql::kOutboxMayHaveGoneText}));
}

}  // namespace
}  // namespace taveno::mail::compose
