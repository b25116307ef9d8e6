// The desk against a second real server, GNU mailutils imap4d: moves without MOVE or UIDPLUS, the
// presence check after an expunge, a star the server shows late, a refused delete, a sender in
// one encoded word and a \Noselect parent folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/input_records.hpp"
#include "mail/account_commands.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/lists/message_lists.hpp"
#include "mail/moves/move_commands.hpp"
#include "mail/moves/server_moves.hpp"
#include "mail/search/local_search.hpp"
#include "mail/search/server_search.hpp"
#include "mail/sync/deep_sync.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/inbox_rules.hpp"
#include "mail/sync/mark_commands.hpp"
#include "mail/sync/message_commands.hpp"
#include "support/error_text.hpp"
#include "support/event_recorder.hpp"
#include "support/imap4d.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail {
namespace {

using sync::testing::SyncStore;
using testkit::error_text;
using testkit::Imap4d;

constexpr std::int64_t kAccount = 1;

std::string message(const std::string& subject, const std::string& from = "Bob <bob@example.org>") {
  return "From: " + from + "\r\nTo: anna@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class OnImap4d : public ::testing::Test {
 protected:
  OnImap4d() { account_ = store_.add_account(kAccount, Imap4d::user(), server_.port(), Imap4d::password()); }
  ~OnImap4d() override {
    drop_account_connections(kAccount);
    forget_folder_roles(kAccount);
  }
  std::uint64_t pass() { return sync::sync_folder(store_.db(), events_, kAccount, "INBOX", 300); }
  std::size_t sent(const std::string& word) {
    std::size_t n = 0;
    for (const std::string& line : server_.commands())
      if (line.find(" " + word + " ") != std::string::npos) ++n;
    return n;
  }

  Imap4d server_{{"Archive", "Junk", "Trash", "Sent", "Projekte/Sub"}};
  SyncStore store_;
  MailAccount account_;
  testkit::EventRecorder events_;
};

TEST_F(OnImap4d, MovesWithoutMoveAndPresenceAfterAnExpunge) {
  for (const char* s : {"one", "two", "three", "four"}) server_.append("INBOX", message(s));
  // An expunge shifts sequence numbers away from UIDs: message 2 now has uid 3.
  server_.session({"SELECT INBOX", "UID STORE 1 +FLAGS (\\Deleted)", "EXPUNGE"});
  ASSERT_EQ(server_.uids("INBOX"), (std::vector<std::uint32_t>{2, 3, 4}));

  moves::imap_move_message(account_, "INBOX", 4, "Archive");
  moves::imap_move_refs(account_, "INBOX", "Junk", {2, 3});
  EXPECT_EQ(server_.uids("INBOX").size(), 0u);
  EXPECT_EQ(server_.uids("Archive").size(), 1u);
  EXPECT_EQ(server_.uids("Junk").size(), 2u);
  EXPECT_EQ(sent("UID COPY"), 2u);
  EXPECT_EQ(sent("UID MOVE"), 0u);
  EXPECT_EQ(server_.sign_ins(), 1);

  // Gone already: the single move says so.
  EXPECT_EQ(error_text([&] { moves::imap_move_message(account_, "INBOX", 4, "Archive"); }),
            "imap error: message_moved: uid 4 is not in INBOX any more (expected)");
}

// imap4d answers a presence check naming a message that is gone with an error instead of an
// empty answer: a move or delete of a message in the middle of the folder is still a success,
// and its row goes.
TEST_F(OnImap4d, MovesAndDeletesInTheMiddleOfTheFolder) {
  for (const char* s : {"one", "two", "three", "four", "five"}) server_.append("INBOX", message(s));
  EXPECT_EQ(pass(), 5u);
  const auto subjects = [&] {
    return store_.query_text(
        "SELECT group_concat(subject) FROM (SELECT subject FROM messages WHERE folder='INBOX' "
        "ORDER BY uid)");
  };
  moves::move_or_copy_refs(store_.db(), {{kAccount, "INBOX", 2}}, "Archive", false);
  moves::delete_message(store_.db(), kAccount, "INBOX", 3);
  moves::delete_bulk(store_.db(), {{kAccount, "INBOX", 1}, {kAccount, "INBOX", 4}});
  EXPECT_EQ(subjects(), "five");
  EXPECT_EQ(server_.uids("INBOX"), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(server_.uids("Archive").size(), 1u);
  EXPECT_EQ(server_.uids("Trash").size(), 3u);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(events_.count("new-mail"), 1u);
}

// imap4d shows a flag stored on the desk's shared connection to the sync's own session only once
// the folder is closed: the pass in between must not take the star away.
TEST_F(OnImap4d, AStarSurvivesAServerThatShowsItLate) {
  server_.append("INBOX", message("starred"));
  EXPECT_EQ(pass(), 1u);
  sync::set_flagged(store_.shared_db(), kAccount, "INBOX", 1, true);
  ASSERT_TRUE(
      eventually([&] { return store_.query_int("SELECT pushed FROM mark_pending WHERE uid=1") == 1; }));
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE uid=1"), 1);

  drop_account_connections(kAccount);  // closes the folder on the shared connection
  EXPECT_NE(server_.flags("INBOX", 1).find("\\Flagged"), std::string::npos);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE uid=1"), 1);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM mark_pending"), 0);  // the server shows it now

