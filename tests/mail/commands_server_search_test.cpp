// The deep search through the desk's real command table against two private Dovecots: account A
// with the fixture's folders plus trash, junk and a name that holds only subfolders, account B
// with Gmail's All Mail. What is searched, what is stored, and what the page is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::search {
namespace {

using nlohmann::json;
using sync::testing::SyncStore;
using testkit::Dovecot;

std::string message(const std::string& subject, const std::string& body, const std::string& message_id) {
  std::string text = "From: Bob <bob@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject +
                     "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n";
  if (!message_id.empty()) text += "Message-ID: <" + message_id + ">\r\n";
  return text + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

class ServerSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    for (const char* folder : {"Deleted Items", "Papierkorb", "Junk E-mail", "Parent/Child"}) {
      ASSERT_EQ(a_.doveadm({"mailbox", "create", "-u", Dovecot::user(), folder}).status, 0) << folder;
    }
    ASSERT_EQ(b_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "[Gmail]/All Mail"}).status, 0);
  }
  void TearDown() override {
    for (std::int64_t id = 1; id <= 2; ++id) {
      drop_account_connections(id);
      forget_folder_roles(id);
    }
  }
  void add_accounts() {
    store_.add_account(1, Dovecot::user(), a_.port(), Dovecot::password());
    add_b(Dovecot::password());
    store_.exec_bound("INSERT INTO settings (key, value) VALUES ('sent_folder:1', 'Sent')");
  }
  // Account B signs in as the same user in other letter case, which the server folds.
  void add_b(const std::string& password) {
    store_.add_account(2, "Alice@example.test", b_.port(), password);
  }
  testkit::Outcome call(const std::string& query) {
    return testkit::call_command("search_server", {{"query", query}}, app_);
  }
  std::vector<testkit::RecordedEvent> events() { return app_->sink.events(); }
  std::int64_t rows(const std::string& where = "1") {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE " + where);
  }
  // The folders a server was asked to open.
  static std::vector<std::string> selected(const Dovecot& server) {
    std::vector<std::string> out;
    for (const std::string& line : server.commands()) {
      const auto at = line.find("SELECT \"");
      if (at != std::string::npos) out.push_back(line.substr(at + 8, line.rfind('"') - at - 8));
    }
    return out;
  }

  Dovecot a_;
  Dovecot b_;
  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
};

TEST_F(ServerSearch, ShortQueriesAndNoAccounts) {
  // A query too short for the servers still ends: the page waits for the closing event.
  const std::vector<std::string> queries = {"a", " a ", "", "\U0001F377", "\u6CB9", "invoice"};
  for (const std::string& query : queries) EXPECT_EQ(call(query).text, "0") << query;
  ASSERT_EQ(events().size(), queries.size());
  for (const testkit::RecordedEvent& e : events()) {
    EXPECT_EQ(e.name, "search-progress");
    EXPECT_EQ(e.payload.dump(), R"({"done":true,"total":0})");
  }
  EXPECT_EQ(a_.sign_ins(), 0);
}

