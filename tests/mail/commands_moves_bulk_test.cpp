// Back to Inbox and bulk delete as the page calls them, through the desk's real command table:
// the order of the two sides, the groups and their log lines, against a private Dovecot and a
// proxy that drops every connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::moves {
namespace {

using sync::testing::SyncStore;
using testkit::Dovecot;

// Runs move_to_inbox and delete_bulk by name and then compares the two sides they must keep in
// step: the UIDs in the server's mailboxes and the rows in the local store. Account 1 reaches the
// server directly, while account 2 goes through a stopped proxy, so its commands fail with an imap
// error. The seeding helper puts one message on both sides under the same UID, and the tests then
// refer to it by account, local folder and UID. Connections and folder roles are kept per account
// id outside the fixture, so teardown has to clear them.
class BulkMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    proxy_.stop();  // account 2 reaches the same server through a proxy that drops everything
    store_.add_account(2, "other@example.test", proxy_.port(), "pw");
  }
  void TearDown() override {
    // The ids are the two accounts from SetUp; a third account needs a wider range, or its cached
    // connection would outlive this test's server.
    for (std::int64_t id = 1; id <= 2; ++id) {
      drop_account_connections(id);
      forget_folder_roles(id);
    }
  }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    return testkit::call_command(name, args, app_);
  }
  // The server and the store may name a folder differently (Junk and SPAM), so both names are
  // passed. The UID is the last one listed after the save, which relies on ascending order and on
  // nothing else saving in between.
  std::int64_t seed(std::int64_t account, const std::string& folder, const std::string& local) {
    server_.save(folder, testkit::sample_message("m"));
    const std::int64_t uid = server_.uids(folder).back();
    store_.add_message(account, local, uid, false);
    return uid;
  }
  std::int64_t rows(std::int64_t account, const std::string& folder) {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND folder=?2", account,
                            folder);
  }
  static nlohmann::json ref(std::int64_t account, const std::string& folder, std::int64_t uid) {
    return {{"account_id", account}, {"folder", folder}, {"uid", uid}};
  }

  // The proxy's initialiser reads the server's port, so the server must stay declared first.
  Dovecot server_;
  testkit::FreezableProxy proxy_{server_.port()};
  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
};

