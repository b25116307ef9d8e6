// Three weeks of outreach run by the desk's own scheduler loop on the fake clock, against
// Dovecot, the kit's SMTP relay and the fake vendor cloud: five leads at five companies, three
// touches each, a daily cap of three. One lead answers, one address bounces (the notice names it
// only in its body), one is away until a named date, one says stop, one never answers. The mail
// that reaches the world is exactly the list worked out by hand below.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/desktop_hooks.hpp"
#include "engine_desk.hpp"
#include "local_zone.hpp"
#include "outreach/scheduler.hpp"
#include "outreach/sequence_activation.hpp"
#include "scheduler_loop.hpp"
#include "support/fake_cloud.hpp"

namespace taveno::outreach {
namespace {

using testing::EngineDesk;
using testing::LocalZone;
using testing::Rows;
using testkit::Dovecot;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kDay0 = 1'748'822'400;       // Monday 2 June 2025, 00:00 UTC
constexpr std::int64_t kStart = kDay0 + 8 * kHour;  // 08:00, when the desk starts

// (lead, step, day since Monday 2 June)
using Arrival = std::tuple<int, int, int>;

class EngineWeeks : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.clock->set_wall_seconds(kStart);
    desk_.account(dovecot_.port(), relay_.starttls_port());
    desk_.setting("outreach_daily_cap", "3");
    ASSERT_TRUE(desk_.app->registry.manage(
        std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks())));
    cloud_.install();
    cloud_.vendor.on("POST", "/api/relay/suppress", testkit::HttpReply{200, {}, R"({"ok":true})"});
    desk_.secrets->put("TavenoMail-AI", "relay", "relay-credential-for-the-test");
  }
  void TearDown() override { testing::stop_scheduler_loop(*desk_.clock, state_, loop_, passes_); }

  // The loop's next pass at wall time `t`, and what it did.
  void pass_at(std::int64_t t) {
    ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(passes_ + 1));
    const std::size_t delivered = relay_.deliveries().size();
    const std::size_t updates = desk_.app->sink.count("sequences-updated");
    desk_.clock->set_wall_seconds(t - 45);
    desk_.clock->advance(std::chrono::seconds(45));
    ASSERT_TRUE(state_.wait_for_pass_end(++passes_)) << "the pass at " << t << " did not end";
    const std::vector<testkit::SmtpDelivery> all = relay_.deliveries();
    EXPECT_LE(all.size() - delivered, 4u) << "claimed more than four at " << t;
    EXPECT_LE(desk_.app->sink.count("sequences-updated") - updates, 1u) << "at " << t;
    EXPECT_LE(std::stoi(one("SELECT COUNT(*) FROM sequence_touches WHERE status='sent' AND sent_at >= " +
                                  std::to_string(t - kDay))),
              3)
        << "more than the cap in the day before " << t;
    for (std::size_t i = delivered; i < all.size(); ++i) arrivals_.push_back(arrival(all[i], t));
  }
  Arrival arrival(const testkit::SmtpDelivery& d, std::int64_t t) {
    int lead = 0;
    int step = 0;
    for (int n = 1; n <= 5; ++n)
      if (d.recipient == address(n)) lead = n;
    for (int k = 1; k <= 3; ++k)
      if (d.message.find("note " + std::to_string(k) + " of 3") != std::string::npos) step = k;
    return {lead, step, static_cast<int>((t - kDay0) / kDay)};
  }
  std::string one(const std::string& sql) {
    const Rows rows = desk_.select(sql);
    return rows.empty() ? "(none)" : rows[0];
  }
  static std::string address(int n) { return "buyer" + std::to_string(n) + "@company" + std::to_string(n) + ".test"; }
  void deliver(const std::string& text) { dovecot_.save("INBOX", text); }

  LocalZone zone_{"UTC0"};
  EngineDesk desk_;
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  testkit::FakeCloud cloud_;
  SchedulerState state_;
  std::thread loop_;
  std::uint64_t passes_ = 0;
  std::vector<Arrival> arrivals_;
};