TEST_F(ServerSearch, SearchesAllButTrashJunkAndDraftsAndAllMailAlone) {
  for (const char* folder : {"INBOX", "Sent", "Archive", "Trash", "Junk", "Drafts", "Entwürfe",
                             "Deleted Items", "Papierkorb", "Junk E-mail", "Parent/Child"}) {
    a_.save(folder,
            message(std::string("invoice in ") + folder, "see the invoice", std::string("a.") + folder));
  }
  a_.save("INBOX", message("lunch", "nothing to see", "lunch"));
  b_.save("[Gmail]/All Mail", message("old invoice", "the invoice", "b.all"));
  b_.save("INBOX", message("invoice in b inbox", "invoice", "b.inbox"));
  add_accounts();

  const testkit::Outcome out = call("invoice");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "5");
  EXPECT_EQ(rows(), 5);
  EXPECT_EQ(rows("account_id = 1 AND folder IN ('INBOX', 'SENT', 'Archive', 'Parent/Child')"), 4);
  EXPECT_EQ(rows("account_id = 2 AND folder = '[Gmail]/All Mail'"), 1);
  EXPECT_EQ(rows("snippet = subject AND body_text IS NULL"), 5);  // placeholder preview, no body

  std::vector<std::string> a_selected = selected(a_);
  std::sort(a_selected.begin(), a_selected.end());
  EXPECT_EQ(a_selected, (std::vector<std::string>{"Archive", "INBOX", "Parent/Child", "Sent"}));
  EXPECT_EQ(selected(b_), std::vector<std::string>{"[Gmail]/All Mail"});

  // Per account: each folder's stored rows are announced before its progress; B reports 1 of 1.
  const std::vector<testkit::RecordedEvent> seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().payload.dump(), R"({"done":true,"total":5})");
  std::int64_t last_hits_total = 0;
  int b_progress = 0;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    if (seen[i].name == "search-hits") {
      last_hits_total = seen[i].payload["total"];
      continue;
    }
    const json& p = seen[i].payload;
    ASSERT_EQ(seen[i].name, "search-progress");
    EXPECT_EQ(p["total"], last_hits_total) << p.dump();
    if (p["foundInFolder"] == 1) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(seen[i - 1].name, "search-hits") << p.dump();
    }
    if (p["account"] == "Account 2") {
      ++b_progress;
      EXPECT_EQ(p.dump(),
                R"({"account":"Account 2","folder":"[Gmail]/All Mail","folderIndex":1,"folderTotal":1,)"
                R"("foundInFolder":1,"total":)" +
                    std::to_string(p["total"].get<std::int64_t>()) + "}");
    } else {
      EXPECT_EQ(p["folderTotal"], 4) << p.dump();
    }
  }
  EXPECT_EQ(b_progress, 1);
}

TEST_F(ServerSearch, AStoredHitTakesTheServersFlagsButAPendingReadMarkKeepsSeen) {
  a_.save("INBOX", message("invoice one", "x", "one"), "\\Flagged");
  a_.save("INBOX", message("invoice two", "x", "two"), "\\Seen");
  add_accounts();
  const std::vector<std::uint32_t> uids = a_.uids("INBOX");
  store_.add_message(1, "INBOX", uids[0], true);
  store_.add_message(1, "INBOX", uids[1], false);
  store_.exec_bound(
      "INSERT INTO flag_pending (account_id, folder, uid, seen, set_at) VALUES (1, 'INBOX', ?1, 0, "
      "strftime('%s','now'))",
      static_cast<std::int64_t>(uids[1]));
  ASSERT_EQ(call("invoice").text, "2");
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(
      store_.query_int("SELECT flagged FROM messages WHERE uid = ?1", static_cast<std::int64_t>(uids[0])), 1);
  EXPECT_EQ(store_.seen_of(1, "INBOX", uids[0]), 0);  // the server's value
  EXPECT_EQ(store_.seen_of(1, "INBOX", uids[1]), 0);  // the pending local value
  EXPECT_EQ(
      store_.query_text("SELECT subject FROM messages WHERE uid = ?1", static_cast<std::int64_t>(uids[0])),
      "s");  // the rest of the row is the synchronisation's
}

