// The Sent, Junk and deep synchronisations against a private Dovecot, and the chunked writer of
// the deep read against a store under load.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "mail/connections.hpp"
#include "mail/message/source_fetch.hpp"
#include "mail/moves/server_moves.hpp"
#include "mail/sync/deep_sync.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/reply_marking.hpp"
#include "mail/sync/sent_sync.hpp"
#include "mail/sync/spam_sync.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "sync_mail_fixture.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::mail_from;
using testing::SyncStore;
using testkit::Dovecot;

// Date of message 0 in numbered(); each later index adds 60 seconds.
constexpr std::int64_t kBase = 1'790'000'000;

// Gives messages `from` to `from + n - 1` in rising date order, so the last one appended is the
// newest by uid and by date. The same prefix and index give the same Message-ID again, which the
// renumbering test uses to bring old mail back.
std::vector<std::string> numbered(const std::string& prefix, int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i)
    out.push_back(mail_from("me@desk.test", prefix + " " + std::to_string(i), kBase + i * 60,
                            prefix + std::to_string(i)));
  return out;
}

// The after-send task with its 10 s wait passed on a fake clock.
void after_send_now(testkit::FakeClock& clock, const std::shared_ptr<core::AppHandle>& app) {
  // The count is taken before the thread starts, so the wait below ends only once the task itself
  // has gone to sleep. Advancing the clock earlier would leave the task waiting for ten seconds
  // that nobody passes.
  const std::uint64_t sleeps = clock.sleep_calls();
  std::thread task([&] { sync_sent_after_send(app, 1); });
  EXPECT_TRUE(clock.wait_for_sleep_calls(sleeps + 1));
  clock.advance(std::chrono::seconds(10));
  task.join();
}

// Tests reach the code in two ways, by direct calls with store_.db() and by commands through app_.
// Both work on one store, because SetUp hands it to the app's registry, and both report to one
// recorder, because events_ is the app's own sink.
class FolderSyncs : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
  }
  void TearDown() override {
    // The deadline scale, the kept connections and the after-send hook lie outside the fixture, so
    // whatever one test changes would reach the next. The connections are dropped while server_ is
    // still running, since members are destroyed after TearDown.
    net::set_deadline_scale(1.0);
    drop_account_connections(1);
    install_sent_sync_after_send(nullptr);
  }
  std::int64_t count(const std::string& folder) {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE account_id=1 AND folder=?1", folder);
  }
  // INBOX cannot be deleted: it is emptied and given a new UIDVALIDITY, as a provider's move of
  // the mailbox does; its next UIDs go on from the old ones.
  void renumber_inbox() {
    ASSERT_EQ(server_.doveadm({"expunge", "-u", Dovecot::user(), "mailbox", "INBOX", "all"}).status, 0);
    const std::string status =
        server_.doveadm({"mailbox", "status", "-u", Dovecot::user(), "uidvalidity", "INBOX"}).output;
    // 12 is the length of "uidvalidity="; stoll stops at the first character after the digits.
    const std::size_t at = status.find("uidvalidity=");
    ASSERT_NE(at, std::string::npos) << status;
    const long long validity = std::stoll(status.substr(at + 12));
    // IMAP wants a larger UIDVALIDITY when a mailbox's old uids stop being valid, so one more than
    // the current value is enough.
    ASSERT_EQ(server_
                  .doveadm({"mailbox", "update", "-u", Dovecot::user(), "--uid-validity",
                            std::to_string(validity + 1), "INBOX"})
                  .status,
              0);
  }
  // Unlike renumber_inbox(), this starts the uids at 1 again, so the new messages take the very
  // numbers the old ones had.
  void recreate(const std::string& folder) {
    ASSERT_EQ(server_.doveadm({"mailbox", "delete", "-u", Dovecot::user(), folder}).status, 0);
    ASSERT_EQ(server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), folder}).status, 0);
  }

  // Declared first and so destroyed last: the server outlives the store and the app.
  Dovecot server_;
  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
  // A reference into app_, so app_ has to stay declared before it.
  testkit::EventRecorder& events_ = app_->sink;
  MailAccount account_;
};