TEST_F(EngineWeeks, FiveLeadsThreeTouchesThreeWeeks) {
  for (int n = 1; n <= 5; ++n) {
    desk_.lead(n, address(n), "Buyer", "Company " + std::to_string(n));
    desk_.sequence(n, n, "draft");
    for (int k = 1; k <= 3; ++k)
      desk_.touch(n, k, 0, "Our list for Company " + std::to_string(n), "Hello,\n\nnote " + std::to_string(k) + " of 3.",
                  "pending");
    desk_.exec("UPDATE sequence_touches SET send_at = NULL WHERE sequence_id = " + std::to_string(n));
    activate_sequence(*desk_.store, n, {kDay0 + 9 * kHour, kDay0 + 3 * kDay + 9 * kHour, kDay0 + 7 * kDay + 9 * kHour});
  }
  loop_ = std::thread([this] { run_send_scheduler(*desk_.app, app::desk_scheduler_steps(), state_); });

  const auto day = [&](int d, std::initializer_list<int> hours) {
    for (const int h : hours) pass_at(kDay0 + d * kDay + h * kHour);
  };
  day(0, {8, 9, 10});
  // Lead 1 answers its first touch, lead 2's address turns out dead, lead 3 is away.
  const std::string first = one("SELECT message_id FROM sequence_touches WHERE sequence_id=1 AND step=1");
  ASSERT_FALSE(first.empty() || first == "(none)");
  deliver("From: Buyer One <" + address(1) + ">\r\nTo: " + Dovecot::user() +
          "\r\nSubject: Re: Our list for Company 1\r\nDate: Mon, 2 Jun 2025 11:30:00 +0000\r\nMessage-ID: "
          "<r1@company1.test>\r\nIn-Reply-To: " +
          first + "\r\n\r\nThanks, please send me your price list.\r\n");
  deliver("From: Mail Delivery System <MAILER-DAEMON@mx.company2.test>\r\nTo: " + Dovecot::user() +
          "\r\nSubject: Undelivered Mail Returned to Sender\r\nDate: Mon, 2 Jun 2025 11:40:00 +0000\r\n"
          "Message-ID: <dsn2@mx.company2.test>\r\n\r\nThis is the mail system.\r\n\r\n<" +
          address(2) + ">: host mx.company2.test said: 550 5.1.1 user unknown\r\n");
  deliver("From: " + address(3) + "\r\nTo: " + Dovecot::user() +
          "\r\nSubject: Automatic reply: Our list for Company 3\r\nDate: Mon, 2 Jun 2025 11:50:00 +0000\r\n"
          "Message-ID: <a3@company3.test>\r\n\r\nI am out of the office, back on 12/06.\r\n");
  day(0, {12, 15});
  day(1, {8, 9, 10});
  // Lead 5, written to this morning, says stop.
  deliver("From: " + address(5) + "\r\nTo: " + Dovecot::user() +
          "\r\nSubject: Re: Our list for Company 5\r\nDate: Tue, 3 Jun 2025 11:30:00 +0000\r\nMessage-ID: "
          "<s5@company5.test>\r\n\r\nStop.\r\n");
  day(1, {12, 15});
  for (int d = 2; d < 21; ++d) day(d, {8, 9, 10, 12, 15});

  // Monday: three touches by the cap. Tuesday 09:00 still counts Monday's 09:00 sends; at 10:00
  // leads 4 and 5 get their first touch, 25 hours late, so lead 4's later touches move two days
  // (Saturday 7 June onto Monday 9 June, then Wednesday 11 June). Lead 3's touches move to its
  // return: 12 June + two days at 09:00, then 18 June with their spacing kept.
  const std::vector<Arrival> expected = {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 1}, {5, 1, 1},
                                         {4, 2, 7}, {4, 3, 9}, {3, 2, 12}, {3, 3, 16}};
  EXPECT_EQ(arrivals_, expected);
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"),
            (Rows{"1|replied", "2|bounced", "3|done", "4|done", "5|replied"}));
  EXPECT_EQ(one("SELECT outcome FROM leads WHERE id=5"), "not_interested");

  // Later touches are threaded on the first one of their sequence.
  const std::string first4 = one("SELECT message_id FROM sequence_touches WHERE sequence_id=4 AND step=1");
  for (const testkit::SmtpDelivery& d : relay_.deliveries()) {
    if (d.recipient != address(4) || d.message.find("note 1 of 3") != std::string::npos) continue;
    EXPECT_EQ(testing::header_of(d.message, "In-Reply-To"), first4);
    EXPECT_EQ(testing::header_of(d.message, "Subject"), "Re: Our list for Company 4");
  }

  ASSERT_TRUE(cloud_.vendor.wait_for_requests(1));
  const auto reports = cloud_.vendor.requests_to("POST", "/api/relay/suppress");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find(address(5)), std::string::npos);
  EXPECT_EQ(dovecot_.uids("INBOX").size(), 4u) << "a touch reached the desk's own INBOX";
}

}  // namespace
}  // namespace taveno::outreach
