// The move, copy, archive, delete and spam commands against a private Dovecot and a store in a
// private data folder: the order of server and local steps, the log lines and the answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "db/input_records.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/moves/move_commands.hpp"
#include "mail/sync/folder_sync.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/event_recorder.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::moves {
namespace {

using sync::testing::SyncStore;
using testkit::Dovecot;
using testkit::DovecotOptions;
using testkit::FreezableProxy;
using testkit::sample_message;

using testkit::error_text;

class MoveCommands : public ::testing::Test {
 protected:
  explicit MoveCommands(DovecotOptions options = {}) : server_(std::move(options)) {
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
  }
  ~MoveCommands() override {
    for (std::int64_t id = 1; id <= 3; ++id) {
      drop_account_connections(id);
      forget_folder_roles(id);
    }
  }

  // A message on the server in `folder` with its row in the store under `local` (the folder
  // key), answering its UID.
  std::int64_t seed(const std::string& folder, const std::string& local, const std::string& subject) {
    server_.save(folder, sample_message(subject));
    const std::int64_t uid = server_.uids(folder).back();
    store_.add_message(1, local, uid, false);
    return uid;
  }
  std::int64_t rows(const std::string& folder) {
    return store_.query_int("SELECT COUNT(*) FROM messages WHERE folder=?1", folder);
  }
  std::size_t on_server(const std::string& folder) { return server_.uids(folder).size(); }

  Dovecot server_;
  SyncStore store_;
};

TEST_F(MoveCommands, MoveAndCopyGroupsBySourceFolder) {
  ASSERT_EQ(server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "Projects"}).status, 0);
  const std::int64_t a = seed("INBOX", "INBOX", "a");
  const std::int64_t b = seed("INBOX", "INBOX", "b");
  const std::int64_t c = seed("INBOX", "INBOX", "c");
  const std::int64_t junk = seed("Junk", "SPAM", "j");

  // Nothing to do: no references, or all already in the target.
  EXPECT_EQ(move_or_copy_refs(store_.db(), {}, "Projects", false), 0);
  EXPECT_EQ(move_or_copy_refs(store_.db(), {{1, "inbox", a}}, "INBOX", false), 0);
  EXPECT_EQ(server_.sign_ins(), 0);

  // A copy changes no row and counts every reference.
  EXPECT_EQ(move_or_copy_refs(store_.db(), {{1, "INBOX", a}, {1, "SPAM", junk}}, "Projects", true), 2);
  EXPECT_EQ(on_server("Projects"), 2u);
  EXPECT_EQ(rows("INBOX"), 3);
  EXPECT_EQ(rows("SPAM"), 1);

  // Two groups, two server moves, and a uid given twice counted twice.
  EXPECT_EQ(
      move_or_copy_refs(store_.db(), {{1, "INBOX", a}, {1, "SPAM", junk}, {1, "INBOX", b}, {1, "INBOX", b}},
                        "Projects", false),
      4);
  EXPECT_EQ(on_server("Projects"), 5u);
  EXPECT_EQ(on_server("INBOX"), 1u);
  EXPECT_EQ(on_server("Junk"), 0u);
  EXPECT_EQ(rows("INBOX"), 1);
  EXPECT_EQ(rows("SPAM"), 0);
  EXPECT_EQ(store_.query_int("SELECT uid FROM messages WHERE folder='INBOX'"), c);
}