TEST_F(FolderSyncs, SentKeepsTheNewest80AndAnnouncesWhatItAdded) {
  server_.append_all("Sent", numbered("sent", 500));
  sync_sent_folder(store_.db(), events_, 1);
  EXPECT_EQ(count("SENT"), 80);
  // Of the messages 0 to 499 the newest 80 are 420 to 499, so the oldest one stored is dated 420
  // minutes after kBase.
  EXPECT_EQ(store_.query_int("SELECT MIN(date_ts) FROM messages WHERE folder='SENT'"), kBase + 420 * 60);
  ASSERT_EQ(events_.count("sent-updated"), 1u);
  EXPECT_EQ(events_.events_named("sent-updated")[0].payload,
            (nlohmann::json{{"account_id", 1}, {"added", 80}}));
  // The rows are kept under the local name "SENT"; the server's own name for the folder is
  // recorded in both the folders table and the settings.
  EXPECT_EQ(store_.query_text("SELECT remote_name FROM folders WHERE name='SENT'"), "Sent");
  EXPECT_EQ(store_.query_text("SELECT value FROM settings WHERE key='sent_folder:1'"), "Sent");

  // The server's star reaches the Sent rows only through the deep read.
  const std::uint32_t newest = server_.uids("Sent").back();
  ASSERT_EQ(server_
                .doveadm({"flags", "add", "-u", Dovecot::user(), "\\Flagged", "mailbox", "Sent", "uid",
                          std::to_string(newest)})
                .status,
            0);
  // Nothing is added this time, so no second event is sent, and the star set on the server does
  // not show in the row.
  sync_sent_folder(store_.db(), events_, 1);
  EXPECT_EQ(events_.count("sent-updated"), 1u);
  EXPECT_EQ(
      store_.query_int("SELECT flagged FROM messages WHERE folder='SENT' AND uid=?1", std::int64_t{newest}),
      0);
  // The deep read takes in the whole folder: it brings the star and also the 420 older messages
  // that the Sent pass left out.
  deep_sync(store_.db(), events_);
  EXPECT_EQ(
      store_.query_int("SELECT flagged FROM messages WHERE folder='SENT' AND uid=?1", std::int64_t{newest}),
      1);
  EXPECT_EQ(count("SENT"), 500);
}

TEST_F(FolderSyncs, SentAfterASendRunsTenSecondsLater) {
  testkit::InstalledFakeClock clock;
  // spawn_sent_sync_after_send() runs whatever is installed here, so the real task has to be put
  // in place first.
  install_sent_sync_after_send(
      [](const std::shared_ptr<core::AppHandle>& app, std::int64_t id) { sync_sent_after_send(app, id); });
  server_.save("Sent", mail_from("me@desk.test", "just sent", kBase, "justsent"));
  spawn_sent_sync_after_send(app_, 1);
  // Once the task is asleep, the empty SENT folder shows that it waits before it reads, although
  // the message is already on the server.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(count("SENT"), 0);
  clock->advance(std::chrono::seconds(10));
  // The task reads the server on its own after the clock has moved, so the event has to arrive
  // before the store is looked at.
  const auto updated = events_.wait_for("sent-updated", std::chrono::seconds(20));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->payload["added"], 1);
  EXPECT_EQ(store_.query_text("SELECT subject FROM messages WHERE folder='SENT'"), "just sent");
}

TEST_F(FolderSyncs, ARenumberedSentFolderIsRebuiltInOnePass) {
  server_.append_all("Sent", numbered("old", 3));
  sync_sent_folder(store_.db(), events_, 1);
  recreate("Sent");
  server_.append_all("Sent", numbered("new", 5));
  // Drops the event of the first pass, so the single one counted below belongs to the rebuild.
  events_.clear();
  sync_sent_folder(store_.db(), events_, 1);
  // The searched text stops before the number because the UIDVALIDITY differs from run to run.
  EXPECT_NE(
      SyncStore::debug_log().find("sync: SENT on account 1 has been renumbered by the server (UIDVALIDITY is "
                                  "now "),
      std::string::npos);
  EXPECT_EQ(count("SENT"), 5);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE folder='SENT' AND subject LIKE 'new %'"),
            5);
  ASSERT_EQ(events_.count("sent-updated"), 1u);
  EXPECT_EQ(events_.events_named("sent-updated")[0].payload["added"], 5);
  // The new numbering was recorded by the pass before, so this one neither rebuilds the folder nor
  // announces anything.
  sync_sent_folder(store_.db(), events_, 1);
  EXPECT_EQ(events_.count("sent-updated"), 1u);
}