TEST_F(ServerSearch, KeepsTheNewestFourHundredAndStoresARepeatedMessageOnce) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back(message("invoice " + std::to_string(i), "x", ""));
  a_.append_all("Archive", many);
  a_.save("INBOX", message("invoice twice", "x", "same"));
  a_.save("Sent", message("invoice twice", "x", "same"));
  a_.save("INBOX", message("invoice no id", "x", ""));
  a_.save("Sent", message("invoice no id", "x", ""));
  store_.add_account(1, Dovecot::user(), a_.port(), Dovecot::password());
  store_.exec_bound("INSERT INTO settings (key, value) VALUES ('sent_folder:1', 'Sent')");

  ASSERT_EQ(call("invoice").text, "403");
  EXPECT_EQ(rows("folder = 'Archive'"), 400);
  EXPECT_EQ(store_.query_int("SELECT MIN(uid) FROM messages WHERE folder = 'Archive'"), 601);
  EXPECT_EQ(rows("message_id = 'same'"), 0);  // stored as received, brackets included
  // Once, under whichever of the two folders the server listed first.
  std::string first_listed;
  for (const testkit::RecordedEvent& e : app_->sink.events_named("search-progress")) {
    const std::string folder = e.payload.value("folder", "");
    if (first_listed.empty() && (folder == "INBOX" || folder == "Sent"))
      first_listed = folder == "Sent" ? "SENT" : folder;
  }
  EXPECT_EQ(rows("message_id = '<same>' AND folder = '" + first_listed + "'"), 1);
  EXPECT_EQ(rows("message_id = '<same>'"), 1);
  EXPECT_EQ(rows("subject = 'invoice no id'"), 2);
  std::size_t fetches = 0;
  for (const std::string& line : a_.commands()) {
    if (line.find("UID FETCH") != std::string::npos) ++fetches;
  }
  EXPECT_EQ(fetches, 2u + 2u);  // Archive in two chunks of 200, INBOX and Sent in one each
  bool archive_reported = false;
  for (const testkit::RecordedEvent& e : app_->sink.events_named("search-progress")) {
    if (e.payload.value("folder", "") == "Archive") {
      archive_reported = true;
      EXPECT_EQ(e.payload["foundInFolder"], 400);
    }
  }
  EXPECT_TRUE(archive_reported);
}

// A server that goes quiet in the middle of a folder's second batch of envelopes: that folder
// keeps the batch it had, and the folders after it are searched on a fresh connection.
TEST_F(ServerSearch, AFolderFrozenDuringAFetchKeepsItsEarlierHits) {
  for (const char* folder : {"INBOX", "Archive", "Sent"})
    a_.save(folder, message(std::string("invoice in ") + folder, "x", std::string("one.") + folder));
  testkit::FreezableProxy proxy(a_.port());
  store_.add_account(1, Dovecot::user(), proxy.port(), Dovecot::password());
  auto fresh_run = [&] {
    drop_account_connections(1);
    store_.exec_bound("DELETE FROM messages");
    app_->sink.clear();
  };
  // The server's listing decides the order; the first folder searched gets the many matches, so
  // two folders come after the one that freezes.
  ASSERT_EQ(call("invoice").text, "3");
  std::string first;
  for (const testkit::RecordedEvent& e : app_->sink.events_named("search-progress")) {
    if (first.empty() && e.payload.value("foundInFolder", 0) == 1) first = e.payload["folder"];
  }
  ASSERT_FALSE(first.empty());
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back(message("invoice " + std::to_string(i), "x", ""));
  a_.append_all(first, many);
  const std::string stored_first = db::lock_db(store_.db(), [&](db::Connection& c) {
    db::Statement s = c.prepare("SELECT folder FROM messages WHERE subject = ?1");
    s.bind_all("invoice in " + first);
    return s.step() ? s.column_text(0) : std::string();
  });

  // A run shows how much the server sends over one connection: the first folder's two batches of
  // 200 envelopes are most of it, so three quarters of it lies inside the second batch.
  fresh_run();
  ASSERT_EQ(call("invoice").text, "402");
  const std::size_t whole = proxy.last_server_bytes();
  fresh_run();
  const int sign_ins = a_.sign_ins();

  // The frozen FETCH's 30 s bound passes in 3 s; the fresh connection for the folders after it
  // signs in with its full length, however busy the machine is.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  proxy.freeze_next_after(whole * 3 / 4);
  const testkit::Outcome out = call("invoice");
  net::set_deadline_scale(1.0);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "202");
  EXPECT_EQ(rows("folder = '" + stored_first + "'"), 200);
  // The newest 200 of its 1,001 matches: the first batch.
  EXPECT_EQ(store_.query_int("SELECT MIN(uid) FROM messages WHERE folder = ?1", stored_first), 802);
  EXPECT_EQ(rows("folder <> '" + stored_first + "'"), 2);
  // The server writes its log line of a sign-in a moment after the session has begun.
  for (int i = 0; i < 100 && a_.sign_ins() - sign_ins < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a_.sign_ins() - sign_ins, 2);
  for (const testkit::RecordedEvent& e : app_->sink.events_named("search-progress")) {
    if (e.payload.value("folder", "") == first) {
      EXPECT_EQ(e.payload["foundInFolder"], 200);
    }
  }
}

