// The scheduler's own loop on the fake clock over a working week, against Dovecot and the kit's
// SMTP relay with the desk's real steps: a batch of five drafts capped at three a day, one of
// them edited after approval, and a scheduled mail. It waits for the weekday window, paces its
// sends, holds the fifth for Tuesday, lists a bounced address from a notice the body prefetch
// brought in, and sends nothing on a Saturday.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/secrets.hpp"
#include "batch_desk.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/scheduler.hpp"
#include "scheduler_loop.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::kMonday;
using testing::Rows;
using testkit::Dovecot;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kStart = kMonday + 6 * kHour + 55 * 60;  // Monday 06:55 UTC

class SchedulerWeek : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    desk_.clock->set_wall_seconds(kStart);
    desk_.exec(testing::loopback_account_insert(Dovecot::user(), dovecot_.port(), relay_.starttls_port()));
    ASSERT_TRUE(desk_.app->registry.manage(
        std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks())));
  }
  void TearDown() override {
    testing::stop_scheduler_loop(*desk_.clock, state_, loop_, passes_);
    accounts::install_credential_store(nullptr);
  }

  // Lets the loop's next pass run at wall time `t` and waits for it to end.
  void pass_at(std::int64_t t) {
    ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(passes_ + 1));
    desk_.clock->set_wall_seconds(t - 45);
    desk_.clock->advance(std::chrono::seconds(45));
    ASSERT_TRUE(state_.wait_for_pass_end(++passes_)) << "the pass at " << t << " did not end";
  }
  std::string item(std::int64_t draft, const std::string& columns) {
    const Rows rows = desk_.select("SELECT " + columns + " FROM send_batch_items WHERE draft_id = " +
                                   std::to_string(draft) + " ORDER BY batch_id LIMIT 1");
    return rows.empty() ? "" : rows[0];
  }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  BatchDesk desk_;
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  SchedulerState state_;
  std::thread loop_;
  std::uint64_t passes_ = 0;
};