// Another client moved some of a selection first: the rest is moved, and the rows of all go,
// gone ones included, over one sign-in. A copy copies what is there.
TEST_F(MoveCommands, ABulkMoveOrCopyOfMessagesPartlyGoneHandlesTheRest) {
  const std::int64_t a = seed("INBOX", "INBOX", "a");
  const std::int64_t b = seed("INBOX", "INBOX", "b");
  const std::int64_t c = seed("INBOX", "INBOX", "c");
  server_.doveadm({"move", "-u", Dovecot::user(), "Sent", "mailbox", "INBOX", "uid", std::to_string(b)});
  EXPECT_EQ(
      move_or_copy_refs(store_.db(), {{1, "INBOX", a}, {1, "INBOX", b}, {1, "INBOX", c}}, "Archive", false),
      3);
  EXPECT_EQ(on_server("Archive"), 2u);
  EXPECT_EQ(on_server("INBOX"), 0u);
  EXPECT_EQ(rows("INBOX"), 0);
  EXPECT_EQ(server_.sign_ins(), 1);

  // All of them gone: nothing to send, the rows still go.
  const std::int64_t d = seed("INBOX", "INBOX", "d");
  server_.doveadm({"move", "-u", Dovecot::user(), "Sent", "mailbox", "INBOX", "uid", std::to_string(d)});
  EXPECT_EQ(move_or_copy_refs(store_.db(), {{1, "INBOX", d}}, "Archive", false), 1);
  EXPECT_EQ(rows("INBOX"), 0);

  const std::int64_t e = seed("INBOX", "INBOX", "e");
  const std::int64_t f = seed("INBOX", "INBOX", "f");
  server_.doveadm({"move", "-u", Dovecot::user(), "Sent", "mailbox", "INBOX", "uid", std::to_string(f)});
  EXPECT_EQ(move_or_copy_refs(store_.db(), {{1, "INBOX", e}, {1, "INBOX", f}}, "Junk", true), 2);
  EXPECT_EQ(on_server("Junk"), 1u);
  EXPECT_EQ(rows("INBOX"), 2);
  EXPECT_EQ(server_.sign_ins(), 1);
}

TEST_F(MoveCommands, DestinationChecksAndTheServersOwnRefusal) {
  const std::int64_t uid = seed("INBOX", "INBOX", "stays");
  for (const char* blank : {"", "   ", "\t\u3000 "})
    EXPECT_EQ(error_text([&] {
                move_or_copy_refs(store_.db(), {{1, "INBOX", uid}}, blank, false);
              }),
              "No destination folder was given.");
  EXPECT_EQ(server_.sign_ins(), 0);

  // A line break never reaches the server; a quote is sent quoted and the server answers.
  EXPECT_EQ(error_text([&] {
              move_or_copy_refs(store_.db(), {{1, "INBOX", uid}}, "Pro\r\njects", false);
            }),
            "imap error: refusing a folder name with a line break or NUL character");
  EXPECT_EQ(server_.sign_ins(), 0);
  const std::string refused = error_text([&] {
    move_or_copy_refs(store_.db(), {{1, "INBOX", uid}}, "Pro\"jects", false);
  });
  EXPECT_EQ(refused.rfind("imap error: ", 0), 0u) << refused;
  bool quoted = false;
  for (const std::string& line : server_.commands())
    quoted |= line.find("\"Pro\\\"jects\"") != std::string::npos;
  EXPECT_TRUE(quoted);
  EXPECT_EQ(rows("INBOX"), 1);
  EXPECT_EQ(on_server("INBOX"), 1u);
  const std::string log = SyncStore::debug_log();
  EXPECT_EQ(SyncStore::occurrences(log, "move_to_folder[1] INBOX -> Pro\"jects n=1 FAILED: imap error: "), 1u)
      << log;
}

TEST_F(MoveCommands, OneAccountFailingLeavesTheOthersGroupDone) {
  FreezableProxy proxy(server_.port());
  proxy.stop();
  store_.add_account(2, "second@example.org", proxy.port(), "pw");
  const std::int64_t uid = seed("INBOX", "INBOX", "good");
  store_.add_message(2, "INBOX", 9, false);

  // Groups go in the order they first appear; the failing account's group is not touched.
  const std::string failed = error_text([&] {
    move_or_copy_refs(store_.db(), {{1, "INBOX", uid}, {2, "INBOX", 9}}, "Archive", false);
  });
  EXPECT_EQ(failed.rfind("imap error: ", 0), 0u) << failed;
  EXPECT_EQ(on_server("Archive"), 1u);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE account_id=1"), 0);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE account_id=2"), 1);
  const std::string log = SyncStore::debug_log();
  EXPECT_EQ(SyncStore::occurrences(log, "FAILED"), 1u) << log;
  EXPECT_EQ(SyncStore::occurrences(log, "move_to_folder[2] INBOX -> Archive n=1 FAILED: " + failed), 1u)
      << log;

  // An account id without a row: nothing moves, nothing is logged.
  const std::int64_t other = seed("INBOX", "INBOX", "other");
  EXPECT_EQ(error_text([&] {
              move_or_copy_refs(store_.db(), {{3, "INBOX", 1}}, "Archive", false);
            }).rfind("database error: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { delete_message(store_.db(), 3, "INBOX", other); }).rfind("database error: ", 0),
            0u);
  EXPECT_EQ(rows("INBOX"), 2);
  EXPECT_EQ(on_server("INBOX"), 1u);
  EXPECT_EQ(SyncStore::debug_log(), log);
}