TEST_F(FolderSyncs, ASilentServerFailsTheSentSyncAndEmptiesNoJunk) {
  testkit::InstalledFakeClock clock;
  // Shortens the real wait for the stalled server; the error text still names the unscaled 15s.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.2);
  testkit::ScriptedImapServer silent({testkit::stall()});
  // The commands read the account from the store, so changing the row is enough to send them to
  // the silent server; account_ keeps the old port.
  store_.exec_bound("UPDATE accounts SET imap_port=?1", silent.port());
  const testkit::Outcome out = testkit::call_command("sync_sent", {{"accountId", 1}}, app_);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("did not finish within 15s"), std::string::npos) << out.text;
  // The same failure that the command reports as an error is only logged here. The helper runs the
  // task on a plain std::thread, where an escaping exception would end the whole test program.
  after_send_now(*clock, app_);
  EXPECT_NE(
      SyncStore::debug_log().find("sent sync[1] after a send could not read the Sent folder: imap error: "),
      std::string::npos);
  EXPECT_NE(SyncStore::debug_log().find(" (expected, the background sync tries again)"), std::string::npos);
  // The Junk sync answers 0 for a server that does not respond, where the Sent command above gives
  // an error.
  EXPECT_EQ(testkit::call_command("sync_spam", {{"accountId", 1}}, app_).text, "0");
}

TEST_F(FolderSyncs, JunkIsCopiedAndRowsOfAnotherMessageGo) {
  // Uid 9999 is not on the server, whose Junk holds uids 1 to 300, so this row has to be gone for
  // the count below to be exactly 120.
  store_.add_message(1, "SPAM", 9999, false, "<stale@test>");
  server_.append_all("Junk", numbered("junk", 300));
  EXPECT_EQ(sync_spam(store_.db(), 1), 120u);
  EXPECT_EQ(count("SPAM"), 120);
  // The newest 120 of the uids 1 to 300 are 181 to 300.
  EXPECT_EQ(store_.query_int("SELECT MIN(uid) FROM messages WHERE folder='SPAM'"), 181);
  // Junk rows are stored without a thread key, so they join no conversation.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE folder='SPAM' AND thread_key IS NULL"),
            120);

  // Emptied under the same numbering: the stored junk stays. Made anew, empty: its rows name
  // messages of the old numbering and go.
  ASSERT_EQ(server_.doveadm({"expunge", "-u", Dovecot::user(), "mailbox", "Junk", "all"}).status, 0);
  EXPECT_EQ(sync_spam(store_.db(), 1), 0u);
  EXPECT_EQ(count("SPAM"), 120);
  recreate("Junk");
  // The return value is 0 in both cases, as nothing was copied; only the stored rows show whether
  // the folder was emptied or made anew.
  EXPECT_EQ(sync_spam(store_.db(), 1), 0u);
  EXPECT_EQ(count("SPAM"), 0);
  // Made anew twice: uids 1 to 3 name other messages each time.
  for (const char* who : {"first", "second"}) {
    recreate("Junk");
    std::vector<std::string> fresh;
    for (int i = 0; i < 3; ++i)
      fresh.push_back(mail_from(std::string(who) + std::to_string(i) + "@bad.test",
                                "win " + std::to_string(i), kBase + i, std::string(who) + std::to_string(i)));
    server_.append_all("Junk", fresh);
    EXPECT_EQ(sync_spam(store_.db(), 1), 3u);
    // Both rounds use the same uids, subjects and dates. The sender tells them apart, so a row
    // left over from the round before would show here.
    EXPECT_EQ(
        store_.query_text("SELECT group_concat(uid || ' ' || from_addr) FROM (SELECT uid, from_addr FROM "
                          "messages WHERE folder='SPAM' ORDER BY uid)"),
        "1 " + std::string(who) + "0@bad.test,2 " + who + "1@bad.test,3 " + who + "2@bad.test");
  }
}