TEST_F(BulkMoves, MoveToInboxMovesOnTheServerBeforeDroppingTheRow) {
  const std::int64_t uid = seed(1, "Junk", "SPAM");
  const testkit::Outcome out = call("move_to_inbox", {{"accountId", 1}, {"folder", "SPAM"}, {"uid", uid}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(server_.uids("Junk").size(), 0u);
  EXPECT_EQ(server_.uids("INBOX").size(), 1u);
  // In no local folder until INBOX syncs again.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages"), 0);

  // Only the row exists, with no message behind UID 5: the connection fails before the server
  // could look for it.
  store_.add_message(2, "SPAM", 5, false);
  const testkit::Outcome failed = call("move_to_inbox", {{"accountId", 2}, {"folder", "SPAM"}, {"uid", 5}});
  EXPECT_FALSE(failed.ok);
  // Searching backwards from position 0 is a prefix test; the escaped quote is there because the
  // error arrives as a JSON string.
  EXPECT_EQ(failed.text.rfind("\"imap error: ", 0), 0u) << failed.text;
  EXPECT_NE(SyncStore::debug_log().find("move_to_inbox[2] folder=SPAM uid=5 FAILED: imap error: "),
            std::string::npos)
      << SyncStore::debug_log();
  EXPECT_EQ(rows(2, "SPAM"), 1);

  // No account 9 is stored, so the failure comes from the database and not from a connection.
  const testkit::Outcome unknown = call("move_to_inbox", {{"accountId", 9}, {"folder", "SPAM"}, {"uid", 1}});
  EXPECT_EQ(unknown.text, R"("database error: Query returned no rows")");
}

TEST_F(BulkMoves, DeleteBulkWorksGroupByGroup) {
  const std::int64_t a = seed(1, "INBOX", "INBOX");
  const std::int64_t b = seed(1, "INBOX", "INBOX");
  server_.save("INBOX", testkit::sample_message("never stored"));
  const std::int64_t unstored = server_.uids("INBOX").back();
  const std::int64_t junk = seed(1, "Junk", "SPAM");
  const std::int64_t kept = seed(1, "Archive", "ARCHIVE");

  // This has to run before the first real deletion, whose log lines would match the search below.
  const testkit::Outcome empty = call("delete_bulk", {{"refs", nlohmann::json::array()}});
  EXPECT_EQ(empty.text, "0");
  EXPECT_EQ(SyncStore::debug_log().find("delete_bulk["), std::string::npos);

  // The SPAM entry stands between INBOX entries, yet each folder must give a single log line:
  // groups form by account and folder, not by neighbouring entries. INBOX gets a, a, b and the
  // unstored UID, so n=4, and SPAM gets n=1.
  const testkit::Outcome out =
      call("delete_bulk", {{"refs",
                            {ref(1, "INBOX", a), ref(1, "SPAM", junk), ref(1, "INBOX", a), ref(1, "INBOX", b),
                             ref(1, "INBOX", unstored)}}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "5");  // a uid given twice counts twice
  EXPECT_EQ(server_.uids("INBOX").size(), 0u);
  EXPECT_EQ(server_.uids("Junk").size(), 0u);
  // Four messages for an answer of 5: a, b, the unstored one and the junk one, as the repeated UID
  // moves just one message.
  EXPECT_EQ(server_.uids("Trash").size(), 4u);
  EXPECT_EQ(rows(1, "INBOX"), 0);
  EXPECT_EQ(rows(1, "SPAM"), 0);
  const std::string log = SyncStore::debug_log();
  EXPECT_EQ(SyncStore::occurrences(log, "delete_bulk[1] folder=INBOX n=4 in "), 1u) << log;
  EXPECT_EQ(SyncStore::occurrences(log, "delete_bulk[1] folder=SPAM n=1 in "), 1u) << log;

  // The second group's server fails: the first is gone on both sides, the second keeps its row,
  // the third is untouched.
  const std::int64_t c = seed(1, "INBOX", "INBOX");
  store_.add_message(2, "INBOX", 3, false);
  // Groups run in the order their first entry appears: account 1 INBOX, account 2 INBOX, account 1
  // ARCHIVE. Putting the failing one in the middle shows both what is kept and what is not
  // started.
  const testkit::Outcome failed =
      call("delete_bulk", {{"refs", {ref(1, "INBOX", c), ref(2, "INBOX", 3), ref(1, "ARCHIVE", kept)}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text.rfind("\"imap error: ", 0), 0u) << failed.text;
  EXPECT_EQ(server_.uids("INBOX").size(), 0u);
  EXPECT_EQ(rows(1, "INBOX"), 0);
  EXPECT_EQ(rows(2, "INBOX"), 1);  // dropped before the server was asked, put back when it failed
  EXPECT_EQ(rows(1, "ARCHIVE"), 1);
  EXPECT_EQ(server_.uids("Archive").size(), 1u);
  const std::string after = SyncStore::debug_log();
  EXPECT_NE(after.find("delete_bulk[2] folder=INBOX n=1 FAILED after "), std::string::npos) << after;
  EXPECT_EQ(after.find("delete_bulk[1] folder=ARCHIVE"), std::string::npos) << after;
}

TEST_F(BulkMoves, DeleteBulkTakesASelectionBeyondTheStatementLimit) {
  const std::int64_t first = seed(1, "Junk", "SPAM");
  const std::int64_t second = seed(1, "Junk", "SPAM");
  // Above SQLite's default cap of 32,766 bound parameters, so one parameter per UID in a single
  // statement would fail.
  constexpr std::int64_t kMany = 40000;
  // Fills UIDs 1000 to 40,997, which is 39,998 rows; the two seeded messages make 40,000. Starting
  // at 1000 keeps clear of the low UIDs the fresh mailbox gave out.
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, snippet, seen) "
      "WITH RECURSIVE n(u) AS (SELECT 1000 UNION ALL SELECT u + 1 FROM n WHERE u < ?1) "
      "SELECT 1, 'SPAM', u, 's', 's', 0 FROM n",
      1000 + kMany - 3);
  nlohmann::json refs = {ref(1, "SPAM", first), ref(1, "SPAM", second)};
  for (std::int64_t u = 1000; u <= 1000 + kMany - 3; ++u) refs.push_back(ref(1, "SPAM", u));
  ASSERT_EQ(refs.size(), static_cast<std::size_t>(kMany));

  const testkit::Outcome out = call("delete_bulk", {{"refs", refs}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, std::to_string(kMany));
  EXPECT_EQ(rows(1, "SPAM"), 0);
  // Only the two seeded messages exist on the server; the other UIDs still count in the answer and
  // lose their rows.
  EXPECT_EQ(server_.uids("Trash").size(), 2u);
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), "delete_bulk[1] folder=SPAM n=40000 in "), 1u);
}

TEST_F(BulkMoves, DeleteBulkWithAPoisonedLockAnswersIt) {
  // An exception that leaves the callback poisons the store lock and still reaches the caller,
  // hence the expected throw.
  EXPECT_THROW(db::lock_db(store_.db(), [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // An empty selection is answered even now, so it must not depend on the lock.
  const testkit::Outcome empty = call("delete_bulk", {{"refs", nlohmann::json::array()}});
  EXPECT_EQ(empty.text, "0");
  const testkit::Outcome out = call("delete_bulk", {{"refs", {ref(1, "INBOX", 1)}}});
  EXPECT_EQ(out.text, R"("poisoned lock: another task failed inside")");
}

}  // namespace
}  // namespace taveno::mail::moves