TEST_F(MoveCommands, InboxBulkMovesOnlyWhatIsElsewhere) {
  const std::int64_t in_inbox = seed("INBOX", "INBOX", "already home");
  const std::int64_t s1 = seed("Junk", "SPAM", "not spam 1");
  const std::int64_t s2 = seed("Junk", "SPAM", "not spam 2");
  EXPECT_EQ(
      move_to_inbox_bulk(store_.db(),
                         {{1, "INBOX", in_inbox}, {1, "SPAM", s1}, {1, "inbox", in_inbox}, {1, "SPAM", s2}}),
      2);
  EXPECT_EQ(on_server("INBOX"), 3u);
  EXPECT_EQ(on_server("Junk"), 0u);
  EXPECT_EQ(rows("SPAM"), 0);
  EXPECT_EQ(store_.query_int("SELECT uid FROM messages WHERE folder='INBOX'"), in_inbox);
  EXPECT_EQ(move_to_inbox_bulk(store_.db(), {{1, "INBOX", in_inbox}}), 0);
}

TEST_F(MoveCommands, AGroupOfFortyThousandUidsIsDeletedWhole) {
  // The server holds a few of them; a move of UIDs it does not hold succeeds for the rest.
  server_.save("INBOX", sample_message("one"));
  server_.save("INBOX", sample_message("two"));
  std::vector<db::MsgRef> refs;
  store_.exec_bound("BEGIN");
  for (std::int64_t uid = 1; uid <= 40'000; ++uid) {
    store_.add_message(1, "INBOX", uid, false);
    refs.push_back({1, "INBOX", uid});
  }
  store_.exec_bound("COMMIT");
  EXPECT_EQ(move_or_copy_refs(store_.db(), refs, "Archive", false), 40'000);
  EXPECT_EQ(on_server("Archive"), 2u);
  EXPECT_EQ(rows("INBOX"), 0);
}

TEST_F(MoveCommands, SingleMessageCommandsAndTheirOrder) {
  const std::int64_t archived = seed("INBOX", "INBOX", "archive me");
  archive_message(store_.db(), 1, "INBOX", archived);
  EXPECT_EQ(on_server("Archive"), 1u);
  EXPECT_EQ(rows("INBOX"), 0);

  const std::int64_t deleted = seed("INBOX", "INBOX", "delete me");
  delete_message(store_.db(), 1, "INBOX", deleted);
  EXPECT_EQ(on_server("Trash"), 1u);
  EXPECT_EQ(rows("INBOX"), 0);

  const std::int64_t spam = seed("INBOX", "INBOX", "spam");
  mark_spam(store_.db(), 1, "INBOX", spam);
  EXPECT_EQ(on_server("Junk"), 1u);
  EXPECT_EQ(rows("INBOX"), 0);

  // A uid without a row still reaches the server.
  server_.save("INBOX", sample_message("no row"));
  delete_message(store_.db(), 1, "INBOX", server_.uids("INBOX").back());
  EXPECT_EQ(on_server("INBOX"), 0u);
  EXPECT_EQ(on_server("Trash"), 2u);

  // Moved away by another client: the row stays and the line carries the expected tag.
  const std::int64_t gone = seed("INBOX", "INBOX", "moved elsewhere");
  server_.doveadm({"move", "-u", Dovecot::user(), "Sent", "mailbox", "INBOX", "uid", std::to_string(gone)});
  const std::string moved =
      "imap error: message_moved: uid " + std::to_string(gone) + " is not in INBOX any more (expected)";
  EXPECT_EQ(error_text([&] { archive_message(store_.db(), 1, "INBOX", gone); }), moved);
  EXPECT_EQ(rows("INBOX"), 1);
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), "archive_message[1] folder=INBOX uid=" +
                                                               std::to_string(gone) + " FAILED: " + moved),
            1u);

  // The server unreachable: the row goes at once, the sign-in error comes back and is logged.
  drop_account_connections(1);
  FreezableProxy proxy(server_.port());
  proxy.stop();
  store_.exec_bound("UPDATE accounts SET imap_port=?1 WHERE id=1", static_cast<std::int64_t>(proxy.port()));
  const std::string failed = error_text([&] { delete_message(store_.db(), 1, "INBOX", gone); });
  EXPECT_EQ(failed.rfind("imap error: ", 0), 0u) << failed;
  EXPECT_EQ(rows("INBOX"), 1);  // the server never heard of it: the row is back
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), "delete_message[1] folder=INBOX uid=" +
                                                               std::to_string(gone) + " FAILED: " + failed),
            1u);
}

