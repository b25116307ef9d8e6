// Reply marking and the single-message commands against a private Dovecot: the store changes at
// once, the server follows from the command pool, failures are only logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/sync/message_commands.hpp"
#include "mail/sync/read_state.hpp"
#include "mail/sync/reply_marking.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;
using testkit::Dovecot;
using testkit::sample_message;

// Exercises reply marking, flag setting, the queued read push and snoozing, checking the local row
// as soon as a call returns and the server's flags or the debug log after that. Pushes that run in
// the background are awaited by polling, whereas push_read_flag_task is called directly and can be
// checked at once. Store rows and server messages are created separately, so a uid given to a row
// has to match the order in which the messages were saved to that folder. A scripted server stands
// in where one particular command must be refused, and the snooze test uses the store alone.
constexpr std::int64_t kAccount = 1;

// Polls up to 200 times with 50 ms pauses, so it gives up after about 10 seconds plus the time the
// checks take. The final call catches a change that arrived during the last pause.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

using testkit::error_text;

class ReplyAndFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = store_.add_account(kAccount, Dovecot::user(), server_.port(), Dovecot::password());
  }
  // Runs before the members are destroyed, so the cached connections are dropped while the server
  // still exists.
  void TearDown() override { drop_account_connections(kAccount); }
  // Every row gets account 1 and the same thread key, so all rows added in one test belong to one
  // conversation. The date is bound as a string and cannot carry NULL, so an undated message needs
  // the second statement.
  void add(const std::string& folder, std::int64_t uid, const std::string& message_id, const char* date,
           bool seen = false) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, message_id, thread_key, date_ts, seen, subject, "
        "snippet) VALUES (1, ?1, ?2, ?3, '<root@x>', CAST(?4 AS INTEGER), ?5, 's', 's')",
        folder, uid, message_id, date ? std::string(date) : std::string(), seen ? 1 : 0);
    if (!date)
      store_.exec_bound("UPDATE messages SET date_ts = NULL WHERE folder=?1 AND uid=?2", folder, uid);
  }
  // Gives three digits: seen, answered, and whether answered_at is set. "100" is read but not
  // answered. The account is not part of the lookup, so a test must not use the same folder and
  // uid under two accounts.
  std::string state(const std::string& folder, std::int64_t uid) {
    return store_.query_text(
        "SELECT seen || answered || (answered_at IS NOT NULL) FROM messages WHERE folder=?1 AND "
        "uid=?2",
        folder, uid);
  }

  Dovecot server_;
  SyncStore store_;
  MailAccount account_;
};

TEST_F(ReplyAndFlags, AReplyMarksItsCopiesAndTheEarlierThread) {
  for (int i = 1; i <= 4; ++i) server_.save("INBOX", sample_message("m" + std::to_string(i)));
  server_.save("Archive", sample_message("copy"));
  server_.save("Sent", sample_message("sent"));
  add("INBOX", 1, "<early@x>", "100");
  add("INBOX", 2, "<undated@x>", nullptr);
  add("INBOX", 3, "<r@x>", "200");
  add("Archive", 1, "<r@x>", "200");
  add("INBOX", 4, "<later@x>", "300");
  add("SENT", 1, "<mine@x>", "50");

  // The result counts the copies carrying the Message-ID (INBOX 3 and Archive 1), not the four
  // messages that became read. White space around the id is ignored. The copies' date of 200 is
  // the dividing line: the message at 100 and the undated one become read only, the one at 300
  // stays unread, and the user's own SENT message is untouched despite its date of 50.
  EXPECT_EQ(mark_thread_replied(store_.shared_db(), kAccount, " \t<r@x>\n"), 2);
  EXPECT_EQ(state("INBOX", 3), "111");
  EXPECT_EQ(state("Archive", 1), "111");
  EXPECT_EQ(state("INBOX", 1), "100");
  EXPECT_EQ(state("INBOX", 2), "100");
  EXPECT_EQ(state("INBOX", 4), "000");
  EXPECT_EQ(state("SENT", 1), "000");
  EXPECT_EQ(
      store_.query_text("SELECT source || '|' || reason || '|' || seen || '|' || count FROM read_changes"),
      "reply|You sent a reply in this conversation|1|4");
  // The answered copies come first, then the earlier messages of the thread. All four were unread
  // before, so all four are logged.
  EXPECT_EQ(store_.query_text("SELECT refs FROM read_changes"),
            ",1|INBOX|3,1|Archive|1,1|INBOX|1,1|INBOX|2,");

  // The queue tracks read changes only, so an empty queue says nothing about \Answered. That is
  // why the flags of the two answered copies are polled separately, while the plain read flags
  // below are compared directly.
  ASSERT_TRUE(eventually([&] { return store_.pending_count() == 0; })) << store_.pending_count();
  ASSERT_TRUE(eventually([&] { return server_.flags("INBOX", 3) == "\\Answered \\Seen"; }))
      << server_.flags("INBOX", 3);
  EXPECT_TRUE(eventually([&] { return server_.flags("Archive", 1) == "\\Answered \\Seen"; }));
  EXPECT_EQ(server_.flags("INBOX", 1), "\\Seen");
  EXPECT_EQ(server_.flags("INBOX", 2), "\\Seen");
  EXPECT_EQ(server_.flags("INBOX", 4).find("\\Seen"), std::string::npos);
  EXPECT_EQ(server_.flags("Sent", 1).find("\\Seen"), std::string::npos);

  // Answering an already read message logs only the thread's other unread messages: none here.
  EXPECT_EQ(mark_thread_replied(store_.shared_db(), kAccount, "<r@x>"), 2);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM read_changes"), 1);
  // Unknown and blank Message-IDs change nothing.
  EXPECT_EQ(mark_thread_replied(store_.shared_db(), kAccount, "<nobody@x>"), 0);
  EXPECT_EQ(mark_thread_replied(store_.shared_db(), kAccount, "  "), 0);
  EXPECT_EQ(state("INBOX", 4), "000");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM read_changes"), 1);
}

