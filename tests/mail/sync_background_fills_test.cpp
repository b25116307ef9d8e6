// The sent-history backfill and the body prefetch against a private Dovecot, and the plans of
// the prefetch's candidate queries.
#include "mail/sync/background_fills.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "db/rows_working.hpp"
#include "mail/connections.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/sent_sync.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "sync_mail_fixture.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::mail_from;
using testing::SyncStore;
using testkit::Dovecot;

// The mails are one minute apart and go from oldest to newest, so higher numbers are newer. With n
// = 100, number 0 is dated 100 minutes before newest and number 99 one minute before it.
std::vector<std::string> numbered(const std::string& prefix, int n, std::int64_t newest) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(mail_from("me@desk.test", prefix + " " + std::to_string(i), newest - (n - i) * 60,
                            prefix + std::to_string(i)));
  return out;
}

// The fills remember across calls what they have already tried, in state that outlives a store. It
// is reset on both sides of a test so that neither an earlier nor a later test is affected. The
// account's connections are dropped in TearDown, while the server still exists, since members are
// destroyed only after it.
class BackgroundFills : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_background_fills_for_tests();
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
  }
  void TearDown() override {
    reset_background_fills_for_tests();
    drop_account_connections(1);
  }
  // Returns what was logged since the last call and moves the caller's position to the end, so
  // each check sees the lines of one run only. The min keeps substr from throwing when the log is
  // shorter than the old position.
  std::string new_log(std::size_t& from) {
    const std::string log = SyncStore::debug_log();
    const std::string out = log.substr(std::min(from, log.size()));
    from = log.size();
    return out;
  }

  Dovecot server_;
  SyncStore store_;
  testkit::EventRecorder events_;
};

TEST_F(BackgroundFills, SentHistoryTakesOneAccountPerRunByIdAndFoldsTwins) {
  const std::int64_t now = std::time(nullptr);
  server_.append_all("Sent", numbered("out", 1000, now));
  sync_sent_folder(store_.db(), events_, 1);
  // The ordinary sync stores only the newest part of the 1000 mails. The 80 rows here are the base
  // for the 920 that the backfill must report as new.
  ASSERT_EQ(count_sent_rows(store_.db(), 1), 80u);
  // Fifteen rows stored under the server's own name before it was known to be the Sent folder.
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, body_text) SELECT 1, 'Sent', uid, subject, "
      "'kept' "
      "FROM messages WHERE folder='SENT' ORDER BY uid LIMIT 15");
  // A stopped proxy gives accounts 2 and 3 a port where the connection fails. They are inserted as
  // 3, then 2, so that the order of the runs below shows a choice by id and not by insertion.
  testkit::FreezableProxy dead(server_.port());
  dead.stop();
  for (int id : {3, 2})
    store_.exec_bound(
        "INSERT INTO accounts (id, name, email, imap_host, imap_port, secret_ref) VALUES (?1, 'x', "
        "?2, '127.0.0.1', ?3, ?2)",
        id, "gone" + std::to_string(id) + "@desk.test", dead.port());

  std::size_t at = SyncStore::debug_log().size();
  sent_history_backfill(store_.db());
  const std::string first = new_log(at);
  EXPECT_NE(
      first.find("sent history[1] \"Sent\": listed 1000 sent email(s), 920 new to this computer, folded 15 "
                 "duplicate(s) in "),
      std::string::npos)
      << first;
  EXPECT_EQ(count_sent_rows(store_.db(), 1), 1000u);
  // Folding must keep the body of the row that goes away. The 15 twins were the only rows with
  // this text, so finding it 15 times under SENT shows that it was carried over.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE body_text='kept' AND folder='SENT'"), 15);
  EXPECT_NE(store_.query_text("SELECT value FROM settings WHERE key='sent_backfilled:1'"), "(no row)");

  // Each call handles one account. Account 1 is finished and marked in settings, so the next two
  // calls reach 2 and 3, and the fourth has nothing left and logs nothing.
  sent_history_backfill(store_.db());
  EXPECT_NE(new_log(at).find("sent history[2] could not be read: "), std::string::npos);
  sent_history_backfill(store_.db());
  const std::string third = new_log(at);
  EXPECT_NE(third.find("sent history[3] could not be read: "), std::string::npos);
  EXPECT_NE(third.find(" (expected, retried next launch)\n"), std::string::npos);
  sent_history_backfill(store_.db());
  EXPECT_EQ(new_log(at), "");
  // The reset clears the memory of failed attempts, as a new launch would, but not the settings
  // row. The round therefore starts again at account 2 and not at 1.
  reset_background_fills_for_tests();
  sent_history_backfill(store_.db());
  EXPECT_NE(new_log(at).find("sent history[2] could not be read"), std::string::npos);
}

