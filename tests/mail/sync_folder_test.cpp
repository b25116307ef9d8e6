// Folder synchronisation against a private Dovecot: first and later passes, flags, the retry
// queue's replay, folder keys, a renumbered folder and a failing store phase; thread keys on the
// store alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/message/get_message.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/read_state.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;
using testkit::Dovecot;
using testkit::EventRecorder;

constexpr std::int64_t kAccount = 1;

// A message dated `n` minutes into the day, so listing order follows n.
std::string message(int n, const std::string& extra_headers = {}) {
  const int h = n / 60 % 24, m = n % 60;
  char date[64];
  std::snprintf(date, sizeof date, "Tue, %d Dec 2026 %02d:%02d:00 +0000", 1 + n / 1440, h, m);
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\r\nTo: alice@example.test, " + "b@example.org\r\nSubject: Subject " +
         std::to_string(n) + "\r\nDate: " + date + "\r\nMessage-ID: <m" + std::to_string(n) +
         "@example.org>\r\n" + extra_headers + "\r\nBody " + std::to_string(n) + ".\r\n";
}

// One message's answer to an envelope listing as a scripted server sends it; `tail` ends the
// item list (")"), or leaves it open ("").
std::string scripted_fetch(std::uint32_t seq, std::uint32_t uid, const std::string& tail = ")") {
  const std::string n = std::to_string(uid);
  return "* " + std::to_string(seq) + " FETCH (UID " + n +
         " FLAGS () INTERNALDATE \"01-Dec-2026 10:00:00 +0000\" ENVELOPE (NIL \"m" + n +
         "\" ((\"Bob\" NIL \"bob\" \"example.org\")) NIL NIL NIL NIL NIL NIL \"<m" + n +
         "@x>\") BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)" + tail + "\r\n";
}

class FolderSync : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = store_.add_account(kAccount, Dovecot::user(), server_.port(), Dovecot::password());
    install_new_mail_handler(
        [this](db::Db&, const MailAccount& account, const std::vector<NewMailItem>& items) {
          EXPECT_EQ(account.id, kAccount);
          handed_.fetch_add(items.size());
          ++handler_calls_;
        });
  }
  void TearDown() override {
    install_new_mail_handler(nullptr);
    drop_account_connections(kAccount);
  }
  std::uint64_t pass(const std::string& folder = "INBOX", std::uint32_t count = 300) {
    return sync_folder(store_.db(), events_, kAccount, folder, count);
  }
  // Every stored column a pass may write, for "another pass changed nothing".
  std::string dump() {
    return store_.query_text(
        "SELECT COALESCE(group_concat(r, '\n'), '') FROM (SELECT folder || '|' || uid || '|' || "
        "COALESCE(message_id,'') || '|' || COALESCE(subject,'') || '|' || COALESCE(from_name,'-') || '|' || "
        "COALESCE(from_addr,'') || '|' || COALESCE(to_addrs,'') || '|' || COALESCE(date_ts,'') || '|' || "
        "COALESCE(snippet,'') || '|' || seen || flagged || answered || has_attach || '|' || "
        "COALESCE(in_reply_to,'') || '|' || COALESCE(thread_key,'') AS r FROM messages ORDER BY folder, "
        "uid)");
  }
  std::int64_t rows(const std::string& folder = "INBOX") {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE folder=?1", folder);
  }

  Dovecot server_;
  SyncStore store_;
  MailAccount account_;
  EventRecorder events_;
  std::atomic<std::size_t> handed_{0};
  std::atomic<int> handler_calls_{0};
};

