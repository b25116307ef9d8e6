// Read-state pushes and the retry queue against a private Dovecot, a proxy that goes quiet or
// drops, and a store in a private data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mail/message/body_fetch.hpp"
#include "mail/moves/server_moves.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/message_commands.hpp"
#include "mail/sync/read_state.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/event_recorder.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;
using testkit::Dovecot;
using testkit::DovecotOptions;
using testkit::FreezableProxy;
using testkit::sample_message;

constexpr std::int64_t kAccount = 1;

bool has_seen(const Dovecot& server, std::uint32_t uid) {
  return server.flags("INBOX", uid).find("\\Seen") != std::string::npos;
}

using testkit::error_text;

class ReadState : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i) server_.save("INBOX", sample_message("m" + std::to_string(i)));
    account_ = store_.add_account(kAccount, Dovecot::user(), server_.port(), Dovecot::password());
    for (int uid = 1; uid <= 3; ++uid) store_.add_message(kAccount, "INBOX", uid, false);
  }
  void TearDown() override {
    net::set_deadline_scale(1.0);
    drop_account_connections(kAccount);
  }

  Dovecot server_;
  SyncStore store_;
  MailAccount account_;
};

TEST_F(ReadState, BulkReadAndUnreadReachTheServerAndLeaveNoQueue) {
  // A reference given twice counts twice.
  EXPECT_EQ(mark_read_bulk_apply(
                store_.db(), {{kAccount, "INBOX", 1}, {kAccount, "INBOX", 2}, {kAccount, "INBOX", 2}}, true),
            3);
  EXPECT_TRUE(has_seen(server_, 1));
  EXPECT_TRUE(has_seen(server_, 2));
  EXPECT_FALSE(has_seen(server_, 3));
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 2), 1);
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 3), 0);
  EXPECT_EQ(store_.pending_count(), 0);

  EXPECT_EQ(mark_read_bulk_apply(store_.db(), {{kAccount, "INBOX", 2}}, false), 1);
  EXPECT_FALSE(has_seen(server_, 2));
  EXPECT_TRUE(has_seen(server_, 1));
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 2), 0);
  EXPECT_EQ(store_.pending_count(), 0);

  // An empty list changes nothing and logs nothing.
  EXPECT_EQ(mark_read_bulk_apply(store_.db(), {}, true), 0);
  EXPECT_EQ(SyncStore::debug_log(), "");
}

TEST_F(ReadState, SingleMessagePushesAndEmptyGroupNeverConnects) {
  push_answered_flag(account_, "INBOX", 3);
  push_flags_to_imap(account_, "INBOX", 3, imap::MailFlag::Flagged, true);
  push_seen_flag(account_, "INBOX", 3, true);
  EXPECT_EQ(server_.flags("INBOX", 3), "\\Answered \\Flagged \\Seen");
  push_flags_to_imap(account_, "INBOX", 3, imap::MailFlag::Flagged, false);
  EXPECT_EQ(server_.flags("INBOX", 3).find("\\Flagged"), std::string::npos);

  // The Sent role name reaches the server's Sent folder.
  server_.save("Sent", sample_message("sent one"));
  push_seen_flag(account_, "SENT", 1, true);
  EXPECT_NE(server_.flags("Sent", 1).find("\\Seen"), std::string::npos);

  drop_account_connections(kAccount);
  FreezableProxy proxy(server_.port());
  proxy.stop();
  MailAccount unreachable = account_;
  unreachable.imap_port = proxy.port();
  EXPECT_NO_THROW(push_seen_group(unreachable, "INBOX", {}, true));
  EXPECT_EQ(cached_connection_count(), 0u);
}