TEST_F(ReplyAndFlags, SetFlaggedStoresFirstAndPushesAfterwards) {
  server_.save("INBOX", sample_message("m1"), "\\Flagged");
  add("INBOX", 1, "<m1@x>", "100");
  // Makes the store agree with the flagged server copy, so that clearing the flag is a real change
  // on both sides.
  store_.exec_bound("UPDATE messages SET flagged=1");
  set_flagged(store_.shared_db(), kAccount, "INBOX", 1, false);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages"), 0);
  EXPECT_TRUE(eventually([&] { return server_.flags("INBOX", 1).find("\\Flagged") == std::string::npos; }))
      << server_.flags("INBOX", 1);

  // An account deleted meanwhile: the local UPDATE stands, the load's error is answered.
  EXPECT_EQ(error_text([&] { set_flagged(store_.shared_db(), 7, "INBOX", 1, true); }),
            "database error: Query returned no rows");

  testkit::FreezableProxy proxy(server_.port());
  proxy.stop();
  store_.add_account(2, "down@example.org", proxy.port(), "pw");
  add("INBOX", 5, "<m5@x>", "100");
  // The helper files every row under account 1, so this one is moved to the account whose server
  // is down.
  store_.exec_bound("UPDATE messages SET account_id=2 WHERE uid=5");
  // The call returns normally although the server cannot be reached. The stored flag stays set,
  // and the failure shows up only later in the log, hence the polling.
  set_flagged(store_.shared_db(), 2, "INBOX", 5, true);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE uid=5"), 1);
  EXPECT_TRUE(eventually([] {
    return SyncStore::debug_log().find(
               "set_flagged: local set, IMAP sync failed acct=2 uid=5: imap error: ") != std::string::npos;
  })) << SyncStore::debug_log();
}

TEST_F(ReplyAndFlags, AFailedReadPushLeavesOneQueueRow) {
  testkit::FreezableProxy proxy(server_.port());
  proxy.stop();
  const MailAccount down = store_.add_account(2, "down@example.org", proxy.port(), "pw");
  // The change is queued by hand first, since the push task is called here without the command
  // that would normally precede it.
  db::lock_db(store_.db(), [&](db::Connection& conn) { flag_pending_mark(conn, 2, "INBOX", 9, true); });
  push_read_flag_task(store_.db(), down, "INBOX", 9, true);
  EXPECT_NE(SyncStore::debug_log().find("mark_read: local set, IMAP sync failed acct=2 uid=9: imap error: "),
            std::string::npos)
      << SyncStore::debug_log();
  // The failed push keeps the existing row for a later retry and adds no second one.
  EXPECT_EQ(store_.pending_count(), 1);

  server_.save("INBOX", sample_message("m1"));
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { flag_pending_mark(conn, kAccount, "INBOX", 1, true); });
  push_read_flag_task(store_.db(), account_, "INBOX", 1, true);
  // pending_seen answers -1 when no row is queued: an accepted push removes its own entry. The row
  // of account 2 is still there, so a total count would not show this.
  EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", 1), -1);
  EXPECT_EQ(server_.flags("INBOX", 1), "\\Seen");
}