TEST_F(FolderSync, FirstAndLaterPassesOfAnInbox) {
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(store_.query_text("SELECT remote_name FROM folders WHERE account_id=1 AND name='INBOX'"),
            "INBOX");
  EXPECT_EQ(events_.count("new-mail"), 0u);

  std::vector<std::string> seed;
  for (int n = 1; n <= 1000; ++n) seed.push_back(message(n));
  server_.append_all("INBOX", seed);
  EXPECT_EQ(pass(), 300u);
  EXPECT_EQ(rows(), 300);
  EXPECT_EQ(store_.query_int("SELECT MIN(uid) FROM messages"), 701);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE snippet = subject"), 300);
  ASSERT_EQ(events_.count("new-mail"), 1u);
  const nlohmann::json payload = events_.events_named("new-mail")[0].payload;
  EXPECT_EQ(payload["account"], "Account 1");
  EXPECT_EQ(payload["count"], 300);
  ASSERT_EQ(payload["items"].size(), 5u);
  EXPECT_EQ(payload["items"][0],
            (nlohmann::json{{"from", "s1000@example.org"}, {"subject", "Subject 1000"}}));
  EXPECT_EQ(payload["items"][4]["subject"], "Subject 996");
  EXPECT_EQ(handed_.load(), 300u);
  EXPECT_EQ(store_.query_text(
                "SELECT from_name || '/' || from_addr || '/' || to_addrs || '/' || message_id || '/' || "
                "thread_key FROM messages WHERE uid=1000"),
            "Sender 1000/s1000@example.org/alice@example.test/<m1000@example.org>/<m1000@example.org>");

  const std::string before = dump();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(events_.count("new-mail"), 1u);
  EXPECT_EQ(handler_calls_.load(), 1);

  server_.save("INBOX", message(2001));
  server_.save("INBOX", message(2002));
  EXPECT_EQ(pass(), 2u);
  ASSERT_EQ(events_.count("new-mail"), 2u);
  EXPECT_EQ(events_.events_named("new-mail")[1].payload["count"], 2);
  EXPECT_EQ(events_.events_named("new-mail")[1].payload["items"].size(), 2u);
}

// A message nested `depth` multiparts deep around one attached file: anyone can send one.
std::string nested_message(int n, int depth) {
  std::string body =
      "Content-Type: application/pdf; name=\"deep.pdf\"\r\nContent-Disposition: "
      "attachment\r\n\r\nJVBERi0=\r\n";
  for (int level = depth; level > 0; --level) {
    const std::string boundary = "b" + std::to_string(level);
    body = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" +
           body + "--" + boundary + "--\r\n";
  }
  const std::string plain = message(n);
  const std::size_t end_of_head = plain.find("\r\n\r\n");
  return plain.substr(0, end_of_head + 2) + "MIME-Version: 1.0\r\n" + body;
}

TEST_F(FolderSync, AnOverDeepMessageDegradesOnlyItself) {
  server_.save("INBOX", message(1));
  server_.save("INBOX", nested_message(2, 300));
  server_.save("INBOX", message(3));
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(
      store_.query_text("SELECT subject || '/' || from_addr || '/' || has_attach FROM messages WHERE uid=2"),
      "Subject 2/s2@example.org/0");
  const std::string line =
      "sync: uid 2 of INBOX on account 1 could not be read in full (body parts nested too deeply)";
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u) << SyncStore::debug_log();

  // The next pass is quiet; a new message after it is announced as usual.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u);
  server_.save("INBOX", message(4));
  EXPECT_EQ(pass(), 1u);
  ASSERT_EQ(events_.count("new-mail"), 2u);
  EXPECT_EQ(events_.events_named("new-mail")[1].payload["items"][0]["subject"], "Subject 4");
}