// A stored uid the server's 32-bit UIDs cannot hold is refused before any connection by every
// path that would send it: cut to 32 bits, 2^32 + 1 would name uid 1.
TEST_F(ReadState, UidsOutsideTheServersRangeAreRefusedEverywhere) {
  const std::vector<std::pair<const char*, std::function<void(std::int64_t)>>> paths = {
      {"push_seen_flag", [&](std::int64_t uid) { push_seen_flag(account_, "INBOX", uid, true); }},
      {"push_answered_flag", [&](std::int64_t uid) { push_answered_flag(account_, "INBOX", uid); }},
      {"push_flag_to_imap", [&](std::int64_t uid) { push_flag_to_imap(account_, "INBOX", uid, true); }},
      {"push_seen_group",
       [&](std::int64_t uid) {
         push_seen_group(account_, "INBOX", {2, uid}, true);
       }},
      {"parse_message_body",
       [&](std::int64_t uid) { message::parse_message_body(account_, "INBOX", uid, true); }},
      {"fetch_attachments",
       [&](std::int64_t uid) { message::fetch_attachments(store_.db(), kAccount, "INBOX", uid); }},
      {"imap_move_message",
       [&](std::int64_t uid) { moves::imap_move_message(account_, "INBOX", uid, "Junk"); }},
      {"imap_move_or_copy",
       [&](std::int64_t uid) { moves::imap_move_or_copy(account_, "INBOX", "Junk", {uid}, true); }},
      {"imap_delete_messages",
       [&](std::int64_t uid) { moves::imap_delete_messages(account_, "INBOX", {uid}); }},
  };
  for (const std::int64_t uid :
       {std::int64_t{0}, std::int64_t{1} << 32, (std::int64_t{1} << 32) + 1, std::int64_t{-1}}) {
    store_.add_message(kAccount, "INBOX", uid, false);
    const std::string refusal =
        "imap error: refusing a message uid outside the server's range: " + std::to_string(uid);
    for (const auto& [name, path] : paths)
      EXPECT_EQ(error_text([&] { path(uid); }), refusal) << name << " " << uid;
    // A read mark is refused before anything changes: no queued retry fails on every pass.
    EXPECT_EQ(error_text([&] {
                mark_read_bulk_apply(store_.db(), {{kAccount, "INBOX", 2}, {kAccount, "INBOX", uid}}, true);
              }),
              refusal);
    EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", uid), -1) << uid;
    EXPECT_EQ(store_.seen_of(kAccount, "INBOX", uid), 0) << uid;
    // Queued as a store from before the refusal may hold them.
    db::lock_db(store_.db(),
                [&](db::Connection& conn) { flag_pending_mark(conn, kAccount, "INBOX", uid, true); });
  }
  EXPECT_EQ(server_.sign_ins(), 0);

  // The sync's replay of such queued changes refuses them the same way.
  testkit::EventRecorder events;
  sync_folder(store_.db(), events, kAccount, "INBOX", 300);
  for (std::uint32_t uid = 1; uid <= 3; ++uid) EXPECT_EQ(server_.flags("INBOX", uid), "") << uid;
  EXPECT_EQ(server_.uids("INBOX").size(), 3u);
  EXPECT_EQ(server_.uids("Junk").size(), 0u);
  EXPECT_EQ(store_.pending_count(), 4);
}