TEST_F(SchedulerWeek, MondayPacesThreeDraftsTuesdaySendsTheFifthSaturdayNothing) {
  const std::vector<std::string> to = {"ann@acme.test", "ben@bakery.test", "cy@cellar.test", "di@dairy.test",
                                       "ed@estate.test"};
  std::vector<std::int64_t> drafts;
  std::vector<testing::BatchItemSeed> items;
  for (const std::string& address : to) {
    drafts.push_back(desk_.draft(address, "Samples for " + address, "Hi,\n\nOur autumn list.", 1));
    items.push_back({drafts.back(), address, "Samples for " + address, kStart});
  }
  const std::int64_t batch = desk_.batch(items, 3);
  desk_.ok("batch_approve", {{"batchId", batch}, {"keep", drafts}});
  desk_.exec("UPDATE drafts SET body = body || ' Now with prices.' WHERE id = " + std::to_string(drafts[3]));
  desk_.exec(
      "INSERT INTO outbox (account_id, to_addrs, subject, body, attachments_json, send_at, status) VALUES "
      "(1, 'order@mill.test', 'Our order', 'Ten sacks.', '[]', " +
      std::to_string(kMonday + 8 * kHour) + ", 'pending')");

  loop_ = std::thread([this] { run_send_scheduler(*desk_.app, desk_scheduler_steps(), state_); });

  // Monday: the window opens at 07:00 UTC (08:00 at UTC+01:00). Each later draft is due at the
  // batch's next send time, 120 to 300 s after the last send, and not a second earlier.
  const std::int64_t opens = kMonday + 7 * kHour;
  pass_at(kStart + 45);
  pass_at(opens - 1);
  EXPECT_EQ(relay_.accepted(), 0u);
  pass_at(opens);
  ASSERT_EQ(relay_.accepted(), 1u);
  std::vector<std::int64_t> sent_at = {opens};
  const auto next_send = [&] {
    return std::stoll(
        desk_.select("SELECT next_send_at FROM send_batches WHERE id = " + std::to_string(batch))[0]);
  };
  for (int i = 1; i < 3; ++i) {
    const std::int64_t due = next_send();
    EXPECT_GE(due - sent_at.back(), 120);
    EXPECT_LE(due - sent_at.back(), 300);
    pass_at(due - 1);
    EXPECT_EQ(relay_.accepted(), sent_at.size()) << "sent before its pause was over";
    pass_at(due);
    ASSERT_EQ(relay_.accepted(), sent_at.size() + 1) << "one draft per pass";
    sent_at.push_back(due);
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(item(drafts[i], "state, sent_at"), "sent|" + std::to_string(sent_at[i]));
  // The edited draft is skipped at once; the fifth is held by the day's cap of three.
  pass_at(next_send());
  EXPECT_EQ(item(drafts[3], "state, reason"),
            "skipped|the draft was changed after you approved it; approve it again to send");
  pass_at(next_send() + 45);
  pass_at(next_send() + 600);
  EXPECT_EQ(item(drafts[4], "state"), "pending");
  EXPECT_EQ(relay_.accepted(), 3u);

  // The scheduled mail goes in the first pass at its time, once.
  pass_at(kMonday + 8 * kHour - 1);
  EXPECT_EQ(relay_.accepted(), 3u);
  pass_at(kMonday + 8 * kHour);
  pass_at(kMonday + 8 * kHour + 45);
  ASSERT_EQ(relay_.accepted(), 4u);
  EXPECT_EQ(relay_.deliveries().back().recipient, "order@mill.test");
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM outbox"), (Rows{"0"}));
  EXPECT_EQ(item(drafts[4], "state"), "pending");

  // A notice about the second draft, naming its recipient only in its body.
  dovecot_.save(
      "INBOX",
      "From: Mail Delivery System <MAILER-DAEMON@mx.bakery.test>\r\nTo: " + Dovecot::user() +
          "\r\nSubject: Undelivered Mail Returned to Sender\r\nDate: Mon, 2 Mar 2026 08:20:00 +0000\r\n"
          "Message-ID: <dsn1@mx.bakery.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
          "This is the mail system at host mx.bakery.test.\r\n\r\n<ben@bakery.test>: host "
          "mx.bakery.test said: 550 5.1.1 user unknown\r\n");
  pass_at(kMonday + 8 * kHour + 30 * 60);
  bool body = false;
  for (int i = 0; i < 400 && !body; ++i) {
    body = desk_.select(
               "SELECT COUNT(*) FROM messages WHERE message_id = '<dsn1@mx.bakery.test>' AND "
               "body_text LIKE '%ben@bakery.test%'") == Rows{"1"};
    if (!body) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(body) << "the body prefetch never stored the notice's body";
  pass_at(kMonday + 8 * kHour + 45 * 60);
  EXPECT_NE(item(drafts[1], "COALESCE(bounced_at, 0)"), "0");
  EXPECT_EQ(desk_.select("SELECT email, reason FROM lead_rejections"), (Rows{"ben@bakery.test|hard_bounce"}));

  // A later batch to that address is refused before anything goes out.
  const std::int64_t again = desk_.draft("ben@bakery.test", "Samples again");
  const std::int64_t second = desk_.batch({{again, "ben@bakery.test", "Samples again", kStart}});
  desk_.ok("batch_approve", {{"batchId", second}, {"keep", {again}}});
  pass_at(kMonday + 8 * kHour + 50 * 60);
  EXPECT_EQ(item(again, "state, reason"), "skipped|on the do-not-contact list");
  EXPECT_EQ(relay_.accepted(), 4u);

  // Tuesday: closed until 07:00 UTC, then the fifth draft, then the batch is done.
  const std::int64_t tuesday = kMonday + 86400;
  pass_at(tuesday + 7 * kHour - 1);
  EXPECT_EQ(item(drafts[4], "state"), "pending");
  pass_at(tuesday + 7 * kHour);
  EXPECT_EQ(item(drafts[4], "state, sent_at"), "sent|" + std::to_string(tuesday + 7 * kHour));
  pass_at(tuesday + 8 * kHour);
  EXPECT_EQ(desk_.select("SELECT state FROM send_batches WHERE id = " + std::to_string(batch)),
            (Rows{"done"}));

  // A batch approved on Friday evening waits through Saturday.
  const std::int64_t friday = kMonday + 4 * 86400;
  desk_.clock->set_wall_seconds(friday + 17 * kHour + 30 * 60);
  const std::int64_t weekend = desk_.draft("fay@farm.test", "Weekend");
  const std::int64_t third = desk_.batch({{weekend, "fay@farm.test", "Weekend", friday}});
  desk_.ok("batch_approve", {{"batchId", third}, {"keep", {weekend}}});
  pass_at(friday + 86400 + 12 * kHour);
  EXPECT_EQ(item(weekend, "state"), "pending");

  EXPECT_EQ(relay_.deliveries().size(), 5u);
  EXPECT_TRUE(dovecot_.uids("INBOX").size() == 1u) << "the desk's own INBOX saw its own sends";
}

}  // namespace
}  // namespace taveno::outreach