// One message whose FETCH answer cannot be read (a list left unclosed) is set aside with its
// UID: the others are stored, its row opens on the sentence, and a later pass that reads it
// fills the row as a new one would be.
TEST(FolderSyncScripted, AnUnreadableMessageIsSetAsideAndReadAgain) {
  using testkit::expect_line;
  using testkit::send_bytes;
  const auto fetch = [](int seq, const std::string& tail) { return scripted_fetch(seq, seq + 10, tail); };
  const auto script = [&](const std::string& second) {
    return std::vector<testkit::ScriptStep>{
        testkit::refuse_other_connections(),
        send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
        expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
        send_bytes("a1 OK [CAPABILITY IMAP4rev1] in\r\n"),
        expect_line("a2 SELECT \"INBOX\""),
        send_bytes("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na2 OK [READ-WRITE] selected\r\n"),
        expect_line("a3 FETCH 1:3 (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)"),
        send_bytes(fetch(1, ")") + second + fetch(3, ")") + "a3 OK done\r\n"),
        expect_line("a4 LOGOUT"),
        send_bytes("* BYE bye\r\na4 OK bye\r\n"),
    };
  };
  SyncStore store;
  EventRecorder events;
  {
    testkit::ScriptedImapServer server(script(fetch(2, "")));  // the FETCH list is never closed
    store.add_account(kAccount, "fake@example.org", server.port(), "pw");
    EXPECT_EQ(sync_folder(store.db(), events, kAccount, "INBOX", 300), 3u);
    EXPECT_EQ(server.mismatch(), "");
  }
  const auto row = [&](int uid) {
    return store.query_text(
        "SELECT COALESCE(subject,'-') || '|' || COALESCE(message_id,'-') || '|' || snippet FROM messages "
        "WHERE "
        "uid=?1",
        uid);
  };
  EXPECT_EQ(row(11), "m11|<m11@x>|m11");
  EXPECT_EQ(row(13), "m13|<m13@x>|m13");
  EXPECT_EQ(row(12), "||this message could not be read from the server");
  const std::int64_t id = store.query_int("SELECT id FROM messages WHERE uid=12");
  EXPECT_EQ(message::get_message(store.db(), id, false).body_text,
            "this message could not be read from the server");
  const std::string line = "sync: uid 12 of INBOX on account 1 could not be read (unclosed list";
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u) << SyncStore::debug_log();
  ASSERT_EQ(events.count("new-mail"), 1u);
  EXPECT_EQ(events.events_named("new-mail")[0].payload["items"].size(), 2u);

  {
    testkit::ScriptedImapServer server(script(fetch(2, ")")));
    store.exec_bound("UPDATE accounts SET imap_port=?1", server.port());
    drop_account_connections(kAccount);
    EXPECT_EQ(sync_folder(store.db(), events, kAccount, "INBOX", 300), 0u);
    EXPECT_EQ(server.mismatch(), "");
  }
  EXPECT_EQ(row(12), "m12|<m12@x>|m12");
  EXPECT_EQ(store.query_int("SELECT body_text IS NULL AND unsubscribe IS NULL FROM messages WHERE uid=12"),
            1);
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u);
  drop_account_connections(kAccount);
}