TEST_F(ReadState, AGroupWhoseServerIsDownIsLoggedAndLeftQueued) {
  FreezableProxy proxy(server_.port());
  proxy.stop();
  store_.add_account(2, "second@example.org", proxy.port(), "pw");
  store_.add_account(3, "third@example.org", proxy.port(), "pw");
  store_.add_message(2, "INBOX", 7, false);
  store_.add_message(3, "INBOX", 8, false);

  EXPECT_EQ(mark_read_bulk_apply(store_.db(),
                                 {{kAccount, "INBOX", 1}, {2, "INBOX", 7}, {kAccount, "INBOX", 3}}, true),
            2);
  std::string log = SyncStore::debug_log();
  EXPECT_EQ(
      SyncStore::occurrences(log,
                             "mark_read_bulk[2] folder=INBOX uids=1 seen=true local OK, IMAP sync FAILED: "
                             "imap error: "),
      1u)
      << log;
  EXPECT_EQ(log.find("none synced"), std::string::npos);
  EXPECT_EQ(store_.seen_of(2, "INBOX", 7), 1);
  EXPECT_EQ(store_.pending_seen(2, "INBOX", 7), 1);
  EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", 1), -1);

  // Every group failing: each is logged, then one line joins their texts.
  EXPECT_EQ(mark_read_bulk_apply(store_.db(), {{2, "INBOX", 7}, {3, "INBOX", 8}}, false), 0);
  log = SyncStore::debug_log();
  const std::size_t second =
      log.find("mark_read_bulk[2] folder=INBOX uids=1 seen=false local OK, IMAP sync FAILED: ");
  const std::size_t third =
      log.find("mark_read_bulk[3] folder=INBOX uids=1 seen=false local OK, IMAP sync FAILED: ");
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(third, std::string::npos) << log;
  const std::size_t summary = log.find("mark_read_bulk: all groups local-OK, none synced: imap error: ");
  ASSERT_NE(summary, std::string::npos) << log;
  EXPECT_GT(summary, third);
  EXPECT_NE(log.find("; imap error: ", summary), std::string::npos) << log;
  EXPECT_EQ(store_.seen_of(2, "INBOX", 7), 0);
  EXPECT_EQ(store_.seen_of(3, "INBOX", 8), 0);
  EXPECT_EQ(store_.pending_seen(2, "INBOX", 7), 0);
  EXPECT_EQ(store_.pending_seen(3, "INBOX", 8), 0);
}

TEST_F(ReadState, AStoreFailureEndsTheOperationAndKeepsEarlierGroups) {
  EXPECT_EQ(error_text([&] {
              mark_read_bulk_apply(store_.db(),
                                   {{kAccount, "INBOX", 1}, {99, "INBOX", 1}, {kAccount, "Other", 1}}, true);
            }),
            "database error: Query returned no rows");
  EXPECT_TRUE(has_seen(server_, 1));
  EXPECT_EQ(store_.seen_of(kAccount, "INBOX", 1), 1);
}

TEST_F(ReadState, AStoreThatGoesQuietIsCutOffAndTriedOnAFreshConnection) {
  // Only the flag store's own limit is shortened: the fresh connection's sign-in keeps its full
  // length, so a busy machine cannot turn the retry into a second time-out.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  FreezableProxy proxy(server_.port());
  store_.exec_bound("UPDATE accounts SET imap_port=?1 WHERE id=?2", static_cast<std::int64_t>(proxy.port()),
                    kAccount);
  MailAccount via_proxy = account_;
  via_proxy.imap_port = proxy.port();

  push_seen_flag(via_proxy, "INBOX", 1, true);  // leaves a shared connection open through the proxy
  proxy.freeze();
  push_seen_flag(via_proxy, "INBOX", 2, true);
  EXPECT_TRUE(has_seen(server_, 2));

  // Both attempts failing: the second one's text is answered.
  proxy.freeze();
  proxy.stop();
  const std::string text = error_text([&] { push_seen_flag(via_proxy, "INBOX", 3, true); });
  EXPECT_EQ(text.rfind("imap error: ", 0), 0u) << text;
  EXPECT_EQ(text.find("IMAP flag update timed out (stale connection)"), std::string::npos) << text;
  EXPECT_FALSE(has_seen(server_, 3));
}

