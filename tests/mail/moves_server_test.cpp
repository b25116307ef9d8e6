// Server-side moves, copies and deletes against a private Dovecot: role folders, the remembered
// Archive folder, the second attempt after a dead or busy connection, and the moved-away check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/moves/server_moves.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/memory_credential_store.hpp"
#include "support/recording_credentials.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::moves {
namespace {

using testkit::Dovecot;
using testkit::DovecotOptions;
using testkit::FreezableProxy;
using testkit::sample_message;

// Holds the lock of the account's shared connection of slot true on its own thread until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const MailAccount& account)
      : thread_([this, account] {
          SharedImapHandle shared = login_within_limit(account, true);
          std::unique_lock<std::timed_mutex> hold(shared->lock);
          std::unique_lock<std::mutex> g(m_);
          locked_ = true;
          cv_.notify_all();
          cv_.wait(g, [&] { return release_; });
        }) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return locked_; });
  }
  ~LockHolder() {
    {
      std::lock_guard<std::mutex> g(m_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool locked_ = false;
  bool release_ = false;
  std::thread thread_;
};

using testkit::error_text;

std::size_t count_commands(const Dovecot& server, const std::string& word) {
  std::size_t n = 0;
  for (const std::string& line : server.commands()) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, word.size() + 1, word + " ") == 0) ++n;
  }
  return n;
}