// A folder far behind (the server holds two million messages above the stored uid_next): the
// pass asks for no more than its bound of UIDs, whatever the server answers, stores that many
// pages, says so once, and leaves uid_next where the next pass goes on.
TEST(FolderSyncScripted, ACatchUpStopsAtItsBoundAndGoesOnNextPass) {
  using testkit::expect_line;
  using testkit::send_bytes;
  constexpr std::uint32_t kExists = 2'000'000;
  constexpr std::uint32_t kCount = 60;
  std::vector<testkit::ScriptStep> steps = {
      testkit::refuse_other_connections(),
      send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
      expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
      send_bytes("a1 OK [CAPABILITY IMAP4rev1] in\r\n"),
      expect_line("a2 SELECT \"INBOX\""),
      send_bytes("* " + std::to_string(kExists) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na2 OK selected\r\n"),
      expect_line("a3 FETCH 1999941:2000000 (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)"),
  };
  std::string newest;
  for (std::uint32_t seq = kExists - kCount + 1; seq <= kExists; ++seq) newest += scripted_fetch(seq, seq);
  steps.push_back(send_bytes(newest + "a3 OK done\r\n"));
  // Ten pages of 60 at most; UIDs the server adds beyond the range asked are not taken.
  steps.push_back(expect_line("a4 UID FETCH 2:601 (UID)"));
  std::string uids;
  for (std::uint32_t uid = 2; uid <= 601; ++uid)
    uids += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + ")\r\n";
  uids += "* 700 FETCH (UID 1999000)\r\n";
  steps.push_back(send_bytes(uids + "a4 OK done\r\n"));
  for (std::uint32_t page = 0; page < 10; ++page) {
    const std::uint32_t lo = 2 + page * kCount, hi = lo + kCount - 1;
    const std::string tag = "a" + std::to_string(5 + page);
    steps.push_back(expect_line(tag + " UID FETCH " + std::to_string(lo) + ":" + std::to_string(hi) +
                                " (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)"));
    std::string envelopes;
    for (std::uint32_t uid = lo; uid <= hi; ++uid) envelopes += scripted_fetch(uid, uid);
    steps.push_back(send_bytes(envelopes + tag + " OK done\r\n"));
  }
  steps.push_back(expect_line("a15 LOGOUT"));
  steps.push_back(send_bytes("* BYE bye\r\na15 OK bye\r\n"));
  testkit::ScriptedImapServer server(std::move(steps));

  SyncStore store;
  store.add_account(kAccount, "fake@example.org", server.port(), "pw");
  store.add_message(kAccount, "INBOX", 1, true, "<m1@x>");
  store.exec_bound(
      "INSERT INTO folders (account_id, name, remote_name, uid_validity, uid_next) VALUES (1, 'INBOX', "
      "'INBOX', "
      "7, 2)");
  EventRecorder events;
  SyncPassStats stats;
  EXPECT_EQ(sync_folder(store.db(), events, kAccount, "INBOX", kCount, &stats), 660u);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(stats.pages, 11u);
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages WHERE uid BETWEEN 2 AND 601"), 600);
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages WHERE uid > 601"), 60);
  EXPECT_EQ(store.query_int("SELECT uid_next FROM folders WHERE name='INBOX'"), 602);
  EXPECT_EQ(
      SyncStore::occurrences(SyncStore::debug_log(),
                             "sync: INBOX on account 1 is further behind than one pass catches up (10 pages "
                             "of 60); the next pass goes on from uid 602"),
      1u);
  drop_account_connections(kAccount);
}

TEST_F(FolderSync, TwoPassesAtOnceAnnounceEachMessageOnce) {
  std::vector<std::string> seed;
  for (int n = 1; n <= 50; ++n) seed.push_back(message(n));
  server_.append_all("INBOX", seed);
  std::atomic<std::uint64_t> total{0};
  std::thread a([&] { total += pass(); });
  std::thread b([&] { total += pass(); });
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 50u);
  std::int64_t announced = 0;
  for (const auto& e : events_.events_named("new-mail")) announced += e.payload["count"].get<std::int64_t>();
  EXPECT_EQ(announced, 50);
  EXPECT_EQ(handed_.load(), 50u);
}

TEST_F(FolderSync, FlagsFollowTheServerUnlessAReadChangeIsQueued) {
  testkit::InstalledFakeClock clock;
  for (int n = 1; n <= 4; ++n) server_.save("INBOX", message(n));
  EXPECT_EQ(pass(), 4u);
  server_.doveadm(
      {"flags", "add", "-u", Dovecot::user(), "\\Flagged \\Answered \\Seen", "mailbox", "INBOX", "uid", "1"});
  server_.doveadm({"flags", "add", "-u", Dovecot::user(), "\\Seen", "mailbox", "INBOX", "uid", "2"});
  // uid 2: read on the server, unread on the desk a moment ago and queued.
  store_.exec_bound("UPDATE messages SET seen=0 WHERE uid=2");
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { flag_pending_mark(conn, kAccount, "INBOX", 2, false); });
  // uid 3: unread on the server, read on the desk, the push lost; uid 4: read on the desk a day
  // ago and never accepted, so the server wins again.
  store_.exec_bound("UPDATE messages SET seen=1 WHERE uid IN (3, 4)");
  store_.exec_bound(
      "INSERT INTO flag_pending (account_id, folder, uid, seen, set_at) VALUES "
      "(1, 'INBOX', 3, 1, strftime('%s','now') - 10), (1, 'INBOX', 4, 1, strftime('%s','now') - 86400)");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(store_.query_text("SELECT seen || flagged || answered FROM messages WHERE uid=1"), "111");
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 2), 0);
  EXPECT_EQ(server_.flags("INBOX", 2).find("\\Seen"), std::string::npos);  // the replay reached the server
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 3), 1);
  EXPECT_NE(server_.flags("INBOX", 3).find("\\Seen"), std::string::npos);
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 4), 0);
  EXPECT_EQ(store_.pending_count(), 0);
  const std::string log = SyncStore::debug_log();
  const std::size_t read =
      log.find("flag_retry[1] folder=INBOX seen=true: 1 message(s) the server had missed are now in step");
  const std::size_t unread =
      log.find("flag_retry[1] folder=INBOX seen=false: 1 message(s) the server had missed are now in step");
  ASSERT_NE(read, std::string::npos) << log;
  ASSERT_NE(unread, std::string::npos) << log;
  EXPECT_LT(read, unread);

  // An older push that lands after a newer change leaves the newer one queued for the pass.
  db::lock_db(store_.db(), [&](db::Connection& conn) {
    flag_pending_mark(conn, kAccount, "INBOX", 1, true);
    flag_pending_mark(conn, kAccount, "INBOX", 1, false);
  });
  store_.exec_bound("UPDATE messages SET seen=0 WHERE uid=1");
  push_seen_flag(account_, "INBOX", 1, true);
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { clear_flag_pending(conn, kAccount, "INBOX", 1, true); });
  EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", 1), 0);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 1), 0);
  EXPECT_EQ(server_.flags("INBOX", 1).find("\\Seen"), std::string::npos);
}