// Sent and Junk made anew on the server give their old uids to other messages: whatever the desk
// kept under the old uids (a prepared reply, a snooze, a to-do mark, a queued read change...)
// goes with the old messages, so none of it lands on the message that holds uid 1 now.
TEST_F(FolderSyncs, RenumberedSentAndJunkLeaveNothingOnTheNewOccupants) {
  server_.append_all("Sent", numbered("Offer", 2));
  server_.append_all("Junk", numbered("win", 2));
  sync_sent_folder(store_.db(), events_, 1);
  ASSERT_EQ(sync_spam(store_.db(), 1), 2u);
  // Uid 1 gets a row in each of these tables for both folders, under the local names that the
  // store uses.
  for (const std::string folder : {"SENT", "SPAM"}) {
    store_.exec_bound(
        "INSERT INTO auto_drafts (account_id, folder, uid, draft_text) VALUES (1, ?1, 1, 'follow-up to "
        "Offer 0')",
        folder);
    store_.exec_bound("INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, ?1, 1, 9999999999)",
                      folder);
    store_.exec_bound("INSERT INTO flag_pending (account_id, folder, uid, seen) VALUES (1, ?1, 1, 0)",
                      folder);
    // A queued star that outlived the old message would be meant for whatever holds uid 1 next,
    // which is why the new row's flagged value is checked at the end.
    store_.exec_bound(
        "INSERT INTO mark_pending (account_id, folder, uid, flag, value) VALUES (1, ?1, 1, 'flagged', 1)",
        folder);
    for (const char* table : {"todo_hidden", "followups", "email_class"})
      store_.exec_bound(std::string("INSERT INTO ") + table + " (account_id, folder, uid) VALUES (1, ?1, 1)",
                        folder);
  }
  recreate("Sent");
  recreate("Junk");
  server_.append_all("Sent", numbered("Brand new sent", 1));
  server_.append_all("Junk", numbered("Brand new junk", 1));
  sync_sent_folder(store_.db(), events_, 1);
  EXPECT_EQ(sync_spam(store_.db(), 1), 1u);

  for (const std::string folder : {"SENT", "SPAM"}) {
    SCOPED_TRACE(folder);
    // Walks the product's own list of tables, so one added there is checked without a change here.
    // "messages" is left out because the new occupant has its row in it; the count below covers
    // that table.
    for (const char* table : kUidKeyedTables) {
      if (std::string(table) == "messages") continue;
      EXPECT_EQ(store_.query_int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE folder=?1", folder),
                0)
          << table;
    }
    EXPECT_EQ(count(folder), 1);
  }
  EXPECT_EQ(store_.query_text("SELECT subject || '/' || flagged FROM messages WHERE folder='SENT' AND uid=1"),
            "Brand new sent 0/0");
  EXPECT_EQ(store_.query_text("SELECT subject || '/' || seen FROM messages WHERE folder='SPAM' AND uid=1"),
            "Brand new junk 0/0");
  const std::string log = SyncStore::debug_log();
  for (const char* folder : {"SENT", "SPAM"})
    EXPECT_NE(log.find(std::string("sync: ") + folder +
                       " on account 1 has been renumbered by the server (UIDVALIDITY is now "),
              std::string::npos)
        << log;
}