  // Taken away on the desk, then the same road back.
  sync::set_flagged(store_.shared_db(), kAccount, "INBOX", 1, false);
  ASSERT_TRUE(
      eventually([&] { return store_.query_int("SELECT pushed FROM mark_pending WHERE uid=1") == 1; }));
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE uid=1"), 0);
}

// The same server and a read mark, an answered mark and a rule's star: each stays through a pass,
// a server search and a deep read made before imap4d shows it to other sessions, and goes from
// the shield once it does. A read mark the server could never take is refused at once.
TEST_F(OnImap4d, EveryMarkSetOnTheDeskStaysUntilTheServerShowsIt) {
  server_.append("INBOX", message("read me"));
  server_.append("INBOX", message("answer me"));
  EXPECT_EQ(pass(), 2u);
  store_.exec_bound(
      "INSERT INTO rules (match_field, match_op, match_value, action) VALUES ('subject', 'contains', 'star', "
      "'star')");
  sync::install_new_mail_handler(
      [](db::Db& db, const MailAccount& account, const std::vector<sync::NewMailItem>& items) {
        sync::run_inbox_rules(db, account, items);
      });
  server_.append("INBOX", message("star me"));
  EXPECT_EQ(pass(), 1u);
  sync::install_new_mail_handler(nullptr);
  sync::mark_read(store_.shared_db(), kAccount, "INBOX", 1, true);
  ASSERT_TRUE(eventually([&] { return store_.pending_count() == 0; }));  // the server took it
  sync::mark_answered(store_.db(), kAccount, "INBOX", 2);

  const auto marks = [&] {
    return store_.query_text(
        "SELECT group_concat(uid || ':' || seen || flagged || answered) FROM (SELECT * FROM messages ORDER "
        "BY "
        "uid)");
  };
  const std::string set = "1:100,2:001,3:010";
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(marks(), set);
  search::search_server(store_.db(), events_, "me");
  EXPECT_EQ(marks(), set);
  sync::deep_sync(store_.db(), events_);
  EXPECT_EQ(marks(), set);

  drop_account_connections(kAccount);  // closes the folder on the shared connection
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(marks(), set);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM mark_pending"), 0);

  EXPECT_EQ(error_text([&] { sync::mark_read(store_.shared_db(), kAccount, "INBOX", 8'589'934'592, true); }),
            "imap error: refusing a message uid outside the server's range: 8589934592");
  EXPECT_EQ(store_.pending_count(), 0);
}

// Without UIDPLUS a delete in place would expunge another client's deleted mail too, so it is
// refused: the row comes back whole and the next pass announces nothing.
TEST_F(OnImap4d, ARefusedDeleteGivesTheRowBack) {
  server_.append("INBOX", message("kept"));
  server_.append("INBOX", message("marked elsewhere"));
  server_.session({"SELECT INBOX", "UID STORE 2 +FLAGS (\\Deleted)"});
  EXPECT_EQ(pass(), 2u);
  const std::int64_t id = store_.query_int("SELECT id FROM messages WHERE uid=1");
  const std::string refused = error_text([&] { moves::delete_message(store_.db(), kAccount, "INBOX", 1); });
  EXPECT_NE(refused.find("cannot expunge single messages"), std::string::npos) << refused;
  EXPECT_EQ(store_.query_int("SELECT id FROM messages WHERE uid=1"), id);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(events_.count("new-mail"), 1u);
  EXPECT_EQ(server_.uids("INBOX").size(), 2u);
}

TEST_F(OnImap4d, ASenderInOneEncodedWordAndANoselectParent) {
  server_.append("INBOX", message("encoded", "=?utf-8?B?QW5uYSBNw7xsbGVyIDxhbm5hQGV4YW1wbGUub3JnPg==?="));
  EXPECT_EQ(pass(), 1u);
  const std::vector<db::MessageDto> listed = lists::list_messages(store_.db(), kAccount, "INBOX", 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Anna Müller");
  EXPECT_EQ(listed[0].from_addr, "anna@example.org");
  EXPECT_EQ(search::search_mail_rows(store_.db(), "anna@example.org", 10, 0, {}).size(), 1u);

  db::NewAccount typed;
  typed.email = Imap4d::user();
  typed.imap_host = "127.0.0.1";
  typed.imap_port = server_.port();
  typed.password = Imap4d::password();
  const std::vector<std::string> offered = test_account(typed);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "Projekte/Sub"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "Projekte"), offered.end());
}

}  // namespace
}  // namespace taveno::mail