TEST_F(FolderSync, AReplayStillRefusedIsLoggedAtMostOnceAnHour) {
  testkit::InstalledFakeClock clock;
  // A port bound but never listening refuses every connection the same way, so each replay fails
  // with one and the same text.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  store_.add_account(2, "down@example.org", ntohs(addr.sin_port), "pw");
  store_.add_message(2, "INBOX", 5, true);
  db::lock_db(store_.db(), [&](db::Connection& conn) { flag_pending_mark(conn, 2, "INBOX", 5, true); });
  const std::string line = "flag_retry[2] folder=INBOX seen=true: 1 still not accepted \u2014 imap error: ";
  const auto failing_pass = [&] {
    EXPECT_THROW(sync_folder(store_.db(), events_, 2, "INBOX", 300), core::AppError);
  };

  for (int i = 0; i < 3; ++i) failing_pass();
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u) << SyncStore::debug_log();
  clock->advance(std::chrono::minutes(59));
  failing_pass();
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u);
  clock->advance(std::chrono::minutes(1));
  failing_pass();
  const std::string log = SyncStore::debug_log();
  EXPECT_EQ(SyncStore::occurrences(log, line), 2u) << log;
  EXPECT_NE(log.find("(and 3 identical since the last one)"), std::string::npos) << log;
  EXPECT_EQ(store_.pending_seen(2, "INBOX", 5), 1);
  EXPECT_TRUE(events_.events().empty());
  ::close(closed);
}

TEST_F(FolderSync, FolderKeysForLowerCaseInboxAndTheSentFolder) {
  server_.save("INBOX", message(1));
  server_.save("Sent", message(2));
  store_.exec_bound("INSERT INTO settings (key, value) VALUES ('sent_folder:1', 'Sent')");
  EXPECT_EQ(pass("inbox"), 1u);
  EXPECT_EQ(rows("inbox"), 1);
  EXPECT_EQ(events_.count("new-mail"), 0u);
  EXPECT_EQ(handler_calls_.load(), 0);
  EXPECT_EQ(pass("Sent"), 1u);
  EXPECT_EQ(rows("SENT"), 1);
  EXPECT_EQ(store_.query_text("SELECT remote_name FROM folders WHERE name='SENT'"), "Sent");
  EXPECT_EQ(events_.count("new-mail"), 0u);

  db::lock_db(store_.db(), [&](db::Connection& conn) {
    EXPECT_EQ(local_folder_name(conn, kAccount, "SENT"), "SENT");
    EXPECT_EQ(local_folder_name(conn, kAccount, "sent"), "sent");
    EXPECT_EQ(local_folder_name(conn, 2, "Sent"), "Sent");
  });
  store_.exec_bound("UPDATE settings SET value='  ' WHERE key='sent_folder:1'");
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { EXPECT_EQ(local_folder_name(conn, kAccount, "  "), "  "); });
}

