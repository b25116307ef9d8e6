// The scheduler's own steps against real servers: a Sent sync that hangs behind a frozen proxy
// runs out of its (scaled) limit while the loop keeps its 45 s pauses, an INBOX whose sign-in
// is refused says nothing and leaves the next account to sync, and outbox rows that cannot go
// out end failed, once, without telling the page anything went.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "accounts/secrets.hpp"
#include "batch_desk.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/connections.hpp"
#include "net/tls_stream.hpp"
#include "outreach/scheduler.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::Rows;
using testkit::Dovecot;

class SchedulerServers : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
  }
  void TearDown() override {
    net::set_deadline_scale(1.0);
    accounts::install_credential_store(nullptr);
  }

  // Lets the loop's pass `n` run after its 45 s and waits for its end.
  void next_pass(SchedulerState& state, std::uint64_t n) {
    ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(n));
    desk_.clock->advance(std::chrono::seconds(45));
    ASSERT_TRUE(state.wait_for_pass_end(n));
  }
  // The loop is in its `n`-th sleep and the clock has not reached that sleep's end, so it
  // cannot have woken: no pass began, and none can until the clock moves again.
  void still_sleeping(std::uint64_t n) {
    EXPECT_EQ(desk_.clock->sleepers_short_of_deadline(), 1);
    EXPECT_EQ(desk_.clock->sleep_calls(), n);
  }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  BatchDesk desk_;
};

TEST_F(SchedulerServers, ASentSyncHungBehindAFrozenProxyTimesOutAndTheLoopKeepsItsPauses) {
  Dovecot dovecot;
  testkit::FreezableProxy proxy(dovecot.port());
  desk_.exec(testing::loopback_account_insert(Dovecot::user(), proxy.port(), 1));
  // The Sent sync's 60 s become 3 s; reaching the server and signing in keep their full bounds,
  // which a loaded machine may need.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.05);
  SchedulerSteps steps = desk_scheduler_steps();
  // Only the Sent sync meets the proxy.
  steps.inbox_sync = nullptr;
  steps.prefetch_bodies = nullptr;
  steps.sent_history_backfill = nullptr;
  SchedulerState state;
  std::thread loop([&] { run_send_scheduler(*desk_.app, steps, state); });

  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(1));
  desk_.clock->advance(std::chrono::seconds(44));
  still_sleeping(1);
  desk_.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(state.wait_for_pass_end(1));

  // Pass 2's Sent sync goes through and shows how much the server says in one; pass 4's hears
  // the sign-in and then nothing more, a few hundred bytes before the end.
  next_pass(state, 2);
  const std::size_t whole = proxy.last_server_bytes();
  ASSERT_GT(whole, 600u);
  next_pass(state, 3);
  proxy.freeze_next_after(whole - 300);
  next_pass(state, 4);
  const auto lines = db::testing::debug_log_messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "sent sync[1]: timed out after 60 s (expected, retried in 90 s)"),
            1);

  // Pass 5 waits its 45 s from the end of pass 4, however long that pass took in real time.
  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(5));
  desk_.clock->advance(std::chrono::seconds(44));
  still_sleeping(5);
  desk_.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(state.wait_for_pass_end(5));
  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(6));
  state.stop = true;
  desk_.clock->advance(std::chrono::seconds(45));
  loop.join();
}

TEST_F(SchedulerServers, AnInboxRefusingItsSignInIsSilentAndTheNextAccountSyncs) {
  Dovecot dovecot;
  dovecot.save("INBOX", "From: order@mill.test\r\nTo: " + Dovecot::user() +
                            "\r\nSubject: Our order\r\nMessage-ID: <o1@mill.test>\r\n\r\nTen sacks.\r\n");
  secrets_->put(accounts::kMailSecretService, "old-login", "not-the-password");
  const std::string port = std::to_string(dovecot.port());
  desk_.exec(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) VALUES "
      "(2, 'Old', 'old@desk.test', '127.0.0.1', " +
      port +
      ", '127.0.0.1', 1, 'old-login'), "
      "(5, 'Shop', '" +
      Dovecot::user() + "', '127.0.0.1', " + port + ", '127.0.0.1', 1, '" + Dovecot::user() + "')");
  SchedulerSteps steps;
  steps.inbox_sync = desk_scheduler_steps().inbox_sync;
  SchedulerState state;
  run_scheduler_pass(*desk_.app, state, steps);
  EXPECT_EQ(desk_.select("SELECT account_id, subject FROM messages WHERE folder='INBOX'"),
            (Rows{"5|Our order"}));
  EXPECT_EQ(desk_.app->sink.count("inbox-updated"), 1u);
  for (const auto& line : db::testing::debug_log_messages())
    for (const char* word : {"[2]", "uthenticat", "password"})
      EXPECT_EQ(line.find(word), std::string::npos) << line;
  for (std::int64_t id : {2, 5}) mail::drop_account_connections(id);
}

TEST_F(SchedulerServers, OutboxRowsThatCannotGoOutFailOnceWithoutAnEvent) {
  testkit::FakeSmtpOptions refusing;
  refusing.refuse_rcpt = "nobody@mill.test";
  testkit::FakeSmtpServer server(refusing);
  desk_.exec(testing::loopback_account_insert(Dovecot::user(), 1, server.port()));
  const std::string now = std::to_string(testing::kMonday);
  // The row of an account removed meanwhile, as an older store may hold it.
  desk_.exec("PRAGMA foreign_keys=OFF");
  desk_.exec(
      "INSERT INTO outbox (account_id, to_addrs, subject, body, attachments_json, send_at, status) VALUES "
      "(7, 'a@mill.test', 'Gone account', 'b', '[]', " +
      now + ", 'pending'), (1, 'nobody@mill.test', 'Refused', 'b', '[]', " + now + ", 'pending')");
  desk_.exec("PRAGMA foreign_keys=ON");
  SchedulerSteps steps;
  steps.outbox_row = desk_scheduler_steps().outbox_row;
  SchedulerState state;
  run_scheduler_pass(*desk_.app, state, steps);
  const Rows rows = desk_.select("SELECT subject, status, error FROM outbox ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "Gone account|failed|database error: Query returned no rows");
  EXPECT_TRUE(rows[1].starts_with("Refused|failed|smtp error: ")) << rows[1];
  EXPECT_EQ(desk_.app->sink.count("outbox-updated"), 0u);

  // A failed row is never claimed again.
  const int connections = server.connections();
  run_scheduler_pass(*desk_.app, state, steps);
  EXPECT_EQ(server.connections(), connections);
  EXPECT_EQ(desk_.select("SELECT subject, status, error FROM outbox ORDER BY id"), rows);
}

}  // namespace
}  // namespace taveno::outreach
