// What keeps the outreach engine from mailing the wrong person, run by the desk's own scheduler
// loop against Dovecot and the kit's SMTP relay and counted at the relay: hostile addresses on
// every road into a send, and the record of what went out surviving the removal of its lead or
// sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_hooks.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "engine_desk.hpp"
#include "mail/compose/mime_writer.hpp"
#include "outreach/engine_pass.hpp"
#include "outreach/engine_send.hpp"
#include "outreach/scheduler.hpp"
#include "scheduler_loop.hpp"

namespace taveno::outreach {
namespace {

using nlohmann::json;
using testing::EngineDesk;
using testing::Rows;
using testkit::Dovecot;

constexpr std::int64_t kDay = 86400;

const std::string kUnreadable =
    "This buyer's email address can't be read, so nothing would reach them. Fix the address on the buyer "
    "first.";

class LeadGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.account(dovecot_.port(), relay_.starttls_port());
    // The published send path, without a Sent copy that would outlive the test's servers.
    auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
    hooks->services.file_sent_copy = nullptr;
    ASSERT_TRUE(desk_.app->registry.manage(hooks));
  }
  void TearDown() override { testing::stop_scheduler_loop(*desk_.clock, state_, loop_, passes_); }

  // One pass of the desk's scheduler loop (the engine alone: the tests write the mail state).
  void pass() {
    if (!loop_.joinable()) {
      SchedulerSteps steps = app::desk_scheduler_steps();
      steps.inbox_sync = nullptr;
      steps.sent_sync = nullptr;
      steps.prefetch_bodies = nullptr;
      steps.sent_history_backfill = nullptr;
      loop_ = std::thread([this, steps] { run_send_scheduler(*desk_.app, steps, state_); });
    }
    ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(passes_ + 1));
    desk_.clock->advance(std::chrono::seconds(45));
    ASSERT_TRUE(state_.wait_for_pass_end(++passes_));
  }
  std::multiset<std::string> recipients() const {
    std::multiset<std::string> out;
    for (const testkit::SmtpDelivery& d : relay_.deliveries()) out.insert(d.recipient);
    return out;
  }
  // A lead written as the cloud sync or an older desk could have written it: the address as it
  // comes, NUL and line breaks included.
  void raw_lead(std::int64_t id, const std::string& email, const std::string& status = "in_sequence") {
    db::lock_db(*desk_.store, [&](db::Connection& c) {
      db::Statement s = c.prepare("INSERT INTO leads (id, email, name, status) VALUES (?1, ?2, 'Ann', ?3)");
      s.bind_all(id, email, status);
      s.run();
    });
  }
  std::string one(const std::string& sql) {
    const Rows rows = desk_.select(sql);
    return rows.empty() ? "(none)" : rows[0];
  }
  json pauses() { return desk_.ok("mailbox_bounce_pauses"); }
  std::int64_t sent_today() {
    return db::lock_db(*desk_.store,
                       [&](db::Connection& c) { return sent_in_last_day(c, EngineDesk::me(), desk_.now()); });
  }

  EngineDesk desk_;
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  SchedulerState state_;
  std::thread loop_;
  std::uint64_t passes_ = 0;
};

// Texts that are not one plain address; each would split, quote or break the To the sender
// builds from it, or names no mailbox at all.
std::vector<std::string> hostile_addresses() {
  using namespace std::string_literals;
  return {"x,victim@y.test",
          "ann@acme.test,victim@y.test",
          "ann@acme.test;victim@y.test",
          "\"ann\"@acme.test",
          "<ann@acme.test>",
          "ann@acme.test>",
          "ann:victim@y.test",
          "ann @acme.test",
          "ann\t@acme.test",
          "ann@acme.test\r\nBcc: victim@y.test",
          "ann\0@acme.test"s,
          "ann@acme.test\0victim@y.test"s,
          "ann@acme.test\x01",
          "ann@acme\x7f.test",
          "ann\u00a0@acme.test",
          "ann@@acme.test",
          "ann@victim@y.test",
          "ann@localhost",
          "ann@.acme.test",
          "ann@acme.test.",
          "ann@acme..test",
          "@acme.test",
          "ann(x)@acme.test",
          "ann@[127.0.0.1]",
          "ann@acme\u200b.test",
          "ann\u202e@acme.test",
          "\uff41nn@acme.test",
          "ann@ac\u00adme.test"};
}