class CommandsWithoutRoles : public MoveCommands {
 protected:
  static DovecotOptions bare() {
    DovecotOptions options;
    options.special_folders = {"Sent", "Drafts"};
    return options;
  }
  CommandsWithoutRoles() : MoveCommands(bare()) {}
};

TEST_F(CommandsWithoutRoles, NoArchiveIsExpectedAndDeleteHappensInPlace) {
  const std::int64_t uid = seed("INBOX", "INBOX", "kept");
  const std::string no_archive = "imap error: no Archive folder on this account";
  EXPECT_EQ(error_text([&] { archive_message(store_.db(), 1, "INBOX", uid); }), no_archive);
  EXPECT_EQ(error_text([&] {
              move_or_copy_refs(store_.db(), {{1, "INBOX", uid}}, "archive", false);
            }),
            no_archive);
  EXPECT_EQ(rows("INBOX"), 1);
  const std::string log = SyncStore::debug_log();
  EXPECT_EQ(SyncStore::occurrences(log, "archive_message[1] folder=INBOX uid=" + std::to_string(uid) + ": " +
                                            no_archive + " (expected)"),
            1u)
      << log;
  EXPECT_EQ(
      SyncStore::occurrences(log, "move_to_folder[1] INBOX -> archive n=1: " + no_archive + " (expected)"),
      1u)
      << log;
  EXPECT_EQ(SyncStore::occurrences(log, "FAILED"), 0u);
  EXPECT_EQ(server_.sign_ins(), 1);

  // No Junk folder: the server refuses a folder named SPAM, the page hears it and the row is back.
  const std::string spam = error_text([&] { mark_spam(store_.db(), 1, "INBOX", uid); });
  EXPECT_EQ(spam.rfind("imap error: ", 0), 0u) << spam;
  EXPECT_EQ(rows("INBOX"), 1);
  EXPECT_EQ(on_server("INBOX"), 1u);

  // No trash folder: deleted where it is.
  delete_message(store_.db(), 1, "INBOX", uid);
  EXPECT_EQ(on_server("INBOX"), 0u);
}

}  // namespace
}  // namespace taveno::mail::moves