TEST_F(FolderSync, ARenumberedFolderIsRebuiltInThePass) {
  for (int n = 1; n <= 3; ++n) server_.save("INBOX", message(n));
  // The store knew uid 2 as another message and uid 1 as this one: the server has renumbered.
  store_.add_message(kAccount, "INBOX", 2, true, "<other@example.org>");
  store_.add_message(kAccount, "INBOX", 1, true, "<m1@example.org>");
  store_.add_message(kAccount, "INBOX", 9, true, "<m9@example.org>");  // beyond the listing
  // What the desk kept for the old uid 2: a queued read change, a snooze and the rows of the
  // other tables keyed by uid. None of it may reach the message that holds uid 2 now.
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { flag_pending_mark(conn, kAccount, "INBOX", 2, true); });
  store_.exec_bound(
      "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 2, 9999999999)");
  for (const char* table : {"todo_hidden", "followups", "auto_drafts", "email_class"})
    store_.exec_bound(std::string("INSERT INTO ") + table +
                      " (account_id, folder, uid) VALUES (1, 'INBOX', 2)");
  store_.exec_bound(
      "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'Other', 2, 9999999999)");
  EXPECT_EQ(pass(), 1u);  // uid 3, listed first, was not known
  EXPECT_EQ(server_.flags("INBOX", 2).find("\\Seen"), std::string::npos) << server_.flags("INBOX", 2);
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 2), 0);
  EXPECT_EQ(store_.pending_count(), 0);
  for (const char* table : {"todo_hidden", "followups", "auto_drafts", "email_class"})
    EXPECT_EQ(store_.query_int(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(store_.query_text("SELECT folder FROM snoozed"), "Other");  // another folder keeps its rows
  const std::string line =
      "sync: INBOX on account 1 has been renumbered by the server (uid 2 now belongs to a different message) "
      "— "
      "re-reading the folder";
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u) << SyncStore::debug_log();
  EXPECT_EQ(rows(), 3);
  for (int uid = 1; uid <= 3; ++uid) {
    EXPECT_EQ(store_.query_text("SELECT message_id FROM messages WHERE uid=?1", uid),
              "<m" + std::to_string(uid) + "@example.org>");
  }
  ASSERT_EQ(events_.count("new-mail"), 1u);
  EXPECT_EQ(events_.events_named("new-mail")[0].payload["count"], 1);

  const std::string before = dump();
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(events_.count("new-mail"), 1u);

  // A stored row without a Message-ID never counts as renumbered.
  store_.exec_bound("UPDATE messages SET message_id='' WHERE uid=1");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), line), 1u);
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), "renumbered"), 1u);
}

TEST_F(FolderSync, AFailedStorePhaseLeavesNothing) {
  for (int n = 1; n <= 3; ++n) server_.save("INBOX", message(n));
  store_.exec_bound(
      "CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.uid = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  try {
    pass();
    ADD_FAILURE() << "the pass succeeded";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.text(), "database error: refused for the test");
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM folders"), 0);
  EXPECT_EQ(events_.count("new-mail"), 0u);
  EXPECT_EQ(handler_calls_.load(), 0);

  store_.exec_bound("DROP TRIGGER refuse_one");
  EXPECT_EQ(pass(), 3u);
}

// The scheduler lists the newest 60; a desk that was off while more came in stores the rest of
// the new mail in the same pass, a page of 60 at a time, and keeps the rows a server search
// stored in between from hiding what lies below them.
TEST_F(FolderSync, NewMailBeyondTheCountIsStoredInPagesByTheNextPass) {
  constexpr std::uint32_t kSchedulerCount = 60;
  const auto seed = [&](int first, int last) {
    std::vector<std::string> mail;
    for (int n = first; n <= last; ++n) mail.push_back(message(n));
    server_.append_all("INBOX", mail);
  };
  const auto stored_uids = [&] {
    return store_.query_text(
        "SELECT COUNT(*) || ' ' || MIN(uid) || '-' || MAX(uid) FROM messages WHERE folder='INBOX'");
  };
  seed(1, 10);
  EXPECT_EQ(pass("INBOX", kSchedulerCount), 10u);

  seed(11, 90);
  SyncPassStats stats;
  EXPECT_EQ(sync_folder(store_.db(), events_, kAccount, "INBOX", kSchedulerCount, &stats), 80u);
  EXPECT_EQ(stored_uids(), "90 1-90");
  EXPECT_EQ(stats.pages, 2u);
  EXPECT_EQ(stats.largest_page, kSchedulerCount);
  ASSERT_EQ(events_.count("new-mail"), 2u);
  const nlohmann::json payload = events_.events_named("new-mail")[1].payload;
  EXPECT_EQ(payload["count"], 80);
  EXPECT_EQ(payload["items"][0]["subject"], "Subject 90");
  EXPECT_EQ(handed_.load(), 90u);
  EXPECT_EQ(handler_calls_.load(), 2);

  // A server search stored uid 200 before any pass reached it.
  seed(91, 220);
  store_.add_message(kAccount, "INBOX", 200, false, "<m200@example.org>");
  EXPECT_EQ(sync_folder(store_.db(), events_, kAccount, "INBOX", kSchedulerCount, &stats), 129u);
  EXPECT_EQ(stored_uids(), "220 1-220");
  EXPECT_EQ(stats.pages, 3u);
  EXPECT_EQ(stats.largest_page, kSchedulerCount);
  EXPECT_EQ(handed_.load(), 219u);

  const std::string before = dump();
  EXPECT_EQ(pass("INBOX", kSchedulerCount), 0u);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(events_.count("new-mail"), 3u);
}

