// The read and answered marks as the page sets them: through the desk's real command table and
// the command pool, against a private Dovecot, a proxy that can drop the connection and a
// scripted server that refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;
using testkit::Dovecot;

// Follows a mark through three places: the row in messages, the queued row in flag_pending and the
// flag on the mail server. The push of mark_read may finish after its reply, so its effects on the
// server and the queue are polled with this helper, while mark_read_bulk and mark_answered are
// checked straight after they answer. Account 1 belongs to the private Dovecot set up by the
// fixture. Tests that need a failing server add account 2, behind a stopped proxy or a scripted
// refusal.
bool eventually(const std::function<bool()>& done) {
  // 200 rounds of 50 ms give a condition about 10 s to come true.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, since the loop ends with a sleep and the condition may have come true during
  // it.
  return done();
}

// Through query_int this gives the queued state, 1 for read and 0 for unread, or -1 when nothing
// is queued. An expected 0 therefore also proves that the row exists.
const char* const kPending =
    "SELECT seen FROM flag_pending WHERE account_id=?1 AND folder='INBOX' AND uid=?2";

// Starts each test with two INBOX messages on which server and store agree: uid 1 unread and uid 2
// read.
class MarkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    // The order matters: a new mailbox numbers its messages from 1 as they are saved, and the rows
    // added below rely on uids 1 and 2 with these same seen states.
    server_.save("INBOX", testkit::sample_message("first", "Tue, 1 Dec 2026 10:00:00 +0000"));
    server_.save("INBOX", testkit::sample_message("second", "Tue, 1 Dec 2026 11:00:00 +0000"), "\\Seen");
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    store_.add_message(1, "INBOX", 1, false);
    store_.add_message(1, "INBOX", 2, true);
  }
  void TearDown() override {
    // Connections are kept by account id, and the next test uses the same ids for other servers,
    // so none may be left over.
    drop_account_connections(1);
    drop_account_connections(2);
    net::set_deadline_scale(1.0);
  }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    return testkit::call_command(name, args, app_);
  }
  static nlohmann::json mark(std::int64_t account, std::int64_t uid, bool seen) {
    return {{"accountId", account}, {"folder", "INBOX"}, {"uid", uid}, {"seen", seen}};
  }
  bool server_seen(std::uint32_t uid) {
    return server_.flags("INBOX", uid).find("\\Seen") != std::string::npos;
  }

  // Declared first and so destroyed last, after the application handle and the store that point at
  // it.
  Dovecot server_;
  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
};

// Each case reverses the state the message starts with (uid 1 to read, uid 2 to unread), so a
// command that did nothing would fail.
TEST_F(MarkCommands, MarkReadStoresQueuesPushesAndClears) {
  struct Case {
    std::uint32_t uid;
    bool seen;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.uid);
    const testkit::Outcome out = call("mark_read", mark(1, c.uid, c.seen));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    EXPECT_EQ(store_.query_int("SELECT seen FROM messages WHERE uid=?1", static_cast<std::int64_t>(c.uid)),
              c.seen ? 1 : 0);
    EXPECT_TRUE(eventually([&] { return server_seen(c.uid) == c.seen; })) << server_.flags("INBOX", c.uid);
    // -1 means the queued row is gone, which is expected once the push has gone through.
    EXPECT_TRUE(
        eventually([&] { return store_.query_int(kPending, 1, static_cast<std::int64_t>(c.uid)) == -1; }));
  }
}

// The third message is saved on the server without a sync, so the store has no row for uid 3. The
// mark must still reach the server and must not invent a row.
TEST_F(MarkCommands, MarkReadOfAMessageNotStoredStillQueuesAndPushes) {
  server_.save("INBOX", testkit::sample_message("third", "Tue, 1 Dec 2026 12:00:00 +0000"));
  ASSERT_TRUE(call("mark_read", mark(1, 3, true)).ok);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE uid=3"), 0);
  EXPECT_TRUE(eventually([&] { return server_seen(3); }));
}

TEST_F(MarkCommands, TwoQuickMarksLeaveOnePendingRowWithTheLaterState) {
  testkit::FreezableProxy proxy(server_.port());
  proxy.stop();  // the pushes fail, so both marks stay queued
  store_.add_account(2, "other@example.test", proxy.port(), "pw");
  store_.add_message(2, "INBOX", 1, false);
  // Shortens the work deadlines so that pushes towards the stopped proxy give up quickly.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  ASSERT_TRUE(call("mark_read", mark(2, 1, true)).ok);
  ASSERT_TRUE(call("mark_read", mark(2, 1, false)).ok);
  // One row after two marks means the second replaced the first in the queue. Its state is 0, the
  // later mark, so a push made afterwards would not set the message to read again.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM flag_pending WHERE account_id=2"), 1);
  EXPECT_EQ(store_.query_int(kPending, 2, 1), 0);
  EXPECT_EQ(store_.query_int("SELECT seen FROM messages WHERE account_id=2 AND uid=1"), 0);
}

TEST_F(MarkCommands, AServerOutageIsLoggedAndTheMarkStaysPending) {
  testkit::FreezableProxy proxy(server_.port());
  proxy.stop();
  store_.add_account(2, "other@example.test", proxy.port(), "pw");
  store_.add_message(2, "INBOX", 7, false);
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  // The command answers ok although the server is down, because the local change has been made;
  // the failure shows only in the log.
  const testkit::Outcome out = call("mark_read", mark(2, 7, true));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  EXPECT_TRUE(eventually([] {
    return SyncStore::debug_log().find("mark_read: local set, IMAP sync failed acct=2 uid=7: ") !=
           std::string::npos;
  })) << SyncStore::debug_log();
  // Read after the log line has appeared, so the push is known to have failed by now and to have
  // left its row queued.
  EXPECT_EQ(store_.query_int(kPending, 2, 7), 1);
  EXPECT_EQ(store_.query_int("SELECT seen FROM messages WHERE account_id=2 AND uid=7"), 1);
}