bool has_command(const Dovecot& server, const std::string& text) {
  const std::vector<std::string> lines = server.commands();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A Dovecot and accounts that sign in to it as its one user; each test uses its own account ids,
// so the remembered folders of one never serve another.
class ServerMoves : public ::testing::Test {
 protected:
  explicit ServerMoves(DovecotOptions options = {}) : server_(std::move(options)) {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
  }
  ~ServerMoves() override {
    net::set_deadline_scale(1.0);
    for (std::int64_t id = 1; id <= 9; ++id) {
      drop_account_connections(id);
      forget_folder_roles(id);
    }
    accounts::install_credential_store(nullptr);
  }

  MailAccount account(std::int64_t id, std::uint16_t port = 0) const {
    MailAccount a;
    a.id = id;
    a.email = Dovecot::user();
    a.imap_host = "127.0.0.1";
    a.imap_port = port ? port : server_.port();
    a.secret_ref = Dovecot::user();
    return a;
  }
  // Saves a message in `folder` and answers its UID.
  std::int64_t seed(const std::string& folder, const std::string& subject) {
    server_.save(folder, sample_message(subject));
    return server_.uids(folder).back();
  }
  std::size_t count(const std::string& folder) { return server_.uids(folder).size(); }

  Dovecot server_;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
};

TEST_F(ServerMoves, MovesCopiesAndRoleFoldersOnOneServer) {
  const MailAccount a = account(1);

  // Nothing to move: no sign-in at all.
  EXPECT_NO_THROW(imap_move_refs(a, "INBOX", "Archive", {}));
  EXPECT_EQ(cached_connection_count(), 0u);
  EXPECT_EQ(server_.sign_ins(), 0);

  // 'archive' takes the archive path to the server's Archive folder.
  const std::int64_t first = seed("INBOX", "first");
  imap_move_refs(a, "INBOX", "archive", {first});
  EXPECT_EQ(count("Archive"), 1u);
  EXPECT_EQ(count("INBOX"), 0u);

  // The second archive finds the folder remembered and sends no listing.
  const std::size_t lists = count_commands(server_, "LIST");
  EXPECT_GE(lists, 1u);
  const std::int64_t second = seed("INBOX", "second");
  imap_move_message(a, "INBOX", second, "ARCHIVE");
  EXPECT_EQ(count("Archive"), 2u);
  EXPECT_EQ(count_commands(server_, "LIST"), lists);
  EXPECT_EQ(server_.sign_ins(), 1);

  // 'Archives' is not the role: it goes to the server unchanged and the server refuses it.
  const std::int64_t third = seed("INBOX", "third");
  const std::string refused = error_text([&] { imap_move_refs(a, "INBOX", "Archives", {third}); });
  EXPECT_EQ(refused.rfind("imap error: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("exist"), std::string::npos) << refused;
  EXPECT_TRUE(has_command(server_, "\"Archives\""));
  EXPECT_EQ(count("INBOX"), 1u);
  EXPECT_EQ(server_.sign_ins(), 1);  // the server's refusal is final: no second sign-in

  // A copy leaves the message where it was; SPAM and SENT are the server's Junk and Sent.
  imap_move_or_copy(a, "INBOX", "SENT", {third}, true);
  EXPECT_EQ(count("INBOX"), 1u);
  EXPECT_EQ(count("Sent"), 1u);
  imap_move_to_spam(a, "INBOX", third);
  EXPECT_EQ(count("INBOX"), 0u);
  EXPECT_EQ(count("Junk"), 1u);

  // Moves out of a role folder: "SPAM" back to the inbox, a uid given twice.
  const std::int64_t junk = server_.uids("Junk").front();
  imap_move_or_copy(a, "SPAM", "INBOX", {junk, junk}, false);
  EXPECT_EQ(count("Junk"), 0u);
  EXPECT_EQ(count("INBOX"), 1u);

  // A folder name with a line break is refused before anything is sent.
  const std::size_t lines = server_.commands().size();
  const int sign_ins = server_.sign_ins();
  for (const std::string& bad :
       {std::string("Pro\r\njects"), std::string("Pro\njects"), std::string("A\0B", 3)}) {
    EXPECT_EQ(error_text([&] { imap_move_refs(a, "INBOX", bad, {first}); }),
              "imap error: refusing a folder name with a line break or NUL character");
    EXPECT_EQ(error_text([&] { imap_delete_messages(a, bad, {first}); }),
              "imap error: refusing a folder name with a line break or NUL character");
    EXPECT_EQ(error_text([&] { imap_move_message(a, bad, first, "Archive"); }),
              "imap error: refusing a folder name with a line break or NUL character");
  }
  EXPECT_EQ(server_.commands().size(), lines);
  EXPECT_EQ(server_.sign_ins(), sign_ins);
}

TEST_F(ServerMoves, DeleteMovesToTrashUnlessTheMessageIsThereAlready) {
  const MailAccount a = account(2);
  const std::int64_t inbox = seed("INBOX", "delete me");
  trash_message_task(a, "INBOX", inbox);
  EXPECT_EQ(count("INBOX"), 0u);
  ASSERT_EQ(count("Trash"), 1u);

  // In the trash, by its local role name or by the server's own name: deleted for good.
  const std::int64_t in_trash = server_.uids("Trash").front();
  const std::int64_t other = seed("Trash", "second");
  trash_message_task(a, "TRASH", in_trash);
  EXPECT_EQ(server_.uids("Trash"), std::vector<std::uint32_t>{static_cast<std::uint32_t>(other)});
  imap_delete_messages(a, "Trash", {other});
  EXPECT_EQ(count("Trash"), 0u);
  EXPECT_EQ(server_.doveadm({"search", "-u", Dovecot::user(), "mailbox", "Trash", "deleted"}).output, "");
}

TEST_F(ServerMoves, DeadConnectionMovedMessageAndWrongPassword) {
  const MailAccount a = account(3);
  const std::int64_t uid = seed("INBOX", "kicked");
  imap_move_or_copy(a, "INBOX", "Sent", {uid}, true);  // signs in and caches the connection
  ASSERT_EQ(server_.sign_ins(), 1);

  // The server ends the cached session: the first attempt fails, the second signs in afresh.
  server_.doveadm({"kick", Dovecot::user()});
  imap_move_refs(a, "INBOX", "Archive", {uid});
  EXPECT_EQ(count("Archive"), 1u);
  EXPECT_EQ(server_.sign_ins(), 2);

  // Another client moved the message first: the move fails and the check finds it gone.
  const std::int64_t gone = seed("INBOX", "moved elsewhere");
  server_.doveadm({"move", "-u", Dovecot::user(), "Junk", "mailbox", "INBOX", "uid", std::to_string(gone)});
  EXPECT_EQ(
      error_text([&] { imap_move_message(a, "INBOX", gone, "Archive"); }),
      "imap error: message_moved: uid " + std::to_string(gone) + " is not in INBOX any more (expected)");
  EXPECT_EQ(count("Junk"), 1u);

  // A wrong password is answered after a single sign-in attempt, with no check of the folder.
  drop_account_connections(3);
  secrets_->put(accounts::kMailSecretService, "wrong-ref", "not the password");
  DovecotOptions counting;
  counting.count_sign_in_attempts = true;
  Dovecot counted(counting);
  MailAccount wrong = account(4, counted.port());
  wrong.secret_ref = "wrong-ref";
  const std::string failed = error_text([&] { imap_move_to_spam(wrong, "INBOX", uid); });
  EXPECT_EQ(failed.rfind("imap error: ", 0), 0u) << failed;
  EXPECT_EQ(counted.sign_in_attempts(), 1);
}

TEST_F(ServerMoves, FrozenConnectionTimesOutAndTheSecondAttemptSucceeds) {
  FreezableProxy proxy(server_.port());
  const MailAccount a = account(5, proxy.port());
  const std::int64_t uid = seed("INBOX", "frozen");
  imap_move_or_copy(a, "INBOX", "Sent", {uid}, true);
  proxy.freeze();
  // The 20 s work limit passes in 2 s; the second attempt's sign-in keeps its full length.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  imap_move_refs(a, "INBOX", "Junk", {uid});
  EXPECT_EQ(count("Junk"), 1u);
  EXPECT_EQ(count("INBOX"), 0u);
}

TEST_F(ServerMoves, ConnectionBusyInBothAttempts) {
  MailAccount a = account(6);
  // Signing in with an access token lets the test step in while the second attempt signs in:
  // another task signs in too and takes the fresh connection first.
  a.auth_kind = "oauth_outlook";
  std::atomic<int> token_calls{0};
  std::unique_ptr<LockHolder> second;
  testkit::ScopedCredentials credentials;
  credentials->on_token = [&](const MailAccount&) {
    if (++token_calls == 2) second = std::make_unique<LockHolder>(a);
    return Dovecot::good_token();
  };
  LockHolder first(a);  // held before the move starts

  const std::int64_t uid = seed("INBOX", "busy");
  // Each 15 s lock wait passes in 4.5 s; the second sign-in's token read, which signs the other
  // task in, counts against that sign-in's own limit, which keeps its full length.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.3);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { imap_move_refs(a, "INBOX", "Archive", {uid}); }),
            "imap error: IMAP connection busy (timed out waiting for the socket)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(token_calls.load(), 3);
  second.reset();
  EXPECT_EQ(count("INBOX"), 1u);
}

class ServerWithoutRoles : public ServerMoves {
 protected:
  static DovecotOptions without_trash_and_archive() {
    DovecotOptions options;
    options.special_folders = {"Sent", "Drafts", "Junk"};
    return options;
  }
  ServerWithoutRoles() : ServerMoves(without_trash_and_archive()) {}
};

TEST_F(ServerWithoutRoles, NoArchiveOnceThenAllMailAndDeleteInPlace) {
  const MailAccount a = account(7);
  const std::int64_t uid = seed("INBOX", "nowhere to go");
  EXPECT_EQ(error_text([&] { imap_move_message(a, "INBOX", uid, "ARCHIVE"); }),
            "imap error: no Archive folder on this account");
  EXPECT_EQ(server_.sign_ins(), 1);  // one attempt, and the connection stays cached
  EXPECT_EQ(cached_connection_count(), 1u);
  EXPECT_EQ(count("INBOX"), 1u);

  // Gmail's All Mail serves as the Archive folder once it is there.
  ASSERT_EQ(server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "[Gmail]/All Mail"}).status, 0);
  imap_move_refs(a, "INBOX", "Archive", {uid});
  EXPECT_EQ(count("[Gmail]/All Mail"), 1u);
  EXPECT_EQ(server_.sign_ins(), 1);

  // No trash folder: deleted where it is.
  const std::int64_t doomed = seed("INBOX", "doomed");
  trash_message_task(a, "INBOX", doomed);
  EXPECT_EQ(count("INBOX"), 0u);
  const std::string folders = server_.doveadm({"mailbox", "list", "-u", Dovecot::user()}).output;
  EXPECT_EQ(folders.find("Trash"), std::string::npos) << folders;
  EXPECT_EQ(folders.find("TRASH"), std::string::npos) << folders;
}

// Servers other than Dovecot, played from transcripts of what they answer: one connection,
// every line the client sends checked in order.
class ScriptedMoves : public ::testing::Test {
 protected:
  ScriptedMoves() {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, "fake@example.org", "pw");
    net::set_deadline_scale(0.1);  // a second connection the script never answers fails soon
  }
  ~ScriptedMoves() override {
    net::set_deadline_scale(1.0);
    drop_account_connections(kAccount);
    accounts::install_credential_store(nullptr);
  }
  static MailAccount account(std::uint16_t port) {
    MailAccount a;
    a.id = kAccount;
    a.email = "fake@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.secret_ref = "fake@example.org";
    return a;
  }
  // Greeting and sign-in with the given capabilities, then INBOX opened holding `exists`.
  static std::vector<testkit::ScriptStep> signed_in(const std::string& caps, int exists) {
    return {
        testkit::send_bytes("* OK [CAPABILITY IMAP4rev1 " + caps + "] hi\r\n"),
        testkit::expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
        testkit::send_bytes("a1 OK [CAPABILITY IMAP4rev1 " + caps + "] in\r\n"),
        testkit::expect_line("a2 SELECT \"INBOX\""),
        testkit::send_bytes("* " + std::to_string(exists) + " EXISTS\r\na2 OK [READ-WRITE] selected\r\n")};
  }
  // A move of uid 13 without MOVE from the presence check to an expunge the server refuses, the
  // commands tagged from a<first> on: the look for an earlier copy in `target`, the copy, the
  // \Deleted mark and the refused expunge.
  static std::vector<testkit::ScriptStep> copy_then_refused_expunge(int first, const std::string& target) {
    const auto tag = [&](int n) { return "a" + std::to_string(first + n); };
    return {
        testkit::expect_line(tag(0) + " UID FETCH 13 (UID)"),
        testkit::send_bytes("* 5 FETCH (UID 13)\r\n" + tag(0) + " OK done\r\n"),
        testkit::expect_line(tag(1) + " UID FETCH 13 (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)"),
        testkit::send_bytes("* 5 FETCH (UID 13 FLAGS () ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL "
                            "\"<m13@x>\"))\r\n" +
                            tag(1) + " OK done\r\n"),
        testkit::expect_line(tag(2) + " SELECT \"" + target + "\""),
        testkit::send_bytes(tag(2) + " OK [READ-WRITE] selected\r\n"),
        testkit::expect_line(tag(3) + " UID SEARCH HEADER Message-ID \"<m13@x>\""),
        testkit::send_bytes("* SEARCH\r\n" + tag(3) + " OK done\r\n"),
        testkit::expect_line(tag(4) + " SELECT \"INBOX\""),
        testkit::send_bytes("* 20 EXISTS\r\n" + tag(4) + " OK [READ-WRITE] selected\r\n"),
        testkit::expect_line(tag(5) + " UID COPY 13 \"" + target + "\""),
        testkit::send_bytes(tag(5) + " OK [COPYUID 7 13 1] copied\r\n"),
        testkit::expect_line(tag(6) + " UID STORE 13 +FLAGS.SILENT (\\Deleted)"),
        testkit::send_bytes(tag(6) + " OK stored\r\n"),
        testkit::expect_line(tag(7) + " UID EXPUNGE 13"),
        testkit::send_bytes(tag(7) + " NO Access denied for EXPUNGE on INBOX\r\n"),
    };
  }
  static std::size_t sent(const testkit::ScriptedImapServer& server, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : server.received())
      if (line.find(prefix) != std::string::npos) ++n;
    return n;
  }
  static constexpr std::int64_t kAccount = 8;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
};