TEST(ReplyMarking, AnAnsweredFlagTheServerRefusesStaysLocal) {
  // Only the work after the sign-in is shortened: the sign-in keeps its full length however busy
  // the machine is, and the second attempt's connection is refused rather than left unanswered.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  using testkit::expect_line;
  using testkit::send_bytes;
  // The script fixes the exact order and tags of the commands on a single connection: sign-in,
  // select, read flag, NOOP, answered flag. A change in what the client sends, even one extra
  // command, has to be carried over here.
  testkit::ScriptedImapServer server({
      testkit::refuse_other_connections(),
      send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
      expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
      send_bytes("a1 OK [CAPABILITY IMAP4rev1] in\r\n"),
      expect_line("a2 SELECT \"INBOX\""),
      send_bytes("* 3 EXISTS\r\na2 OK [READ-WRITE] selected\r\n"),
      expect_line("a3 UID STORE 3 +FLAGS.SILENT (\\Seen)"),
      send_bytes("a3 OK done\r\n"),
      expect_line("a4 NOOP"),
      send_bytes("a4 OK done\r\n"),
      expect_line("a5 UID STORE 3 +FLAGS.SILENT (\\Answered)"),
      send_bytes("a5 NO [CANNOT] flag not allowed\r\n"),
      testkit::stall(),
  });
  SyncStore store;
  store.add_account(kAccount, "fake@example.org", server.port(), "pw");
  store.add_message(kAccount, "INBOX", 3, false, "<r@x>");

  // The one copy is counted whatever the server says later, because the result reflects the store.
  EXPECT_EQ(mark_thread_replied(store.shared_db(), kAccount, "<r@x>"), 1);
  // The answered flag's second attempt cannot reach the one-connection server either.
  EXPECT_TRUE(eventually([] {
    // The read flag is pushed before the answered one, so once this line is logged the read push
    // has finished too and the checks below need no polling.
    return SyncStore::debug_log().find("mark_reply_sent: IMAP answered failed acct=1 uid=3: imap error: ") !=
           std::string::npos;
  })) << SyncStore::debug_log();
  // The read flag went first and was accepted; the answered one was sent and refused (its second
  // attempt cannot reach the one-connection server, so that is the error logged).
  const std::vector<std::string> received = server.received();
  EXPECT_NE(std::find(received.begin(), received.end(), "a3 UID STORE 3 +FLAGS.SILENT (\\Seen)"),
            received.end());
  EXPECT_NE(std::find(received.begin(), received.end(), "a5 UID STORE 3 +FLAGS.SILENT (\\Answered)"),
            received.end());
  // The accepted read change has left the queue, and the refused answered flag was not put into
  // it.
  EXPECT_EQ(store.pending_count(), 0);
  EXPECT_EQ(store.query_text("SELECT seen || answered FROM messages WHERE uid=3"), "11");
  EXPECT_EQ(SyncStore::debug_log().find("IMAP seen failed"), std::string::npos);
  // The scale applies beyond this test, and there is no fixture here to restore it. The checks
  // above are all EXPECTs, which do not return early, so this line is reached even when one of
  // them fails.
  net::set_deadline_scale(1.0);
  drop_account_connections(kAccount);
}

TEST(SnoozeMessage, ASecondSnoozeMovesOnlyTheTime) {
  SyncStore store;
  snooze_message(store.db(), 1, "INBOX", 5, std::string("<a@x>"), 1000);
  // Same account, folder and uid as the call before, so the existing row is updated: the time goes
  // from 1000 to 2000 while the message id stays <a@x>.
  snooze_message(store.db(), 1, "INBOX", 5, std::string("<b@x>"), 2000);
  // Another uid gets its own row, which makes two rows from three calls. A missing Message-ID is
  // stored as NULL.
  snooze_message(store.db(), 1, "INBOX", 6, std::nullopt, 3000);
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM snoozed"), 2);
  EXPECT_EQ(store.query_text("SELECT message_id || '|' || until_ts FROM snoozed WHERE uid=5"), "<a@x>|2000");
  EXPECT_EQ(store.query_int("SELECT message_id IS NULL FROM snoozed WHERE uid=6"), 1);
}

}  // namespace
}  // namespace taveno::mail::sync