// A pass stopped in the middle of its catch-up leaves the pages it committed, announced once, and
// the next pass stores the rest without skipping or announcing anything twice.
TEST_F(FolderSync, ACatchUpStoppedHalfWayGoesOnWhereItStopped) {
  std::vector<std::string> mail;
  for (int n = 1; n <= 10; ++n) mail.push_back(message(n));
  server_.append_all("INBOX", mail);
  EXPECT_EQ(pass("INBOX", 60), 10u);
  mail.clear();
  for (int n = 11; n <= 160; ++n) mail.push_back(message(n));
  server_.append_all("INBOX", mail);
  // Pages 11-70 and 71-100 come before the newest 101-160; the second page is refused.
  store_.exec_bound(
      "CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.uid = 80 "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  try {
    pass("INBOX", 60);
    ADD_FAILURE() << "the pass succeeded";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.text(), "database error: refused for the test");
  }
  EXPECT_EQ(store_.query_text("SELECT COUNT(*) || ' ' || MAX(uid) FROM messages"), "70 70");
  ASSERT_EQ(events_.count("new-mail"), 2u);
  EXPECT_EQ(events_.events_named("new-mail")[1].payload["count"], 60);
  EXPECT_EQ(handed_.load(), 70u);

  store_.exec_bound("DROP TRIGGER refuse_one");
  EXPECT_EQ(pass("INBOX", 60), 90u);
  EXPECT_EQ(rows(), 160);
  EXPECT_EQ(events_.events_named("new-mail")[2].payload["count"], 90);
  EXPECT_EQ(handed_.load(), 160u);
}

TEST(ThreadKeys, RepliesMeetTheirParentsAndGrandparents) {
  SyncStore store;
  store.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@example.org')");
  const auto key = [&](const std::string& own, const std::string& parent, std::int64_t uid) {
    return db::lock_db(store.db(), [&](db::Connection& conn) {
      std::string k = merge_thread_keys(conn, 1, own, parent);
      if (k.empty()) k = "uid:1:" + std::to_string(uid);
      db::Statement stmt = conn.prepare(
          "INSERT INTO messages (account_id, folder, uid, message_id, in_reply_to, thread_key) "
          "VALUES (1, 'INBOX', ?1, ?2, ?3, ?4)");
      stmt.bind_all(uid, own, parent, k);
      stmt.run();
      return k;
    });
  };
  // A reply before its parent takes the parent's Message-ID (trimmed).
  EXPECT_EQ(key("<r1@x>", " <p@x>\t", 1), "<p@x>");
  // The parent without In-Reply-To shares it.
  EXPECT_EQ(key("<p@x>", "", 2), "<p@x>");
  // A grandparent arrives, then the parent is seen again answering it: the parent's conversation
  // and the earlier reply move along.
  EXPECT_EQ(key("<g@x>", "", 3), "<g@x>");
  EXPECT_EQ(db::lock_db(store.db(),
                        [&](db::Connection& conn) { return merge_thread_keys(conn, 1, "<p@x>", "<g@x>"); }),
            "<g@x>");
  EXPECT_EQ(store.query_text("SELECT thread_key FROM messages WHERE uid=1"), "<g@x>");
  // Neither Message-ID nor In-Reply-To.
  EXPECT_EQ(key("", "  ", 4), "uid:1:4");
}