TEST_F(ServerSearch, QueriesGoAsOneStringAndANulFindsNothing) {
  a_.save("INBOX", message("Grüße aus Wien", "x", "1"));
  a_.save("INBOX", message("the price list", "x", "2"));
  a_.save("INBOX", message("list of prices", "x", "3"));
  a_.save("INBOX", message("mail from:ann", "x", "4"));
  store_.add_account(1, Dovecot::user(), a_.port(), Dovecot::password());
  const std::pair<std::string, std::string> cases[] = {
      {"Grüße", "1"}, {"price list", "1"}, {"from:ann", "1"}, {std::string("in\0voice", 8), "0"}};
  for (const auto& [query, found] : cases) {
    store_.exec_bound("DELETE FROM messages");
    app_->sink.clear();
    EXPECT_EQ(call(query).text, found) << query;
  }
  // The NUL query contacted no folder and told the page only its end.
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload.dump(), R"({"done":true,"total":0})");
}

TEST_F(ServerSearch, ARefusedSignInLeavesThatAccountSilent) {
  a_.save("INBOX", message("invoice", "x", "1"));
  store_.add_account(1, Dovecot::user(), a_.port(), Dovecot::password());
  add_b("wrong password");
  ASSERT_EQ(call("invoice").text, "1");
  for (const testkit::RecordedEvent& e : app_->sink.events_named("search-progress")) {
    EXPECT_NE(e.payload.value("account", ""), "Account 2") << e.payload.dump();
  }
  EXPECT_EQ(b_.sign_ins(), 0);
}

TEST_F(ServerSearch, AFailingStoreStatementFailsTheSearchAndKeepsEarlierRows) {
  a_.save("INBOX", message("invoice a", "x", "1"));
  a_.save("Archive", message("invoice b", "x", "2"));
  store_.add_account(1, Dovecot::user(), a_.port(), Dovecot::password());
  store_.exec_bound(
      "CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON messages WHEN (SELECT COUNT(*) FROM messages) > 0 "
      "BEGIN SELECT "
      "RAISE(ABORT, 'refused for the test'); END");
  const testkit::Outcome out = call("invoice");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, R"("database error: refused for the test")");
  EXPECT_EQ(rows(), 1);  // the first folder's row stays
  EXPECT_EQ(app_->sink.count("search-hits"), 1u);
  for (const testkit::RecordedEvent& e : events())
    EXPECT_FALSE(e.payload.contains("done")) << e.payload.dump();
}

TEST_F(ServerSearch, TwoSearchesAtOnceBothEndAndStoreEachMessageOnce) {
  for (int i = 0; i < 5; ++i)
    a_.save("INBOX", message("invoice " + std::to_string(i), "x", std::to_string(i)));
  b_.save("[Gmail]/All Mail", message("invoice b", "x", "b"));
  add_accounts();
  testkit::Outcome first, second;
  std::thread other([&] { second = call("invoice"); });
  first = call("invoice");
  other.join();
  EXPECT_EQ(first.text, "6");
  EXPECT_EQ(second.text, "6");
  EXPECT_EQ(rows(), 6);
  EXPECT_EQ(app_->sink.count("search-progress"), 2u * (4u + 1u + 1u));  // A's four folders, B's one, the end
}

}  // namespace
}  // namespace taveno::mail::search