namespace taveno::mail::moves {
namespace {

// A server without MOVE, UIDPLUS and role folders: a delete expunges in place and is refused while
// another message waits marked deleted; a spam move names a folder that does not exist.
class RefusingServer : public MoveCommands {
 protected:
  static DovecotOptions refusing() {
    DovecotOptions options;
    options.special_folders = {"Sent", "Drafts"};
    options.imap_capability = "IMAP4rev1 SASL-IR LITERAL+";
    return options;
  }
  RefusingServer() : MoveCommands(refusing()) {}
};

TEST_F(RefusingServer, ARefusedDeleteOrSpamMovePutsTheRowBack) {
  server_.save("INBOX", sample_message("marked by another client"), "\\Deleted");
  const std::int64_t uid = seed("INBOX", "INBOX", "keep me");
  store_.exec_bound("UPDATE messages SET flagged=1, body_text='the body' WHERE uid=?1", uid);
  const std::string before =
      store_.query_text("SELECT id || '|' || flagged || '|' || body_text FROM messages WHERE uid=?1", uid);

  const std::string refused = error_text([&] { delete_message(store_.db(), 1, "INBOX", uid); });
  EXPECT_NE(refused.find("cannot expunge single messages"), std::string::npos) << refused;
  EXPECT_EQ(
      store_.query_text("SELECT id || '|' || flagged || '|' || body_text FROM messages WHERE uid=?1", uid),
      before);
  const std::string spam = error_text([&] { mark_spam(store_.db(), 1, "INBOX", uid); });
  EXPECT_EQ(spam.rfind("imap error: ", 0), 0u) << spam;
  EXPECT_EQ(rows("INBOX"), 1);
  const std::string log = SyncStore::debug_log();
  EXPECT_EQ(
      SyncStore::occurrences(log, "delete_message[1] folder=INBOX uid=" + std::to_string(uid) + " FAILED: "),
      1u);
  EXPECT_EQ(SyncStore::occurrences(log, "mark_spam[1] folder=INBOX uid=" + std::to_string(uid) + " FAILED: "),
            1u);
  EXPECT_EQ(on_server("INBOX"), 2u);

  // The next pass finds the message known: nothing is announced.
  testkit::EventRecorder events;
  EXPECT_EQ(sync::sync_folder(store_.db(), events, 1, "INBOX", 300), 1u);  // the other client's message only
  EXPECT_EQ(events.count("new-mail"), 1u);
  EXPECT_EQ(events.events_named("new-mail")[0].payload["count"], 1);
  EXPECT_EQ(events.events_named("new-mail")[0].payload["items"][0]["subject"], "marked by another client");
  EXPECT_EQ(store_.query_text("SELECT body_text FROM messages WHERE uid=?1", uid), "the body");
}

}  // namespace
}  // namespace taveno::mail::moves

namespace taveno::mail::moves {
namespace {

// Shared folders as some servers keep them: no MOVE, and an INBOX without the expunge right,
// which answers OK to the expunge and keeps the messages; with `no_deleted_mark` it keeps no
// \Deleted mark either.
DovecotOptions keeping_inbox(bool no_deleted_mark) {
  DovecotOptions options;
  options.imap_capability = "IMAP4rev1 SASL-IR LITERAL+ UIDPLUS SPECIAL-USE LIST-EXTENDED";
  options.folders_without_expunge = {"INBOX"};
  options.without_deleted_mark = no_deleted_mark;
  return options;
}

class ExpungeKeepingServer : public MoveCommands {
 protected:
  ExpungeKeepingServer() : MoveCommands(keeping_inbox(false)) {}
};

// Delete, bulk delete and a move each copy once, are told the server kept the mail, keep their
// rows as the server has them, and copy nothing again when tried once more; the next sync finds
// nothing new.
TEST_F(ExpungeKeepingServer, AnExpungeTheServerIgnoresIsAnsweredAndTheRowsStay) {
  for (const char* subject : {"one", "two", "three"}) server_.save("INBOX", sample_message(subject));
  testkit::EventRecorder events;
  ASSERT_EQ(sync::sync_folder(store_.db(), events, 1, "INBOX", 300), 3u);
  const std::vector<std::uint32_t> uids = server_.uids("INBOX");
  const auto ref = [](std::int64_t uid) { return db::MsgRef{1, "INBOX", uid}; };
  const std::string kept_one = "(it answered OK to the expunge and kept it)";
  const std::string rows_before = store_.query_text("SELECT group_concat(id || ':' || uid) FROM messages");

  struct Case {
    const char* name;
    std::function<void()> act;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"delete", [&] { delete_message(store_.db(), 1, "INBOX", uids[0]); },
       "imap error: the message was copied to Trash, but the mail server would not remove it from INBOX " +
           kept_one},
      {"bulk delete",
       [&] {
         delete_bulk(store_.db(), {ref(uids[1]), ref(uids[2])});
       },
       "imap error: the messages were copied to Trash, but the mail server would not remove them from INBOX "
       "(it answered OK to the expunge and kept them)"},
      {"move", [&] { move_or_copy_refs(store_.db(), {ref(uids[0])}, "Archive", false); },
       "imap error: the message was copied to Archive, but the mail server would not remove it from INBOX " +
           kept_one},
  };
  for (const Case& c : cases) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", try " + std::to_string(attempt));
      EXPECT_EQ(error_text(c.act), c.answer);
      EXPECT_EQ(store_.query_text("SELECT group_concat(id || ':' || uid) FROM messages"), rows_before);
    }
  }
  EXPECT_EQ(on_server("INBOX"), 3u);
  EXPECT_EQ(on_server("Trash"), 3u);  // one copy of each, after two tries each
  EXPECT_EQ(on_server("Archive"), 1u);

  EXPECT_EQ(sync::sync_folder(store_.db(), events, 1, "INBOX", 300), 0u);
  EXPECT_EQ(events.count("new-mail"), 1u);
}