TEST_F(LeadGuards, NoHostileAddressReachesTheRelayOnAnyRoad) {
  const std::vector<std::string> hostile = hostile_addresses();
  const std::string plain = "plain@one.test";
  const std::string spaced = " spaced@two.test ";

  // Import takes the plain addresses only.
  json rows = json::array();
  for (const std::string& address : hostile) rows.push_back({{"email", address}});
  rows.push_back({{"email", plain}});
  EXPECT_EQ(desk_.ok("import_leads", {{"rows", rows}}), 1);
  EXPECT_EQ(desk_.select("SELECT email FROM leads"), Rows{plain});
  desk_.exec("DELETE FROM leads");

  // Stored all the same, each lead gets a sequence on every other road: a draft to start, a
  // stopped one to resume, a finished one to stop and re-plan, and one already active.
  const std::int64_t now = desk_.now();
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const auto lead = static_cast<std::int64_t>(i + 1);
    raw_lead(lead, hostile[i]);
    const std::int64_t draft = lead * 10 + 1, stopped = lead * 10 + 2, done = lead * 10 + 3,
                       active = lead * 10 + 4;
    desk_.sequence(draft, lead, "draft");
    desk_.touch(draft, 1, 0, "Samples", "b", "pending");
    desk_.sequence(stopped, lead, "stopped");
    desk_.touch(stopped, 1, now - 60, "Samples", "b", "stopped");
    desk_.sequence(done, lead, "done");
    desk_.sequence(active, lead, "active");
    const std::int64_t due = desk_.touch(active, 1, now - 60);
    SCOPED_TRACE("address " + std::to_string(lead));

    EXPECT_EQ(desk_.fails("activate_sequence", {{"seqId", draft}, {"sendAts", json::array({now})}}),
              kUnreadable);
    EXPECT_EQ(desk_.fails("resume_sequence", {{"seqId", stopped}}), kUnreadable);
    EXPECT_EQ(desk_.ok("set_sequence_status", {{"seqId", done}, {"status", "stopped"}}), nullptr);
    EXPECT_EQ(
        desk_.fails("replan_sequence",
                    {{"seqId", done},
                     {"touches",
                      json::array({{{"step", 1}, {"day_offset", 0}, {"subject", "Again"}, {"body", "b"}}})},
                     {"sendAts", json::array({now})},
                     {"start", true}}),
        kUnreadable);
    EXPECT_EQ(one("SELECT group_concat(status, ',') FROM (SELECT status FROM sequences WHERE lead_id=" +
                  std::to_string(lead) + " ORDER BY id)"),
              "draft,stopped,stopped,active");
    EXPECT_EQ(one("SELECT COUNT(*) FROM sequence_touches WHERE sequence_id IN (" + std::to_string(draft) +
                  "," + std::to_string(stopped) + "," + std::to_string(done) + ") AND status='scheduled'"),
              "0");
    (void)due;
  }
  // The plain ones go on every road they take.
  raw_lead(100, plain);
  desk_.sequence(1001, 100, "draft");
  desk_.touch(1001, 1, 0, "Samples", "b", "pending");
  EXPECT_EQ(desk_.ok("activate_sequence", {{"seqId", 1001}, {"sendAts", json::array({now - 60})}}), nullptr);
  raw_lead(101, spaced);
  desk_.sequence(1011, 101, "active");
  desk_.touch(1011, 1, now - 60);

  pass();
  EXPECT_EQ(recipients(), (std::multiset<std::string>{"plain@one.test", "spaced@two.test"}));
  // Each hostile touch failed once, for good, with the sentence the page shows; its sequence
  // waits for a person, who cannot resume it until the address is mended.
  EXPECT_EQ(
      desk_.select("SELECT DISTINCT status || '|' || last_error FROM sequence_touches WHERE sequence_id % 10 "
                   "= 4 AND sequence_id < 1000"),
      Rows{std::string("stopped|") + kAddressFailureText});
  EXPECT_EQ(desk_.select("SELECT DISTINCT status FROM sequences WHERE id % 10 = 4 AND id < 1000"),
            Rows{"paused"});
  EXPECT_EQ(desk_.fails("resume_sequence", {{"seqId", 14}}), kUnreadable);
  EXPECT_EQ(desk_.fails("set_sequence_status", {{"seqId", 14}, {"status", "active"}}), kUnreadable);

  pass();
  EXPECT_EQ(relay_.deliveries().size(), 2u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sequence_touches WHERE status IN ('sending','failed','scheduled') AND "
                "sequence_id < 1000 AND sequence_id % 10 = 4"),
            "0");
}