TEST_F(BackgroundFills, PrefetchTakesTheNewestAndForgetsNothingItMissed) {
  const std::int64_t now = std::time(nullptr);
  server_.append_all("INBOX", numbered("in", 100, now));
  // These are 400 days old and are fetched all the same: the 30-day limit applies to INBOX only.
  server_.append_all("Sent", numbered("out", 10, now - 400 * 86'400));
  ASSERT_EQ(sync_folder(store_.db(), events_, 1, "INBOX", 300), 100u);
  sync_sent_folder(store_.db(), events_, 1);
  // An INBOX message older than 30 days is never a candidate.
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, date_ts) VALUES (1, 'INBOX', 5000, "
      "'old', ?1)",
      now - 31 * 86'400);

  std::size_t at = SyncStore::debug_log().size();
  events_.clear();
  prefetch_bodies(store_.db(), events_);
  const std::string line = new_log(at);
  // The lists on screen reload once for each folder whose bodies were stored.
  EXPECT_EQ(events_.count("inbox-updated"), 1u);
  EXPECT_EQ(events_.count("sent-updated"), 1u);
  EXPECT_NE(line.find("bodies ahead: fetched=20 missed=0 still_waiting=38 in "), std::string::npos) << line;
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE folder='SENT' AND unsubscribe IS NULL"), 2);
  // The 20 bodies are 12 from INBOX and 8 from SENT, since 2 of the 10 sent mails still wait. The
  // 12 newest INBOX mails are numbers 88 to 99, and number 88 is dated now - 12 * 60. The 38 still
  // waiting are those 2 and 36 from INBOX, which means that a run considers 48 INBOX mails and not
  // all 100.
  EXPECT_EQ(
      store_.query_int("SELECT MIN(date_ts) FROM messages WHERE folder='INBOX' AND unsubscribe IS NOT NULL"),
      now - (100 - 88) * 60);

  // A message gone from the server is missed once and never tried again in this run of the program.
  store_.exec_bound("UPDATE messages SET unsubscribe='' WHERE unsubscribe IS NULL AND uid <> 5000");
  // No mail on the server has uid 9999, and the update above took all other rows but the old one
  // out of the running. The next run thus has this single candidate.
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, date_ts) VALUES (1, 'SENT', 9999, "
      "'gone', ?1)",
      now);
  events_.clear();
  prefetch_bodies(store_.db(), events_);
  EXPECT_NE(new_log(at).find("bodies ahead: fetched=0 missed=1 still_waiting=0 in "), std::string::npos);
  EXPECT_TRUE(events_.events().empty());
  // Silence in the log shows that the missed row was remembered. Otherwise every run would ask the
  // server for it again.
  prefetch_bodies(store_.db(), events_);
  EXPECT_EQ(new_log(at), "");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE uid=5000 AND unsubscribe IS NULL"), 1);
}

TEST(PrefetchCandidates, AreReadThroughThePartialIndex) {
  SyncStore with_index;
  SyncStore without_index;
  db::lock_db(without_index.db(), [](db::Connection& c) { c.exec("DROP INDEX idx_msg_bodyless"); });
  for (SyncStore* s : {&with_index, &without_index}) {
    s->exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x'), (2, 'B', 'b@x')");
    // Both stores get the same 3000 rows, spread over accounts, folders, and present or missing
    // bodies. 7919 and 5000 share no factor, so all dates differ and sorting by date has a single
    // right order. The dates run from 1000 to 5999, on both sides of the cutoff 3000 used below.
    s->exec_bound(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO messages "
        "(account_id, folder, uid, subject, date_ts, body_text, unsubscribe) SELECT 1 + i % 2, CASE i % 3 "
        "WHEN 0 "
        "THEN 'INBOX' WHEN 1 THEN 'SENT' ELSE 'Archive' END, i, 's', 1000 + (i * 7919) % 5000, CASE WHEN i % "
        "5 = 0 "
        "THEN 'body' END, CASE WHEN i % 4 = 0 THEN '' END FROM n");
  }
  auto plan = [&](const char* sql, bool inbox) {
    return db::lock_db(with_index.db(), [&](db::Connection& c) {
      db::Statement s = c.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
      if (inbox)
        s.bind_all(std::int64_t{3000}, std::int64_t{48});
      else
        s.bind(1, std::int64_t{32});
      // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step; the columns
      // before it are numbers.
      std::string out;
      while (s.step()) out += s.column_text(3) + "\n";
      return out;
    });
  };
  for (const bool inbox : {true, false}) {
    const std::string p = plan(inbox ? db::kInboxBodyBackfillQuery : db::kSentBodyBackfillQuery, inbox);
    // Three things are required: the partial index is used, no table is walked from end to end,
    // and no temporary tree is built for sorting. The last means that the rows come out of the
    // index already in order.
    EXPECT_NE(p.find("USING INDEX idx_msg_bodyless"), std::string::npos) << p;
    EXPECT_EQ(p.find("SCAN"), std::string::npos) << p;
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
  }
  auto candidates = [](SyncStore& s) {
    return db::lock_db(s.db(), [](db::Connection& c) {
      std::vector<std::int64_t> ids;
      for (const auto& row : db::query_inbox_body_backfill(c, 3000, 48)) ids.push_back(row.id);
      for (const auto& row : db::query_sent_body_backfill(c, 32)) ids.push_back(row.id);
      return ids;
    });
  };
  // The ids are compared as lists, so order counts too. The index may only make the queries
  // faster, never change which rows they choose.
  EXPECT_EQ(candidates(with_index), candidates(without_index));
}

}  // namespace
}  // namespace taveno::mail::sync