// A server that keeps no \Deleted mark shows nothing of an earlier try: the copy already in the
// target is found by its Message-ID, or by Date, From and Subject when it has none, and no try
// copies it again. The next sync finds nothing new.
class MarkDroppingServer : public MoveCommands {
 protected:
  MarkDroppingServer() : MoveCommands(keeping_inbox(true)) {}
};

TEST_F(MarkDroppingServer, RefusedRemovalsTriedAgainLeaveOneCopy) {
  server_.save("INBOX", sample_message("with id"));
  server_.save("INBOX",
               "From: Bob <bob@example.org>\r\nTo: alice@example.test\r\nSubject: no id\r\nDate: Tue, 1 Dec "
               "2026 23:30:00 -0500\r\n\r\nHello.\r\n");
  // Alike but for its date: not taken for the copy of "no id".
  server_.save("Archive",
               "From: Bob <bob@example.org>\r\nTo: alice@example.test\r\nSubject: no id\r\nDate: Tue, 8 Dec "
               "2026 10:00:00 +0000\r\n\r\nHello.\r\n");
  testkit::EventRecorder events;
  ASSERT_EQ(sync::sync_folder(store_.db(), events, 1, "INBOX", 300), 2u);
  const std::vector<std::uint32_t> uids = server_.uids("INBOX");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_NE(
        error_text([&] { delete_message(store_.db(), 1, "INBOX", uids[0]); }).find("would not remove it"),
        std::string::npos);
    EXPECT_NE(error_text([&] {
                move_or_copy_refs(store_.db(), {{1, "INBOX", uids[1]}}, "Archive", false);
              }).find("would not remove it"),
              std::string::npos);
  }
  EXPECT_EQ(server_.flags("INBOX", uids[0]).find("\\Deleted"), std::string::npos);
  EXPECT_EQ(on_server("INBOX"), 2u);
  EXPECT_EQ(on_server("Trash"), 1u);
  EXPECT_EQ(on_server("Archive"), 2u);
  EXPECT_EQ(rows("INBOX"), 2);
  EXPECT_EQ(sync::sync_folder(store_.db(), events, 1, "INBOX", 300), 0u);
  EXPECT_EQ(events.count("new-mail"), 1u);
}

// The same folder on a server with MOVE refuses a bulk delete outright ("[NOPERM] Permission
// denied"): the rows come back in one piece, and the next sync announces nothing.
TEST(RefusedBulkDelete, TheRowsComeBackAndNothingIsNew) {
  DovecotOptions options;
  options.folders_without_expunge = {"INBOX"};
  Dovecot server(options);
  SyncStore store;
  store.add_account(1, Dovecot::user(), server.port(), Dovecot::password());
  for (const char* subject : {"one", "two"}) server.save("INBOX", sample_message(subject));
  testkit::EventRecorder events;
  ASSERT_EQ(sync::sync_folder(store.db(), events, 1, "INBOX", 300), 2u);
  store.exec_bound("UPDATE messages SET flagged = 1, body_text = 'kept body'");
  const auto rows = [&] {
    return store.query_text(
        "SELECT group_concat(id || ':' || uid || ':' || flagged || ':' || body_text) FROM messages");
  };
  const std::string before = rows();
  std::vector<db::MsgRef> refs;
  for (std::uint32_t uid : server.uids("INBOX")) refs.push_back({1, "INBOX", uid});

  const std::string refused = error_text([&] { delete_bulk(store.db(), refs); });
  EXPECT_NE(refused.find("[NOPERM] Permission denied"), std::string::npos) << refused;
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(server.uids("INBOX").size(), 2u);
  EXPECT_EQ(sync::sync_folder(store.db(), events, 1, "INBOX", 300), 0u);
  EXPECT_EQ(events.count("new-mail"), 1u);
  drop_account_connections(1);
  forget_folder_roles(1);
}

}  // namespace
}  // namespace taveno::mail::moves