// Should a NUL-bearing To reach the sender all the same, its refusal is a bad address, booked
// once and never retried, not a passing fault tried again every six hours.
TEST_F(LeadGuards, TheSendersRefusalOfANulAddressIsPermanent) {
  mail::compose::OutgoingMail mail;
  mail.to = std::string("ann\0@acme.test", 14);
  mail.subject = "Samples";
  mail.body = "b";
  const TouchSending sending = desk_touch_sending(*desk_.app);
  const mail::compose::SendAccount account =
      db::lock_db(*desk_.store, [&](db::Connection& c) { return sending.load_account(c, 1); });
  try {
    sending.send(account, mail, sending.services);
    FAIL() << "the sender took a NUL address";
  } catch (const core::AppError& e) {
    EXPECT_EQ(classify_send_failure(e, false), SendFailure::Address) << e.text();
  }
  EXPECT_EQ(relay_.accepted(), 0u);
}

// A domain beyond ASCII goes out in its ASCII form; a local part beyond ASCII, which a server
// without SMTPUTF8 never takes, stops its touch after the one try instead of every six hours.
TEST_F(LeadGuards, InternationalAddressesGoInASCIIOrStopAfterOneTry) {
  desk_.due(1, "anna@müller.test");
  desk_.due(2, "jürgen@bakery.test");
  pass();
  ASSERT_EQ(relay_.deliveries().size(), 1u);
  EXPECT_EQ(relay_.deliveries()[0].recipient, "anna@xn--mller-kva.test");
  EXPECT_EQ(testing::header_of(relay_.deliveries()[0].message, "To"), "anna@xn--mller-kva.test");
  EXPECT_EQ(one("SELECT status || '|' || last_error FROM sequence_touches WHERE sequence_id=2"),
            std::string("stopped|") + kAddressFailureText);
  EXPECT_EQ(desk_.status_of_sequence(2), "paused");
  pass();
  EXPECT_EQ(relay_.accepted(), 1u);
  EXPECT_EQ(one("SELECT COALESCE(attempts,0) FROM sequence_touches WHERE sequence_id=2"), "0");
}