// Without MOVE the client looks for the message in the target first (an earlier try may have
// copied it), then copies, flags and expunges. A shared folder without the expunge right
// refuses the last step: that is answered as it is, with one copy and one sign-in, never by a
// second attempt that would copy again.
TEST_F(ScriptedMoves, ARefusedExpungeAfterTheCopyIsAnsweredNotRetried) {
  std::vector<testkit::ScriptStep> steps = signed_in("UIDPLUS LITERAL+", 20);
  for (testkit::ScriptStep step : copy_then_refused_expunge(3, "Projects")) steps.push_back(step);
  steps.push_back(testkit::stall());
  testkit::ScriptedImapServer server(steps);
  EXPECT_EQ(
      error_text([&] { imap_move_message(account(server.port()), "INBOX", 13, "Projects"); }),
      "imap error: the message was copied to Projects, but the mail server would not remove it from INBOX "
      "(UID EXPUNGE failed: Access denied for EXPUNGE on INBOX)");
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(sent(server, "UID COPY"), 1u);
  EXPECT_EQ(sent(server, " LOGIN "), 1u);
  EXPECT_EQ(cached_connection_count(), 1u);  // the connection worked and stays
}

// A delete takes the move's road to Trash: the same refused expunge after the copy is answered
// with the same sentence, not the server's bare text, and is not tried again on a new connection,
// which would put a second copy into Trash.
TEST_F(ScriptedMoves, ADeleteWhoseExpungeIsRefusedIsAnsweredAsAMoveIs) {
  forget_folder_roles(kAccount);
  std::vector<testkit::ScriptStep> steps = {
      testkit::send_bytes("* OK [CAPABILITY IMAP4rev1 UIDPLUS LITERAL+] hi\r\n"),
      testkit::expect_line("a1 LOGIN \"fake@example.org\" \"pw\""),
      testkit::send_bytes("a1 OK [CAPABILITY IMAP4rev1 UIDPLUS LITERAL+] in\r\n"),
      testkit::expect_line("a2 LIST \"\" \"*\""),
      testkit::send_bytes(
          "* LIST (\\HasNoChildren) \".\" \"INBOX\"\r\n* LIST (\\HasNoChildren) \".\" \"Trash\"\r\n"
          "a2 OK listed\r\n"),
      testkit::expect_line("a3 SELECT \"INBOX\""),
      testkit::send_bytes("* 20 EXISTS\r\na3 OK [READ-WRITE] selected\r\n"),
  };
  for (testkit::ScriptStep step : copy_then_refused_expunge(4, "Trash")) steps.push_back(step);
  steps.push_back(testkit::stall());
  testkit::ScriptedImapServer server(steps);
  EXPECT_EQ(error_text([&] { trash_message_task(account(server.port()), "INBOX", 13); }),
            "imap error: the message was copied to Trash, but the mail server would not remove it from INBOX "
            "(UID EXPUNGE failed: Access denied for EXPUNGE on INBOX)");
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(sent(server, "UID COPY"), 1u);
  EXPECT_EQ(sent(server, " LOGIN "), 1u);
  forget_folder_roles(kAccount);
}

// A server that answers UID SEARCH UID by sequence number would make uid 13 look gone where
// message 13 has another uid; presence is asked by UID FETCH and checked against the set asked,
// and a FETCH the server adds for another message is not taken for an answer.
TEST_F(ScriptedMoves, PresenceIsCheckedByUidFetch) {
  std::vector<testkit::ScriptStep> steps = signed_in("MOVE UIDPLUS", 20);
  for (testkit::ScriptStep step : {
           testkit::expect_line("a3 UID FETCH 13,40 (UID)"),
           testkit::send_bytes("* 13 FETCH (UID 41 FLAGS (\\Seen))\r\n* 9 FETCH (UID 13)\r\na3 OK done\r\n"),
           testkit::expect_line("a4 UID MOVE 13 \"Projects\""),
           testkit::send_bytes("a4 OK moved\r\n"),
           testkit::stall(),
       })
    steps.push_back(step);
  testkit::ScriptedImapServer server(steps);
  EXPECT_NO_THROW(imap_move_refs(account(server.port()), "INBOX", "Projects", {13, 40}));
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(sent(server, "SEARCH"), 0u);
}

}  // namespace
}  // namespace taveno::mail::moves