// A pass writes its envelopes up to 2,000 to a statement; the rows, their ids and their
// conversations must be those of writing them one by one. The listing crosses a statement's
// worth, answers parents held in the same statement and in earlier ones, stored in this folder
// and in another, before and after them, and updates stored rows whose keys it changes.
TEST(ThreadKeys, ABatchOfEnvelopesGetsTheKeysOfOneAtATime) {
  std::mt19937 random(20261216);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto id = [](int n) { return "<m" + std::to_string(n) + "@x>"; };
  std::vector<SyncedEnvelope> listing;
  for (int uid = 1; uid <= 700; ++uid) {
    SyncedEnvelope env;
    env.uid = uid;
    env.subject = "Subject " + std::to_string(uid);
    env.from_addr = "s" + std::to_string(uid % 40) + "@example.org";
    const int kind = pick(10);
    env.message_id = kind == 0 ? "" : id(kind == 1 ? pick(700) : uid);  // some shared, some none
    const int answers = pick(4);
    if (answers == 1) env.in_reply_to = id(pick(900));  // anywhere, or nowhere stored
    if (answers == 2) env.in_reply_to = " " + id(std::max(1, uid - 1 - pick(300))) + "\t";
    env.seen = pick(2) == 0;
    listing.push_back(env);
  }
  const auto seeded = [&](SyncStore& store) {
    store.exec_bound("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@example.org')");
    for (int uid = 1; uid <= 700; uid += 7)  // stored rows the pass updates, some without a key
      store.exec_bound(
          "INSERT INTO messages (account_id, folder, uid, message_id, thread_key) VALUES (1, 'INBOX', ?1, "
          "?2, ?3)",
          static_cast<std::int64_t>(uid), listing[uid - 1].message_id,
          uid % 2 ? std::string("<old" + std::to_string(uid % 5) + "@x>") : std::string());
    for (int n = 650; n < 900; n += 3)  // the same conversations filed elsewhere
      store.exec_bound(
          "INSERT INTO messages (account_id, folder, uid, message_id, thread_key) VALUES (1, 'Archive', ?1, "
          "?2, ?3)",
          static_cast<std::int64_t>(n), id(n), id(n % 2 ? n : n - 650));
    store.exec_bound("UPDATE messages SET thread_key = NULL WHERE uid % 3 = 0");
  };
  const auto rows = [](SyncStore& store) {
    return store.query_text(
        "SELECT group_concat(r, char(10)) FROM (SELECT id || '|' || folder || '|' || uid || '|' || "
        "COALESCE(message_id, '-') || '|' || COALESCE(thread_key, '-') || '|' || COALESCE(subject, '-') || "
        "'|' || "
        "seen AS r FROM messages ORDER BY id)");
  };

  SyncStore one_by_one;
  seeded(one_by_one);
  db::lock_db(one_by_one.db(), [&](db::Connection& conn) {
    EnvelopeStatements statements(conn);
    for (const SyncedEnvelope& env : listing) upsert_envelope(statements, 1, "INBOX", env);
  });
  // A pass's statement holds the whole listing; 256 a statement crosses two boundaries.
  for (const std::size_t per_statement : {kRowsPerUpsert, std::size_t{256}}) {
    SCOPED_TRACE(per_statement);
    SyncStore batched;
    seeded(batched);
    db::lock_db(batched.db(), [&](db::Connection& conn) {
      EnvelopeBatch batch(conn, 1, "INBOX", per_statement);
      for (const SyncedEnvelope& env : listing) batch.add(env, (env.uid - 1) % 7 == 0);
      batch.flush();
    });
    EXPECT_EQ(rows(batched), rows(one_by_one));
  }
  EXPECT_GT(one_by_one.query_int("SELECT COUNT(DISTINCT thread_key) FROM messages"), 100);
}

}  // namespace
}  // namespace taveno::mail::sync