// Two hard bounces among thirty conversations pause the mailbox; removing both leads the way
// the page does ("Remove this lead") keeps the pause, the day's count and the written-to record.
TEST_F(LeadGuards, RemovingLeadsKeepsWhatTheGatesCount) {
  const std::int64_t now = desk_.now();
  desk_.setting("outreach_daily_cap", "3");
  for (std::int64_t n = 1; n <= 30; ++n) {
    desk_.lead(n, "buyer" + std::to_string(n) + "@c" + std::to_string(n) + ".test");
    desk_.sequence(n, n, n <= 2 ? "bounced" : "done");
    // Leads 1 and 2 were written to two hours ago, the rest five days ago.
    desk_.sent_touch(n, 1, n <= 2 ? now - 2 * 3600 : now - 5 * kDay, EngineDesk::me());
  }
  desk_.exec("UPDATE sequences SET bounce_kind='hard' WHERE id IN (1, 2)");
  desk_.exec("UPDATE leads SET status='bounced' WHERE id IN (1, 2)");
  // Waiting to go: two new companies, and a colleague of lead 3.
  desk_.due(40, "first@new1.test");
  desk_.due(41, "second@new2.test");
  desk_.due(42, "colleague@c3.test");

  const json paused = json::array({{{"address", EngineDesk::me()}, {"conversations", 30}, {"bounced", 2}}});
  ASSERT_EQ(pauses(), paused);
  ASSERT_EQ(sent_today(), 2);
  EXPECT_EQ(desk_.ok("delete_lead", {{"id", 1}, {"reason", "bounced"}, {"note", "hard"}}), nullptr);
  EXPECT_EQ(desk_.ok("delete_lead", {{"id", 2}, {"reason", "bounced"}, {"note", "hard"}}), nullptr);
  // Lead 3 goes without a reason: no do-not-contact entry, only the record of its mail.
  EXPECT_EQ(desk_.ok("delete_lead", {{"id", 3}}), nullptr);
  EXPECT_EQ(one("SELECT COUNT(*) FROM leads WHERE id <= 3"), "0");
  EXPECT_EQ(pauses(), paused);
  EXPECT_EQ(sent_today(), 2);

  pass();
  EXPECT_EQ(relay_.deliveries().size(), 0u);

  // Once the person resumes the mailbox, the day still holds the removed leads' two mails:
  // one more under the cap of three, and none to the company already written to.
  EXPECT_EQ(desk_.ok("resume_mailbox_after_bounces", {{"address", EngineDesk::me()}}), nullptr);
  pass();
  ASSERT_EQ(relay_.deliveries().size(), 1u);
  EXPECT_NE(relay_.deliveries()[0].recipient, "colleague@c3.test");
  EXPECT_EQ(one("SELECT status || '|' || COALESCE(stop_reason,'') FROM sequences WHERE id=42"),
            "stopped|someone at this company has already been written to");
}

// The page deletes a sequence that never sent anything while the engine is handing its first
// touch to the server: the touch and its outcome stay, and the lead is not offered for a new
// first mail.
TEST_F(LeadGuards, DeletingASequenceWhoseFirstTouchIsInFlightKeepsTheTouch) {
  desk_.lead(1, "anna@acme.test");
  desk_.exec("UPDATE leads SET status='in_sequence' WHERE id=1");
  desk_.sequence(1, 1);
  const std::int64_t first = desk_.touch(1, 1, desk_.now() - 60);
  desk_.touch(1, 2, desk_.now() + 3 * kDay);
  desk_.during_send = [&](const mail::compose::OutgoingMail&) {
    EXPECT_EQ(one("SELECT status FROM sequence_touches WHERE id=" + std::to_string(first)), "sending");
    EXPECT_EQ(desk_.ok("delete_sequence", {{"id", 1}}), nullptr);
  };
  EXPECT_TRUE(desk_.tick());
  desk_.during_send = nullptr;
  ASSERT_EQ(relay_.wait_deliveries(1).size(), 1u);
  const std::string message_id = mail::compose::read_message_id(relay_.deliveries()[0].message);
  EXPECT_EQ(desk_.select("SELECT id, status, message_id FROM sequence_touches"),
            Rows{std::to_string(first) + "|sent|" + message_id});
  EXPECT_EQ(desk_.status_of_sequence(1), "done");
  // The page drafts only leads that are still new: this one was written to.
  EXPECT_EQ(one("SELECT status FROM leads WHERE id=1"), "stopped");

  // The record stands in every later pass: nothing is sent again.
  pass();
  pass();
  EXPECT_EQ(relay_.deliveries().size(), 1u);

  // Drafted and started again through the commands, the new first touch is the same mail
  // again: it is refused, and still only one went.
  const json touches = json::array({{{"step", 1}, {"day_offset", 0}, {"subject", "Samples"}, {"body", "b"}}});
  const std::int64_t again =
      desk_.ok("create_sequence", {{"leadId", 1}, {"pathway", "fairs"}, {"touches", touches}})
          .get<std::int64_t>();
  EXPECT_EQ(desk_.ok("activate_sequence", {{"seqId", again}, {"sendAts", json::array({desk_.now() - 60})}}),
            nullptr);
  pass();
  EXPECT_EQ(relay_.deliveries().size(), 1u);
  EXPECT_EQ(one("SELECT status || '|' || COALESCE(stop_reason,'') FROM sequences WHERE id=" +
                std::to_string(again)),
            "stopped|this address has already been written to in an earlier sequence");
}

