// A lead's answer is always read before the next touch to that lead goes, through the desk's own
// scheduler loop on the fake clock against Dovecot and the kit's SMTP relay: an answer buried
// under a weekend of newsletters is stored by the pass that would send, and a pass whose INBOX
// sync failed, or whose first sync has not yet read the whole INBOX, sends nothing from that
// mailbox.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_hooks.hpp"
#include "engine_desk.hpp"
#include "local_zone.hpp"
#include "mail/connections.hpp"
#include "outreach/scheduler.hpp"
#include "scheduler_loop.hpp"
#include "support/loopback_port.hpp"

namespace taveno::outreach {
namespace {

using testing::EngineDesk;
using testing::LocalZone;
using testing::Rows;
using testkit::Dovecot;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kDay0 = 1'748'822'400;  // Monday 2 June 2025, 00:00 UTC
constexpr std::int64_t kStart = kDay0 + 8 * kHour;

class ReplyBeforeTouch : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.clock->set_wall_seconds(kStart);
    desk_.account(dovecot_.port(), relay_.starttls_port());
    ASSERT_TRUE(desk_.app->registry.manage(
        std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks())));
    // Last week: the first touch to each lead, and one mail the INBOX had when the desk last ran.
    for (std::int64_t n : {1, 2}) {
      desk_.lead(n, address(n), "Buyer", "Company " + std::to_string(n));
      desk_.sequence(n, n);
      desk_.sent_touch(n, 1, kStart - 5 * kDay, Dovecot::user(), "Our list",
                       "<t" + std::to_string(n) + "@desk.test>");
      desk_.touch(n, 2, kStart + 2 * kHour, "Re: Our list", "Hello,\n\nour second note.");
    }
    dovecot_.save("INBOX",
                  mail("news@mill.test", "Weekly 0", "Fri, 30 May 2025 09:00:00 +0000", "<n0@mill.test>"));
  }
  void TearDown() override {
    testing::stop_scheduler_loop(*desk_.clock, state_, loop_, passes_);
    mail::drop_account_connections(1);
  }

  static std::string address(std::int64_t n) {
    return "buyer" + std::to_string(n) + "@company" + std::to_string(n) + ".test";
  }
  static std::string mail(const std::string& from, const std::string& subject, const std::string& date,
                          const std::string& message_id, const std::string& extra = "") {
    return "From: " + from + "\r\nTo: " + Dovecot::user() + "\r\nSubject: " + subject + "\r\nDate: " + date +
           "\r\nMessage-ID: " + message_id + "\r\n" + extra + "\r\nHello.\r\n";
  }
  void start_loop() {
    loop_ = std::thread([this] { run_send_scheduler(*desk_.app, app::desk_scheduler_steps(), state_); });
  }
  // The loop's next pass at wall time `t`, waited for by its end.
  // Lead 1's answer to its first touch, then 80 newsletters after it.
  void answer_under_newsletters() {
    dovecot_.save("INBOX", mail(address(1), "Re: Our list", "Sat, 31 May 2025 10:00:00 +0000",
                                "<r1@company1.test>", "In-Reply-To: <t1@desk.test>\r\n"));
    std::vector<std::string> news;
    for (int i = 1; i <= 80; ++i)
      news.push_back(mail("news@mill.test", "Weekly " + std::to_string(i), "Sun, 1 Jun 2025 12:00:00 +0000",
                          "<n" + std::to_string(i) + "@mill.test>"));
    dovecot_.append_all("INBOX", news);
  }

  void pass_at(std::int64_t t) {
    ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(passes_ + 1));
    desk_.clock->set_wall_seconds(t - 45);
    desk_.clock->advance(std::chrono::seconds(45));
    ASSERT_TRUE(state_.wait_for_pass_end(++passes_)) << "the pass at " << t << " did not end";
  }
  std::vector<std::string> recipients() {
    std::vector<std::string> out;
    for (const testkit::SmtpDelivery& d : relay_.deliveries()) out.push_back(d.recipient);
    return out;
  }
  void point_imap_at(std::uint16_t port) {
    mail::drop_account_connections(1);
    desk_.exec("UPDATE accounts SET imap_port = " + std::to_string(port) + " WHERE id = 1");
  }

  LocalZone zone_{"UTC0"};
  EngineDesk desk_;
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  SchedulerState state_;
  std::thread loop_;
  std::uint64_t passes_ = 0;
};

TEST_F(ReplyBeforeTouch, AnAnswerUnderEightyNewslettersIsReadBeforeTheNextTouch) {
  start_loop();
  pass_at(kStart + 45);  // the desk starts on Monday morning and reads its INBOX once
  ASSERT_EQ(desk_.select("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX'"), (Rows{"1"}));

  // Over the weekend lead 1 answered, then 80 newsletters came in after the answer.
  answer_under_newsletters();

  pass_at(kStart + 2 * kHour);
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX'"), (Rows{"82"}));
  EXPECT_EQ(recipients(), (std::vector<std::string>{address(2)}))
      << "the lead who answered got the next touch";
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"), (Rows{"1|replied", "2|done"}));
}

TEST_F(ReplyBeforeTouch, ANewAccountSendsNothingUntilItsFirstSyncHasReadTheWholeInbox) {
  // The desk has never read this INBOX: lead 1's answer lies under 80 newsletters, below the
  // newest listing of the first sync, when both touches fall due.
  answer_under_newsletters();
  start_loop();

  pass_at(kStart + 2 * kHour);
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM messages WHERE message_id = '<r1@company1.test>'"),
            (Rows{"0"}));
  EXPECT_TRUE(relay_.deliveries().empty()) << "a touch went while the answer may not be stored yet";
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"), (Rows{"1|active", "2|active"}));

  // The next pass reads the rest of the INBOX: the answer is found, and only lead 2 is written to.
  pass_at(kStart + 2 * kHour + 45);
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX'"), (Rows{"82"}));
  EXPECT_EQ(recipients(), (std::vector<std::string>{address(2)}));
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"), (Rows{"1|replied", "2|done"}));
}

TEST_F(ReplyBeforeTouch, APassWhoseInboxSyncFailedSendsNothingFromThatMailbox) {
  const std::uint16_t closed = testkit::free_loopback_port();
  start_loop();
  pass_at(kStart + 45);
  // Lead 1 answers while the server cannot be reached: both touches fall due in a pass whose
  // INBOX sync fails, and neither goes, although lead 2 has not answered.
  dovecot_.save("INBOX", mail(address(1), "Re: Our list", "Mon, 2 Jun 2025 09:00:00 +0000",
                              "<r1@company1.test>", "In-Reply-To: <t1@desk.test>\r\n"));
  point_imap_at(closed);
  pass_at(kStart + 2 * kHour);
  EXPECT_TRUE(relay_.deliveries().empty());
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"), (Rows{"1|active", "2|active"}));
  bool said = false;
  for (const std::string& line : db::testing::debug_log_messages())
    said = said || line.find("could not be brought up to date this pass") != std::string::npos;
  EXPECT_TRUE(said);

  // The next pass reaches the server again: the answer is read first, and only lead 2 is written to.
  point_imap_at(dovecot_.port());
  pass_at(kStart + 2 * kHour + 45);
  EXPECT_EQ(recipients(), (std::vector<std::string>{address(2)}));
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"), (Rows{"1|replied", "2|done"}));
}

}  // namespace
}  // namespace taveno::outreach