// A folder made anew with more mail than one pass lists: the new UIDVALIDITY tells, whatever
// the listing shows. Each sync kind wipes what the old numbering kept before it writes, and what
// was stored before and is read again is no new mail.
TEST_F(FolderSyncs, ANewUidValidityIsARenumberingForEverySyncKind) {
  struct Kind {
    const char* name;
    std::function<void()> run;
    std::int64_t rows;
    std::int64_t announced;  // -1: no new-mail event
  };
  // Filled by the two sync_folder kinds; `behind` says whether part of the INBOX still has to be
  // read.
  SyncPassStats stats;
  // All kinds meet the same 400 messages, of which ten were stored before. A listing of 300
  // therefore announces 290 and one of 60 announces 50, while the deep read stores all 400 and
  // announces none.
  const std::vector<Kind> kinds = {
      {"page", [&] { sync_folder(store_.db(), events_, 1, "INBOX", 300, &stats); }, 300, 290},
      {"scheduler", [&] { sync_folder(store_.db(), events_, 1, "INBOX", 60, &stats); }, 60, 50},
      {"deep", [&] { deep_sync(store_.db(), events_); }, 400, -1},
  };
  // A snooze and a prepared reply on the folder's lowest stored uid.
  const auto keep_for_oldest = [&](const std::string& folder) {
    // The uid is looked up because INBOX numbers go on rising from one kind to the next.
    const std::int64_t uid = store_.query_int("SELECT MIN(uid) FROM messages WHERE folder=?1", folder);
    store_.exec_bound(
        "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, ?1, ?2, 9999999999)", folder,
        uid);
    store_.exec_bound(
        "INSERT INTO auto_drafts (account_id, folder, uid, draft_text) VALUES (1, ?1, ?2, 'reply to old')",
        folder, uid);
  };
  // Every row of a sample opens its own message on the server.
  const auto rows_open_their_own = [&](const std::string& local, const std::string& server) {
    // Uids without a stored row are skipped, so one list serves at every stage. In the "page" kind
    // the new mail takes uids 11 to 410: 400, 401 and 410 are checked after the first pass, 11 and
    // 60 once the rest has been read.
    for (const std::int64_t uid : {1, 3, 10, 11, 60, 400, 401, 410}) {
      const std::string id = store_.query_text(
          "SELECT COALESCE(MAX(message_id), '') FROM messages WHERE folder=?1 AND uid=?2", local, uid);
      if (id.empty()) continue;
      // Fetches by the stored uid and compares the Message-ID, which would differ if a row still
      // carried a number of the old numbering.
      const std::vector<std::string> source =
          message::fetch_message_source(message::kSourceDownloadLimit, account_, local, uid, true);
      ASSERT_EQ(source.size(), 1u) << server << " uid " << uid;
      EXPECT_NE(source[0].find("Message-ID: " + id), std::string::npos) << server << " uid " << uid;
    }
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each kind starts from an empty INBOX with a numbering of its own, so nothing from the kind
    // before is left on the server.
    renumber_inbox();
    server_.append_all("INBOX", numbered("old", 10, 1000));
    sync_folder(store_.db(), events_, 1, "INBOX", 300);
    keep_for_oldest("INBOX");
    renumber_inbox();
    // The old ten come back last, so the newest listing holds them beside new mail.
    std::vector<std::string> mail = numbered("new", 390);
    // The same prefix and indexes as in the first batch, so these are the old messages again, with
    // the same Message-IDs but new and highest uids.
    for (std::string& m : numbered("old", 10, 1000)) mail.push_back(std::move(m));
    server_.append_all("INBOX", mail);
    // The pass that stored the old ten sent events too; they must not count for the kind under
    // test.
    events_.clear();
    kind.run();
    EXPECT_EQ(count("INBOX"), kind.rows);
    EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM snoozed WHERE folder='INBOX'"), 0);
    EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM auto_drafts WHERE folder='INBOX'"), 0);
    // The old ten are the newest ten now.
    const std::int64_t top = store_.query_int("SELECT MAX(uid) FROM messages WHERE folder='INBOX'");
    // In the "page" kind the top uid is 410 and the old ten hold 401 to 410. An old subject at 400
    // or below would be a row left from the wiped numbering.
    EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE folder='INBOX' AND subject LIKE 'old %' "
                               "AND uid <= ?1",
                               top - 10),
              0);
    rows_open_their_own("INBOX", "INBOX");
    if (kind.announced < 0) {
      EXPECT_EQ(events_.count("new-mail"), 0u);
    } else {
      ASSERT_EQ(events_.count("new-mail"), 1u);
      EXPECT_EQ(events_.events_named("new-mail")[0].payload["count"], kind.announced);
      // Until the rest of the folder is read again the INBOX is not whole; the next passes read
      // it below the listing from the first uid up, a bounded range each, announcing none of it.
      EXPECT_TRUE(stats.behind);
      // The limit of three passes makes a folder that never catches up fail the test instead of
      // hanging it. After the "scheduler" kind 340 messages are left, so each pass has to read
      // more than the 60 it lists.
      for (int pass = 0; pass < 3 && stats.behind; ++pass)
        sync_folder(store_.db(), events_, 1, "INBOX", 60, &stats);
      EXPECT_FALSE(stats.behind);
      EXPECT_EQ(count("INBOX"), 400);
      // Still the one event from before: the mail read while catching up is not announced.
      EXPECT_EQ(events_.count("new-mail"), 1u);
      rows_open_their_own("INBOX", "INBOX");
    }
    EXPECT_NE(SyncStore::debug_log().find("sync: INBOX on account 1 has been renumbered by the server "
                                          "(UIDVALIDITY is now "),
              std::string::npos);
  }

  // Sent: ten stored, then a hundred under a new numbering; the Sent pass keeps its newest 80.
  server_.append_all("Sent", numbered("old sent", 10));
  sync_sent_folder(store_.db(), events_, 1);
  keep_for_oldest("SENT");
  recreate("Sent");
  server_.append_all("Sent", numbered("new sent", 100));
  sync_sent_folder(store_.db(), events_, 1);
  // The hundred new messages take uids 1 to 100 and the pass keeps 21 to 100, so the uids 1 to 10
  // of the old rows are not even in its listing.
  EXPECT_EQ(count("SENT"), 80);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE folder='SENT' AND subject LIKE 'old %'"),
            0);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM snoozed WHERE folder='SENT'"), 0);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM auto_drafts WHERE folder='SENT'"), 0);
  rows_open_their_own("SENT", "Sent");
}