// A lead removed while its touch is on the wire: that mail still counts in the day. With a cap
// of one, nothing more goes out that day, and the address stays written to.
TEST_F(LeadGuards, ALeadRemovedWhileItsTouchIsOnTheWireStillCountsInTheDay) {
  desk_.setting("outreach_daily_cap", "1");
  desk_.due(1, "anna@acme.test");
  desk_.during_send = [&](const mail::compose::OutgoingMail&) {
    EXPECT_EQ(desk_.ok("delete_lead", {{"id", 1}}), nullptr);
  };
  EXPECT_TRUE(desk_.tick());
  desk_.during_send = nullptr;
  ASSERT_EQ(relay_.wait_deliveries(1).size(), 1u);
  EXPECT_EQ(sent_today(), 1);
  EXPECT_EQ(one("SELECT lower(sent_from) || '|' || email FROM removed_sends"),
            core::ascii_lower(EngineDesk::me()) + "|anna@acme.test");

  desk_.due(2, "ben@bakery.test");
  desk_.tick();
  EXPECT_EQ(relay_.deliveries().size(), 1u);
  // Added again and started the next day, the address was written to already.
  desk_.clock->set_wall_seconds(desk_.now() + kDay + 60);
  desk_.due(3, "anna@acme.test");
  desk_.tick();
  desk_.tick();
  EXPECT_EQ(recipients(), (std::multiset<std::string>{"anna@acme.test", "ben@bakery.test"}));
}

// What a person or the mail does while the pass's first job is on the wire: the second job of
// the pass has its last word just before it goes, and does not go.
TEST_F(LeadGuards, TheLastWordBeforeEachSendHolds) {
  struct Case {
    std::string what;
    std::function<void()> act;
    std::string touch;     // the second job's touch afterwards
    std::string sequence;  // its sequence
  };
  const std::vector<Case> cases = {
      {"paused",
       [&] {
         desk_.ok("set_sequence_status", {{"seqId", 2}, {"status", "paused"}});
       },
       "scheduled", "paused"},
      {"stopped",
       [&] {
         desk_.ok("set_sequence_status", {{"seqId", 2}, {"status", "stopped"}});
       },
       "stopped", "stopped"},
      {"a reply stored",
       [&] {
         dovecot_.save("INBOX",
                       "From: Ben <ben@bakery.test>\r\nTo: " + Dovecot::user() +
                           "\r\nSubject: Your list\r\nMessage-ID: <r1@bakery.test>\r\n\r\nSend it.\r\n");
         const testkit::Outcome synced = desk_.call("sync_account", {{"accountId", 1}, {"folder", "INBOX"}});
         EXPECT_TRUE(synced.ok) << synced.text;
       },
       "scheduled", "active"},
      {"the colleague's company listed",
       [&] {
         desk_.ok("delete_lead", {{"id", 3}, {"reason", "not_interested"}});
       },
       "scheduled", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desk_.exec(
        "DELETE FROM sequence_touches; DELETE FROM sequences; DELETE FROM leads; DELETE FROM "
        "lead_rejections; DELETE FROM messages");
    const std::size_t before = relay_.deliveries().size();
    desk_.due(1, "anna@acme.test");
    desk_.due(2, "ben@bakery.test");
    desk_.lead(3, "carla@bakery.test");
    bool acted = false;
    desk_.during_send = [&](const mail::compose::OutgoingMail& mail) {
      if (acted || mail.to != "anna@acme.test") return;
      acted = true;
      c.act();
    };
    desk_.tick();
    desk_.during_send = nullptr;
    EXPECT_TRUE(acted);
    const std::vector<testkit::SmtpDelivery> mails = relay_.deliveries();
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().recipient, "anna@acme.test");
    EXPECT_EQ(one("SELECT status FROM sequence_touches WHERE sequence_id=2"), c.touch);
    EXPECT_EQ(desk_.status_of_sequence(2), c.sequence);
    // The next pass judges it with what changed, and books why it stops.
    desk_.tick();
    EXPECT_EQ(relay_.deliveries().size(), before + 1);
  }
}

}  // namespace
}  // namespace taveno::outreach
