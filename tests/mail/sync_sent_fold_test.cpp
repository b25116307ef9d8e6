// The fold of the server's Sent folder into "SENT" on a real store: what it merges, moves and
// keeps, whatever the slices, and that on a large store it holds the store lock only briefly,
// by the store's own lock figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/lock_timing.hpp"
#include "db/long_walks.hpp"
#include "mail/sync/sent_sync.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;

constexpr const char* kFoldSite = "src/mail/sync/sent_sync.cpp";

class SentFold : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@mine.example')");
  }

  // `count` messages in `folder` from uid `first` on, in one hold of the test's own.
  void add_rows(const std::string& folder, std::int64_t first, std::int64_t count, const std::string& body) {
    db::lock_db(store_.db(), [&](db::Connection& conn) {
      db::Transaction tx(conn);
      db::Statement stmt = conn.prepare(
          "INSERT INTO messages (account_id, folder, uid, subject, snippet, body_text, to_addrs, date_ts) "
          "VALUES (1, ?1, ?2, 'subject', 'snippet', ?3, 'ann@x.example', ?2)");
      for (std::int64_t uid = first; uid < first + count; ++uid) {
        stmt.reset();
        stmt.bind_all(folder, uid, body);
        stmt.run();
      }
      tx.commit();
    });
  }

  std::int64_t rows(const std::string& folder) {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE account_id = 1 AND folder = ?1", folder);
  }

  SyncStore store_;
};

// Twins: the "SENT" row keeps its own values and takes the server-named row's where it has none;
// a reference the "SENT" row lacks moves over, one it has stays its own; the rest move whole.
// Slices of one run of two uids each give the same store as one slice.
TEST_F(SentFold, MergesTwinsMovesTheRestAndRecordsTheNameWhateverTheSlices) {
  struct Case {
    const char* name;
    std::size_t rows;
    int slices_at_least;
  };
  for (const Case& c : {Case{"one slice", 2000, 1}, Case{"a run of two uids a slice", 2, 3}}) {
    SCOPED_TRACE(c.name);
    store_.exec_bound("DELETE FROM messages");
    store_.exec_bound("DELETE FROM snoozed");
    store_.exec_bound("DELETE FROM followups");
    store_.exec_bound("DELETE FROM spam_feedback");
    store_.exec_bound("DELETE FROM settings WHERE key = 'sent_folder:1'");
    add_rows("Sent Items", 1, 6, "server body");
    add_rows("SENT", 2, 1, "");
    add_rows("SENT", 4, 1, "own body");
    store_.exec_bound("UPDATE messages SET flagged = 1 WHERE folder = 'Sent Items' AND uid = 4");
    store_.exec_bound(
        "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'Sent Items', 2, 111), "
        "(1, 'Sent Items', 5, 222)");
    store_.exec_bound(
        "INSERT INTO followups (account_id, folder, uid, snooze_until) VALUES (1, 'Sent Items', 4, 333), "
        "(1, 'SENT', 4, 444)");
    store_.exec_bound(
        "INSERT INTO spam_feedback (account_id, folder, uid, from_addr) VALUES (1, 'Sent Items', NULL, "
        "'a@x.example')");

    int slices = 0;
    db::StoreSlices sliced;
    sliced.rows = c.rows;
    sliced.between = [&] { ++slices; };
    EXPECT_EQ(fold_sent_duplicates(store_.db(), 1, " Sent Items ", sliced), 2u);
    EXPECT_GE(slices, c.slices_at_least);

    EXPECT_EQ(rows("Sent Items"), 0);
    EXPECT_EQ(rows("SENT"), 6);
    EXPECT_EQ(store_.query_text("SELECT group_concat(uid || ':' || body_text || ':' || flagged, ',') FROM "
                                "(SELECT * FROM messages WHERE folder = 'SENT' ORDER BY uid)"),
              "1:server body:0,2:server body:0,3:server body:0,4:own body:1,5:server body:0,6:server body:0");
    EXPECT_EQ(store_.query_text("SELECT group_concat(folder || '/' || uid || '/' || until_ts, ',') FROM "
                                "(SELECT * FROM snoozed ORDER BY uid)"),
              "SENT/2/111,SENT/5/222");
    EXPECT_EQ(store_.query_text("SELECT group_concat(folder || '/' || snooze_until, ',') FROM followups"),
              "SENT/444");
    EXPECT_EQ(store_.query_text("SELECT folder FROM spam_feedback"), "SENT");
    EXPECT_EQ(store_.query_text("SELECT value FROM settings WHERE key = 'sent_folder:1'"), "Sent Items");
  }
}

// INBOX, "SENT" itself and a blank name are never folded.
TEST_F(SentFold, LeavesTheInboxAndSentItselfAlone) {
  add_rows("INBOX", 1, 3, "b");
  add_rows("SENT", 1, 3, "b");
  for (const char* name : {"INBOX", "inbox", "SENT", "  "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fold_sent_duplicates(store_.db(), 1, name), 0u);
    EXPECT_EQ(rows("INBOX"), 3);
    EXPECT_EQ(rows("SENT"), 3);
  }
  EXPECT_EQ(store_.query_text("SELECT value FROM settings WHERE key = 'sent_folder:1'"), "(no row)");
}

// A first sync of a large mailbox: 20,000 messages stored, the server's Sent folder empty, then
// holding 6,000 messages of which half are already in "SENT". No hold of the fold reaches 50 ms.
TEST_F(SentFold, OnALargeStoreNoHoldReachesFiftyMilliseconds) {
  add_rows("INBOX", 1, 20'000, "inbox body");
  EXPECT_EQ(fold_sent_duplicates(store_.db(), 1, "Sent"), 0u);
  EXPECT_EQ(store_.query_text("SELECT value FROM settings WHERE key = 'sent_folder:1'"), "Sent");
  EXPECT_LT(db::holds_in(kFoldSite).longest, db::kHoldGoal) << db::holds_in(kFoldSite).longest_site;

  add_rows("Sent", 1, 6'000, "server body");
  add_rows("SENT", 1, 3'000, "");
  EXPECT_EQ(fold_sent_duplicates(store_.db(), 1, "Sent"), 3'000u);
  EXPECT_EQ(rows("Sent"), 0);
  EXPECT_EQ(rows("SENT"), 6'000);
  EXPECT_EQ(
      store_.query_int("SELECT COUNT(*) FROM messages WHERE folder = 'SENT' AND body_text = 'server body'"),
      6'000);
  EXPECT_EQ(rows("INBOX"), 20'000);
  const db::FileHolds holds = db::holds_in(kFoldSite);
  EXPECT_LT(holds.longest, db::kHoldGoal) << holds.longest_site;
  EXPECT_GT(holds.holds, 2);
}

}  // namespace
}  // namespace taveno::mail::sync