TEST_F(ReadState, AStoreThatGoesQuietOnBothConnectionsAnswersTheTimeOut) {
  // Only the work after the sign-in is shortened, so the second attempt's sign-in has its full
  // length however busy the machine is.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  FreezableProxy proxy(server_.port());
  MailAccount via_proxy = account_;
  via_proxy.imap_port = proxy.port();

  // What the server sends a connection up to the end of its sign-in, from one that only signs in.
  drop_account_connections(kAccount);
  ASSERT_NE(login_within_limit(via_proxy, false), nullptr);
  // The handshake's signature can be a byte or two longer on the next connection; any answer after
  // the sign-in comes in a TLS record far larger than this margin.
  const std::size_t signed_in = proxy.last_server_bytes() + 16;
  drop_account_connections(kAccount);

  // The first attempt runs out of time on the frozen shared connection and drops it; the second
  // signs in afresh and its connection goes quiet right after the sign-in.
  push_flags_to_imap(via_proxy, "INBOX", 1, imap::MailFlag::Flagged, true);  // opens the shared connection
  proxy.freeze();
  proxy.freeze_next_after(signed_in);
  // The server writes its log line of a sign-in a moment after the session has begun.
  const auto sign_ins_reach = [&](int n) {
    for (int i = 0; i < 300 && server_.sign_ins() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_.sign_ins();
  };
  ASSERT_EQ(sign_ins_reach(2), 2);
  EXPECT_EQ(error_text([&] { push_seen_flag(via_proxy, "INBOX", 2, true); }),
            "imap error: IMAP flag update timed out (stale connection)");
  EXPECT_EQ(sign_ins_reach(3), 3);
  EXPECT_FALSE(has_seen(server_, 2));
}

TEST_F(ReadState, AWrongPasswordIsAnsweredAfterOneSignIn) {
  DovecotOptions counting;
  counting.count_sign_in_attempts = true;
  Dovecot counted(counting);
  counted.save("INBOX", sample_message("m1"));
  store_.add_account(2, "wrong@example.org", counted.port(), "not the password");
  MailAccount wrong = account_;
  wrong.id = 2;
  wrong.imap_port = counted.port();
  wrong.secret_ref = "wrong@example.org";
  const std::string text = error_text([&] { push_seen_flag(wrong, "INBOX", 1, true); });
  EXPECT_EQ(text.rfind("imap error: ", 0), 0u) << text;
  EXPECT_EQ(counted.sign_in_attempts(), 1);
  EXPECT_FALSE(has_seen(counted, 1));
}

TEST_F(ReadState, AnOlderPushNeverClearsANewerQueuedChange) {
  db::lock_db(store_.db(), [&](db::Connection& conn) {
    flag_pending_mark(conn, kAccount, "INBOX", 1, true);
    flag_pending_mark(conn, kAccount, "INBOX", 1, false);
  });
  EXPECT_EQ(store_.pending_count(), 1);
  EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", 1), 0);
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { clear_flag_pending(conn, kAccount, "INBOX", 1, true); });
  EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", 1), 0);
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { clear_flag_pending(conn, kAccount, "INBOX", 1, false); });
  EXPECT_EQ(store_.pending_count(), 0);

  // The queue table is made again when it is missing.
  store_.exec_bound("DROP TABLE flag_pending");
  db::lock_db(store_.db(),
              [&](db::Connection& conn) { flag_pending_mark(conn, kAccount, "INBOX", 2, true); });
  EXPECT_EQ(store_.pending_seen(kAccount, "INBOX", 2), 1);
}

TEST_F(ReadState, AGroupLargerThanTheStatementLimitChangesAsOne) {
  constexpr std::int64_t kCount = 40'000;
  db::lock_db(store_.db(), [&](db::Connection& conn) {
    db::Transaction tx(conn);
    db::Statement stmt = conn.prepare(
        "INSERT INTO messages (account_id, folder, uid, subject, snippet) VALUES (?1, 'INBOX', ?2, 's', "
        "'s')");
    for (std::int64_t uid = 4; uid <= kCount; ++uid) {
      stmt.bind_all(kAccount, uid);
      stmt.run();
      stmt.reset();
    }
    tx.commit();
  });
  std::vector<MsgRef> refs;
  for (std::int64_t uid = 1; uid <= kCount; ++uid) refs.push_back({kAccount, "INBOX", uid});
  EXPECT_EQ(mark_read_bulk_apply(store_.db(), refs, true), kCount);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE seen=1"), kCount);
  EXPECT_EQ(store_.pending_count(), 0);
  EXPECT_TRUE(has_seen(server_, 3));
}

}  // namespace
}  // namespace taveno::mail::sync