// Between the renumbering and the next sync, a step that acts on a stored uid refuses instead of
// reaching the message that holds the number now.
TEST_F(FolderSyncs, ARenumberedFolderRefusesStoredUidsUntilItIsSynced) {
  // These take uids 1 to 3 and are stored, so uid 2 below means "old 1".
  server_.append_all("INBOX", numbered("old", 3));
  sync_folder(store_.db(), events_, 1, "INBOX", 300);
  renumber_inbox();
  server_.append_all("INBOX", numbered("new", 3));  // uids 4 to 6
  // The shared connection opens another folder, so INBOX is selected afresh.
  EXPECT_TRUE(
      message::fetch_message_source(message::kSourceDownloadLimit, account_, "SENT", 1, true).empty());
  const std::string refused =
      "imap error: the mail server has renumbered INBOX since it was last synced; its messages are read "
      "again at the next sync";
  EXPECT_EQ(testkit::error_text([&] {
              message::fetch_message_source(message::kSourceDownloadLimit, account_, "INBOX", 2, true);
            }),
            refused);
  // The delete has to refuse before it sends anything that changes the mailbox; the three messages
  // still on the server show that it did.
  EXPECT_EQ(testkit::error_text([&] { moves::imap_delete_messages(account_, "INBOX", {2}); }), refused);
  EXPECT_EQ(server_.uids("INBOX").size(), 3u);
  sync_folder(store_.db(), events_, 1, "INBOX", 300);
  // After the sync the stored uids are good again: 4 to 6 hold new 0 to new 2, so uid 5 opens "new
  // 1".
  const std::vector<std::string> source =
      message::fetch_message_source(message::kSourceDownloadLimit, account_, "INBOX", 5, true);
  ASSERT_EQ(source.size(), 1u);
  EXPECT_NE(source[0].find("Subject: new 1"), std::string::npos);
}

TEST(FolderSyncsNoJunk, AnAccountWithoutJunkChangesNothing) {
  testkit::DovecotOptions options;
  // A server without a Junk folder. The stored SPAM row has to stay, because a missing folder is
  // not treated like one that was made anew and is empty.
  options.special_folders = {"Sent", "Drafts", "Trash"};
  Dovecot server(options);
  SyncStore store;
  store.add_account(1, Dovecot::user(), server.port(), Dovecot::password());
  store.add_message(1, "SPAM", 5, false);
  EXPECT_EQ(sync_spam(store.db(), 1), 0u);
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages WHERE folder='SPAM'"), 1);
  // This test has no fixture, so it drops its kept connections itself while the server is still
  // alive.
  drop_account_connections(1);
}

TEST_F(FolderSyncs, DeepSyncReadsEveryPageOfEachAccount) {
  server_.append_all("INBOX", numbered("in", 450));
  server_.append_all("Sent", numbered("out", 3));
  testkit::FreezableProxy dead(server_.port());
  dead.stop();
  // The second account points at the stopped proxy, so each of its folders fails to open.
  store_.exec_bound(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, secret_ref) VALUES (2, 'Gone', "
      "'gone@desk.test', '127.0.0.1', ?1, 'gone@desk.test')",
      dead.port());
  // 450 from the INBOX and 3 from Sent. The unreachable account adds nothing and does not turn the
  // command into an error.
  EXPECT_EQ(testkit::call_command("deep_sync", nlohmann::json::object(), app_).text, "453");
  EXPECT_EQ(count("INBOX"), 450);
  std::vector<std::string> order;
  for (const testkit::RecordedEvent& e : events_.events()) {
    // The closing event carries only "done", so it has to be told apart before the account fields
    // are read.
    if (e.name == "deep-sync-progress" && e.payload.contains("done"))
      order.push_back("done");
    else if (e.name == "deep-sync-progress")
      order.push_back(
          e.payload["account"].get<std::string>() + " " + std::to_string(e.payload["index"].get<int>()) +
          "/" + std::to_string(e.payload["total"].get<int>()) + " " + e.payload["folder"].get<std::string>());
    else
      order.push_back(e.name);
  }
  // The failing account is still shown for both folders, and "done" and "inbox-updated" come once,
  // after the last account.
  EXPECT_EQ(order, (std::vector<std::string>{"Account 1 1/2 Inbox", "Account 1 1/2 Sent", "Gone 2/2 Inbox",
                                             "Gone 2/2 Sent", "done", "inbox-updated"}));
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE account_id=2"), 0);

  // Paging: a page that ends the folder exactly is the last one; 401 pages at most.
  ImapConnection connection = open_imap_session(account_, 15);
  // Pages of 200 end with a short one of 50, while 225 divides the folder into two full pages;
  // both ways have to list each message once.
  EXPECT_EQ(list_folder_pages(*connection, "INBOX", 200).size(), 450u);
  EXPECT_EQ(list_folder_pages(*connection, "INBOX", 225).size(), 450u);
  server_.append_all("INBOX", numbered("more", 452, 450));
  // The folder now holds 902 messages, and 401 pages of 2 give 802 of them.
  const std::vector<SyncedEnvelope> capped = list_folder_pages(*connection, "INBOX", 2);
  EXPECT_EQ(capped.size(), 802u);
  // The listing runs from the newest back, so its last entry is the oldest one reached: 902 - 802
  // = 100, the message with index 100.
  EXPECT_EQ(capped.back().date_ts, kBase + (902 - 802) * 60);
  connection->logout();

  db::lock_db(store_.db(), [](db::Connection& c) { c.exec("DELETE FROM accounts"); });
  events_.clear();
  // Without accounts the two closing events are still sent, so a listener waiting for "done" is
  // not left hanging.
  EXPECT_EQ(deep_sync(store_.db(), events_), 0u);
  ASSERT_EQ(events_.events().size(), 2u);
  EXPECT_EQ(events_.events()[0].payload, (nlohmann::json{{"done", true}}));
  EXPECT_EQ(events_.events()[1].name, "inbox-updated");
}