TEST_F(MarkCommands, MarkReadForAnUnknownAccountAnswersTheStoresError) {
  const testkit::Outcome out = call("mark_read", mark(9, 1, true));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, R"("database error: Query returned no rows")");
}

TEST_F(MarkCommands, MarkReadBulkCountsWhatTheServerAccepted) {
  const testkit::Outcome empty = call("mark_read_bulk", {{"refs", nlohmann::json::array()}, {"seen", true}});
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "0");

  const nlohmann::json refs = nlohmann::json::array({{{"account_id", 1}, {"folder", "INBOX"}, {"uid", 1}},
                                                     {{"account_id", 1}, {"folder", "INBOX"}, {"uid", 2}}});
  // Uid 1 is unread already and uid 2 is read, yet the answer is 2: a message counts when the
  // server accepts the change, even if its flag stays the same.
  const testkit::Outcome out = call("mark_read_bulk", {{"refs", refs}, {"seen", false}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "2");
  EXPECT_EQ(store_.query_int("SELECT SUM(seen) FROM messages WHERE account_id=1"), 0);
  // No polling is needed, as the number in the reply already depends on the server's answers.
  EXPECT_FALSE(server_seen(2));
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM flag_pending"), 0);
}

TEST_F(MarkCommands, MarkAnsweredStoresOnlyWhatTheServerAccepted) {
  // The clock holds milliseconds and answered_at holds seconds, so 1'800'000'000'000 is stored as
  // 1'800'000'000. After 90 more seconds a second mark overwrites it with 1'800'000'090.
  testkit::FakeClock clock(1'800'000'000'000);
  testkit::ScopedClock installed(clock);
  ASSERT_TRUE(call("mark_answered", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}}).ok);
  EXPECT_NE(server_.flags("INBOX", 1).find("\\Answered"), std::string::npos);
  EXPECT_EQ(store_.query_int("SELECT answered FROM messages WHERE uid=1"), 1);
  EXPECT_EQ(store_.query_int("SELECT answered_at FROM messages WHERE uid=1"), 1'800'000'000);
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(call("mark_answered", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}}).ok);
  EXPECT_EQ(store_.query_int("SELECT answered_at FROM messages WHERE uid=1"), 1'800'000'090);
  // Marking as answered must not also mark as read, neither in the store nor on the server.
  EXPECT_EQ(store_.query_int("SELECT seen FROM messages WHERE uid=1"), 0);
  EXPECT_FALSE(server_seen(1));

  const testkit::Outcome unknown = call("mark_answered", {{"accountId", 9}, {"folder", "INBOX"}, {"uid", 1}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, R"("database error: Query returned no rows")");
}

TEST_F(MarkCommands, MarkAnsweredRefusesAUidBeyondTheServersRange) {
  // 2^32 + 1 would reach the server as uid 1 if it were cut to 32 bits.
  const testkit::Outcome out =
      call("mark_answered", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 4'294'967'297LL}});
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("refusing a message uid outside the server's range: 4294967297"), std::string::npos)
      << out.text;
  // Uid 1 is the message a shortened uid would hit, so its flag on the server and its row are the
  // ones to check.
  EXPECT_EQ(server_.flags("INBOX", 1).find("\\Answered"), std::string::npos);
  EXPECT_EQ(store_.query_int("SELECT answered FROM messages WHERE uid=1"), 0);
}

TEST_F(MarkCommands, MarkAnsweredRefusedLeavesTheRowAlone) {
  // The sign-in keeps its full length however busy the machine is; a second connection is
  // refused at once.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  using testkit::expect_line;
  using testkit::send_bytes;
  testkit::ScriptedImapServer refusing({
      testkit::refuse_other_connections(),
      send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
      expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
      send_bytes("a1 OK [CAPABILITY IMAP4rev1] in\r\n"),
      expect_line("a2 SELECT \"INBOX\""),
      send_bytes("* 3 EXISTS\r\na2 OK [READ-WRITE] selected\r\n"),
      expect_line("a3 UID STORE 3 +FLAGS.SILENT (\\Answered)"),
      send_bytes("a3 NO [CANNOT] flag not allowed\r\n"),
      testkit::stall(),
  });
  store_.add_account(2, "fake@example.org", refusing.port(), "pw");
  // The row has to exist, so that the 0 read at the end means an untouched row and not an absent
  // one.
  store_.add_message(2, "INBOX", 3, false);
  const testkit::Outcome out = call("mark_answered", {{"accountId", 2}, {"folder", "INBOX"}, {"uid", 3}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text.rfind("\"imap error: ", 0), 0u) << out.text;
  EXPECT_EQ(store_.query_int("SELECT answered FROM messages WHERE account_id=2"), 0);
  // The SQL expression gives 1 when answered_at is still NULL, so neither the mark nor its time
  // was written.
  EXPECT_EQ(store_.query_int("SELECT answered_at IS NULL FROM messages WHERE account_id=2"), 1);
  EXPECT_EQ(refusing.mismatch(), "");
}

}  // namespace
}  // namespace taveno::mail::sync