// Replies point at parents written in earlier chunks and at parents still to come.
std::vector<SyncedEnvelope> threaded(int n) {
  std::vector<SyncedEnvelope> out;
  for (int i = 0; i < n; ++i) {
    SyncedEnvelope e;
    e.uid = i + 1;
    // One envelope in seven has no Message-ID, so a reply pointing at it finds no parent in the
    // batch.
    e.message_id = i % 7 == 3 ? "" : "<t" + std::to_string(i) + "@test>";
    // The factor spreads the parents over the whole batch. With n = 5000, envelope 4 answers 148,
    // which is still to come, and envelope 136 answers 5032 % 5000 = 32, which is long written.
    if (i % 3 == 1) e.in_reply_to = "<t" + std::to_string((i * 37) % n) + "@test>";
    e.subject = "s" + std::to_string(i);
    e.from_addr = "p@x.test";
    e.date_ts = kBase + i;
    e.seen = i % 2 == 0;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> rows_of(SyncStore& store) {
  return db::lock_db(store.db(), [](db::Connection& c) {
    // A NULL thread key is shown as "-", because in SQL joining with NULL would turn the whole
    // line into NULL. The order by uid makes two stores comparable whatever order they were
    // written in.
    db::Statement s = c.prepare(
        "SELECT uid || '|' || COALESCE(thread_key,'-') || '|' || seen || '|' || subject FROM messages ORDER "
        "BY uid");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  });
}

TEST(DeepSyncStoreBatch, ChunksEndAsOneTransactionWouldAndLetWaitersIn) {
  const std::vector<SyncedEnvelope> envelopes = threaded(5000);
  SyncStore chunked;
  SyncStore whole;
  // The page's first pass stored some of them before, with other marks and without the
  // parents the rest of the listing brings.
  std::vector<SyncedEnvelope> paged(envelopes.begin() + 2000, envelopes.begin() + 2300);
  // The marks are flipped so that the full batch has to overwrite them; with equal marks a skipped
  // update would go unnoticed.
  for (SyncedEnvelope& e : paged) e.seen = !e.seen;
  // Both stores get the same 300 rows first, so a difference at the end can only come from how the
  // batch was written.
  for (SyncStore* s : {&chunked, &whole}) {
    s->exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.test')");
    db::lock_db(s->db(), [&](db::Connection& conn) {
      db::Transaction tx(conn);
      EnvelopeStatements statements(conn);
      for (const SyncedEnvelope& e : paged) upsert_envelope(statements, 1, "INBOX", e);
      tx.commit();
    });
  }

  std::atomic<bool> writing{true};
  std::vector<std::int64_t> seen_by_waiter;
  // Only this thread touches the vector until it is joined, so the vector needs no lock; the flag
  // is atomic because two threads use it.
  std::thread waiter([&] {
    while (writing) {
      seen_by_waiter.push_back(chunked.query_int("SELECT COUNT(*) FROM messages"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(deep_sync_store_batch(chunked.db(), 1, "INBOX", envelopes), 5000u);
  // Has to come before the join, or the waiter would go on looping and the join would not return.
  writing = false;
  waiter.join();
  bool between = false;
  // 300 rows are there before the batch and 5000 after it, so a count strictly between means that
  // the waiter got the lock after some chunks were committed and before the last.
  for (std::int64_t n : seen_by_waiter) between = between || (n > 300 && n < 5000);
  EXPECT_TRUE(between) << "the waiter never got the store between two chunks";

  // The yardstick: the same envelopes in a single transaction. Equal rows mean that threads are
  // joined correctly even where parent and reply fall into different chunks.
  db::lock_db(whole.db(), [&](db::Connection& conn) {
    db::Transaction tx(conn);
    EnvelopeStatements statements(conn);
    for (const SyncedEnvelope& e : envelopes) upsert_envelope(statements, 1, "INBOX", e);
    tx.commit();
  });
  EXPECT_EQ(rows_of(chunked), rows_of(whole));
}

TEST(DeepSyncStoreBatch, AFailureKeepsTheChunksBeforeIt) {
  testkit::InstalledFakeClock clock;  // still: every chunk takes its 500
  SyncStore store;
  store.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.test')");
  // A temporary trigger exists only on the connection that created it, so it is set through the
  // store's own connection, the one the batch writes with.
  db::lock_db(store.db(), [](db::Connection& c) {
    c.exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.uid = 1200 BEGIN SELECT "
        "RAISE(ABORT, 'refused here'); END");
  });
  EXPECT_THROW(deep_sync_store_batch(store.db(), 1, "INBOX", threaded(2000)), core::AppError);
  // Uids 1 to 500 and 501 to 1000 are committed. The third chunk fails at 1200 and takes 1001 to
  // 1199 back with it.
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages"), 1000);
}

// Rows that keep the lock 10 ms each: a chunk ends once it has held the lock its budget,
// whatever its count, and the whole batch is still stored. A commit that took 10 ms ends the
// next chunk's rows 10 ms earlier.
struct SlowWrites {
  testkit::FakeClock* clock;
  std::chrono::milliseconds commit;
  int commits = 0;
};

TEST(DeepSyncStoreBatch, AChunkEndsWhenItsTimeIsUp) {
  // The budget in rows of 10 ms, rounded up: a chunk checks its time after a row, so the row that
  // crosses the budget is still in it.
  const std::uint64_t per_chunk = (kDeepSyncChunkBudget.count() + 9) / 10;
  // With 3 rows a chunk this gives 13. A commit that takes no time splits them into 3+3+3+3+1,
  // five commits; one of 10 ms gives 3+2+2+2+2+2, six commits.
  const std::uint64_t rows = per_chunk * 4 + 1;
  // 3 rows, then 2 a chunk once the first commit has taken 10 ms.
  for (const auto& [commit, commits] : {std::pair{0, 5}, std::pair{10, 6}}) {
    testkit::InstalledFakeClock clock;
    SyncStore store;
    store.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.test')");
    SlowWrites slow{&*clock, std::chrono::milliseconds(commit)};
    // The hooks are set after the account was inserted, so that write neither moves the clock nor
    // counts as a commit.
    db::lock_db(store.db(), [&](db::Connection& c) {
      // SQLite calls this for each row written, while the batch holds the lock, so the fake clock
      // moves as if the write itself had taken 10 ms. The lambda is a plain C callback without
      // captures and gets its state through the pointer.
      sqlite3_update_hook(
          c.handle(),
          [](void* arg, int op, const char*, const char* table, sqlite3_int64) {
            if (op == SQLITE_INSERT && std::string_view(table) == "messages")
              static_cast<SlowWrites*>(arg)->clock->advance(std::chrono::milliseconds(10));
          },
          &slow);
      sqlite3_commit_hook(
          c.handle(),
          [](void* arg) {
            auto* s = static_cast<SlowWrites*>(arg);
            ++s->commits;
            s->clock->advance(s->commit);
            // Zero lets the commit go on; any other value would make SQLite roll it back.
            return 0;
          },
          &slow);
    });
    EXPECT_EQ(deep_sync_store_batch(store.db(), 1, "INBOX", threaded(static_cast<int>(rows))), rows);
    db::lock_db(store.db(), [](db::Connection& c) {
      // Both hooks point at `slow`, which goes out of scope before the store does, so they are
      // removed as soon as the batch is done.
      sqlite3_update_hook(c.handle(), nullptr, nullptr);
      sqlite3_commit_hook(c.handle(), nullptr, nullptr);
    });
    EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages"), static_cast<std::int64_t>(rows)) << commit;
    EXPECT_EQ(slow.commits, commits) << commit;
  }
}

}  // namespace
}  // namespace taveno::mail::sync
