// Starting, resuming and deleting sequences through the desk's command table, each refusal in
// its order, and the six outreach command rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "outreach/bounce_pause.hpp"
#include "outreach/outreach_desk.hpp"

namespace taveno::outreach {
namespace {

using nlohmann::json;
using testing::OutreachDesk;
using testing::Rows;

// The desk's clock is set to this value, so expected send and reply times can be written as exact
// offsets from it.
constexpr std::int64_t kNow = 1'800'000'000;

// Also the answer for a sequence id that doesn't exist, since no buyer address is found for it.
const std::string kUnreadable =
    "This buyer's email address can't be read, so nothing would reach them. Fix the address on the buyer "
    "first.";
const std::string kNoInbox =
    "Choose the inbox this agent sends from before starting a sequence — open it under Agents, then Tuning.";
// Covers both a number of send times that differs from the pending touches and a sequence with no
// pending touch at all.
const std::string kNoSchedule = "Couldn't schedule this sequence — please re-open it and try again.";

// Wraps the reasons that concern the lead itself. The refusal over a colleague's reply has another
// ending and is spelled out in its test.
std::string not_starting(const std::string& reason) {
  return "Not starting this one — " + reason +
         ". Reply to them yourself instead; sending another cold email after that is how outreach reads as "
         "automated.";
}

// The common starting point: lead 1 already 'in_sequence', draft sequence 10 in its first run, and
// three pending touches without send times. Each test changes only what it is about.
struct ActivationDesk : OutreachDesk {
  explicit ActivationDesk(const std::string& email = "buyer@acme.test") {
    clock->set_wall_seconds(kNow);
    exec("INSERT INTO settings (key, value) VALUES ('outreach_from', 'me@desk.test')");
    // The last two arguments are pieces of SQL, extra column names and their values, and must
    // match in number.
    lead(1, email, ", status", ", 'in_sequence'");
    sequence(10, 1, "draft");
    for (int step = 1; step <= 3; ++step) touch(10, step, "Touch " + std::to_string(step), "pending");
  }
  // One time per pending touch, a minute apart; a test that changes the number of pending touches
  // must pass its own list.
  json activate(const json& send_ats = json::array({kNow + 60, kNow + 120, kNow + 180})) {
    return {{"seqId", 10}, {"sendAts", send_ats}};
  }
  // Reads the touches of all sequences, so it suits only tests with one sequence. An unset send_at
  // comes back as the text NULL.
  Rows touches() { return select("SELECT step, status, send_at FROM sequence_touches ORDER BY step"); }
  std::string seq() { return select("SELECT status, runs FROM sequences WHERE id=10")[0]; }
};

TEST(ActivateSequence, SchedulesThePendingTouchesInStepOrder) {
  // The spaces around the address are deliberate: they are trimmed before the address is judged,
  // so the sequence starts.
  ActivationDesk t(" buyer@acme.test ");
  EXPECT_EQ(t.ok("activate_sequence", t.activate()), nullptr);
  EXPECT_EQ(t.seq(), "active|1");
  EXPECT_EQ(t.touches(),
            (Rows{"1|scheduled|" + std::to_string(kNow + 60), "2|scheduled|" + std::to_string(kNow + 120),
                  "3|scheduled|" + std::to_string(kNow + 180)}));
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"in_sequence"});
}

TEST(ActivateSequence, RefusesAnAddressThatCannotReceiveMail) {
  // Each entry breaks one rule: no dot in the domain, an empty part, a space, comma or second @
  // inside, no @, or nothing left after trimming.
  for (const char* address : {"buyer@acme", "@acme.test", "buyer@.acme.test", "buyer@acme.test.",
                              "bu yer@acme.test", "bu,yer@acme.test", "bu@yer@acme.test", "buyer", "  "}) {
    ActivationDesk t(address);
    EXPECT_EQ(t.fails("activate_sequence", t.activate()), kUnreadable) << address;
    EXPECT_EQ(t.seq(), "draft|1");
  }
  ActivationDesk t;
  // The empty time list would be refused as well, so this answer shows that the address is checked
  // before the schedule.
  EXPECT_EQ(t.fails("activate_sequence", {{"seqId", 99}, {"sendAts", json::array()}}), kUnreadable);
}

TEST(ActivateSequence, NeedsASendingInboxThatIsOneOfTheAccounts) {
  ActivationDesk t;
  t.exec("DELETE FROM settings");
  EXPECT_EQ(t.fails("activate_sequence", t.activate()), kNoInbox);

  // The agent's id is trimmed before it forms the settings key: ' agent-7 ' finds
  // 'outreach_from:agent-7'. An address is now set, but it belongs to no account, so the refusal
  // names it.
  t.exec("UPDATE leads SET agent_id=' agent-7 '");
  t.exec("INSERT INTO settings (key, value) VALUES ('outreach_from:agent-7', 'sales@desk.test')");
  EXPECT_EQ(
      t.fails("activate_sequence", t.activate()),
      "Connect sales@desk.test as an inbox first — that's the address this sequence would send from. You "
      "can change it under Agents, then Tuning.");
  t.exec("UPDATE settings SET value=' ME@Desk.TEST '");
  EXPECT_EQ(t.ok("activate_sequence", t.activate()), nullptr);
  EXPECT_EQ(t.seq(), "active|1");
}

TEST(ActivateSequence, RefusesABuyerOrCompanyThatAlreadyAnswered) {
  struct Case {
    const char* lead;  // SET clause for lead 1
    std::string expect;
  };
  // The first case sets both an outcome and a reply, and the outcome gives the reason. 'not_now'
  // has an empty expectation because it doesn't block a start.
  const std::vector<Case> cases = {
      {"outcome='won', replied_at=5", not_starting("they are already your client")},
      {"outcome='not_interested'", not_starting("they told you they are not interested")},
      {"outcome='archived'", not_starting("you archived them")},
      {"replied_at=5", not_starting("they have already replied to you")},
      {"status='bounced'", not_starting("their address bounced")},
      {"outcome='not_now'", ""},
  };
  for (const Case& c : cases) {
    ActivationDesk t;
    t.exec(std::string("UPDATE leads SET ") + c.lead);
    if (c.expect.empty()) {
      EXPECT_EQ(t.ok("activate_sequence", t.activate()), nullptr) << c.lead;
    } else {
      EXPECT_EQ(t.fails("activate_sequence", t.activate()), c.expect) << c.lead;
      EXPECT_EQ(t.seq(), "draft|1");
    }
  }
  // The fixture gives lead 1 no company, so the shared domain acme.test ties the two leads
  // together; the name in the message is lead 2's.
  ActivationDesk company;
  company.lead(2, "lead@acme.test", ", company, replied_at", ", 'Acme', 5");
  EXPECT_EQ(
      company.fails("activate_sequence", company.activate()),
      "Not starting this one — someone at Acme has already replied. One conversation per company: reply to "
      "them there instead.");
  // The same setup on gmail.com starts normally: sharing a public mail provider's domain doesn't
  // make two buyers colleagues.
  ActivationDesk consumer("buyer@gmail.com");
  consumer.lead(2, "lead@gmail.com", ", company, replied_at", ", 'Acme', 5");
  EXPECT_EQ(consumer.ok("activate_sequence", consumer.activate()), nullptr);
}

TEST(ActivateSequence, TheReplySweepRunsFirstAndItsBookingStays) {
  ActivationDesk t;
  // The mail is an hour old and not yet booked as a reply, so only a sweep during activation can
  // find it.
  t.inbox("buyer@acme.test", "Question", kNow - 3600);
  EXPECT_EQ(t.fails("activate_sequence", t.activate()), not_starting("they have already replied to you"));
  // The reply is booked at the time of the sweep, kNow, not at the mail's own kNow - 3600. The
  // refusal doesn't roll the booking back.
  EXPECT_EQ(t.select("SELECT status, replied_at FROM leads"), Rows{"replied|" + std::to_string(kNow)});
  EXPECT_EQ(t.seq(), "replied|1");
  EXPECT_EQ(t.touches(), (Rows{"1|stopped|NULL", "2|stopped|NULL", "3|stopped|NULL"}));
}

TEST(ActivateSequence, TheSendTimesMustMatchThePendingTouches) {
  ActivationDesk t;
  // Two times for three touches: the whole call is refused and no touch is scheduled, not even the
  // first two.
  EXPECT_EQ(t.fails("activate_sequence", t.activate(json::array({1, 2}))), kNoSchedule);
  EXPECT_EQ(t.touches(), (Rows{"1|pending|NULL", "2|pending|NULL", "3|pending|NULL"}));
  t.exec("DELETE FROM sequence_touches");
  // Zero times do match zero touches, yet there is nothing to send, so this is refused too.
  EXPECT_EQ(t.fails("activate_sequence", t.activate(json::array())), kNoSchedule);

  // A second-run draft: only the new run's touches are scheduled.
  ActivationDesk second;
  second.exec("UPDATE sequence_touches SET status='sent', sent_at=100, send_at=100 WHERE step <= 2");
  second.exec("UPDATE sequences SET runs=2");
  // One time is enough because only step 3 is pending. The sent touches keep their old send_at,
  // and starting leaves the run count at 2.
  EXPECT_EQ(second.ok("activate_sequence", second.activate(json::array({kNow + 60}))), nullptr);
  EXPECT_EQ(second.touches(), (Rows{"1|sent|100", "2|sent|100", "3|scheduled|" + std::to_string(kNow + 60)}));
  EXPECT_EQ(second.seq(), "active|2");
}

TEST(ResumeSequence, ReschedulesWhatWasHeldAndKeepsItsHistory) {
  ActivationDesk t;
  t.exec("UPDATE sequences SET status='stopped', stop_reason='a colleague at this company already answered'");
  t.exec("UPDATE leads SET status='stopped'");
  // The four touches cover four cases: stopped with a past time, failed without a time, already
  // sent, and stopped without a time.
  t.exec("UPDATE sequence_touches SET status='stopped', send_at=" + std::to_string(kNow - 3600) +
         " WHERE step=1");
  t.exec(
      "UPDATE sequence_touches SET status='failed', attempts=2, last_error='smtp error: busy' WHERE step=2");
  t.exec("UPDATE sequence_touches SET status='sent', send_at=5, sent_at=5 WHERE step=3");
  t.touch(10, 4, "never scheduled", "stopped");
  EXPECT_EQ(t.ok("resume_sequence", {{"seqId", 10}}), nullptr);
  EXPECT_EQ(t.seq(), "active|1");
  // Resumed, it no longer carries why it stopped: a later pause would show that again, untrue.
  EXPECT_EQ(t.select("SELECT COALESCE(stop_reason,'') FROM sequences"), Rows{""});
  // A held touch keeps the send time it had, even one in the past (kNow - 3600); one without a
  // time gets kNow. The failed touch also keeps its 2 attempts and its error text, and the sent
  // one isn't touched.
  EXPECT_EQ(
      t.select("SELECT step, status, send_at, attempts, COALESCE(last_error,'') FROM sequence_touches ORDER "
               "BY step"),
      (Rows{"1|scheduled|" + std::to_string(kNow - 3600) + "|0|",
            "2|scheduled|" + std::to_string(kNow) + "|2|smtp error: busy", "3|sent|5|0|",
            "4|scheduled|" + std::to_string(kNow) + "|0|"}));
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"in_sequence"});

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"bounced",
       "That address bounced — the mailbox doesn't exist. Resuming would send to a dead inbox and cost you "
       "sending "
       "reputation. Fix the address on the lead first."},
      {"done", "That sequence already finished every touch."},
  };
  for (const auto& [status, text] : refused) {
    ActivationDesk r;
    r.exec(std::string("UPDATE sequences SET status='") + status + "'");
    EXPECT_EQ(r.fails("resume_sequence", {{"seqId", 10}}), text);
    EXPECT_EQ(r.seq(), std::string(status) + "|1");
  }
  // A sequence that ended in a reply may be resumed, unlike a bounced or finished one.
  ActivationDesk replied;
  replied.exec("UPDATE sequences SET status='replied'");
  EXPECT_EQ(replied.ok("resume_sequence", {{"seqId", 10}}), nullptr);
  EXPECT_EQ(replied.seq(), "active|1");
  EXPECT_EQ(replied.fails("resume_sequence", {{"seqId", 99}}), "That sequence no longer exists.");
}

TEST(DeleteSequence, ADraftThatNeverSentGoesAndItsLeadIsNewAgain) {
  ActivationDesk t;
  // Deleting an unknown id succeeds and changes nothing: the three touches are still there.
  EXPECT_EQ(t.ok("delete_sequence", {{"id", 99}}), nullptr);
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{"3"});
  EXPECT_EQ(t.ok("delete_sequence", {{"id", 10}}), nullptr);
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequences"), Rows{"0"});
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{"0"});
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"new"});
}

TEST(DeleteSequence, ASecondRunDraftLosesOnlyItsNewRun) {
  ActivationDesk t;
  t.exec("UPDATE sequence_touches SET status='sent', sent_at=100 WHERE step <= 2");
  t.exec("UPDATE sequences SET runs=2");
  // The new run's pending step 3 goes, while the two sent touches stay. The sequence falls back to
  // its earlier run as done, so runs drops from 2 to 1 and the lead's status stays as it was.
  EXPECT_EQ(t.ok("delete_sequence", {{"id", 10}}), nullptr);
  EXPECT_EQ(t.seq(), "done|1");
  EXPECT_EQ(t.touches(), (Rows{"1|sent|NULL", "2|sent|NULL"}));
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"in_sequence"});
}

TEST(DeleteSequence, AStartedSequenceKeepsTheRecordOfWhatWentOut) {
  ActivationDesk t;
  // 29 other conversations from the same mailbox; this one bounced, so the mailbox is paused.
  t.exec("UPDATE sequences SET status='active', bounce_kind='hard'");
  t.exec("UPDATE sequence_touches SET status='sent', sent_at=" + std::to_string(kNow - 600) +
         ", sent_from='me@desk.test' WHERE step <= 2");
  t.exec("UPDATE sequence_touches SET status='scheduled', send_at=" + std::to_string(kNow + 600) +
         " WHERE step=3");
  t.touch(10, 4, "Touch 4", "scheduled");
  // Each of the 29 is a sequence of its own with one touch sent two hours ago, inside the daily
  // window.
  for (int i = 0; i < 29; ++i) {
    t.sequence(100 + i, 1, "done");
    t.touch(100 + i, 1, "x", "sent", kNow - 7200, "me@desk.test");
  }
  EXPECT_EQ(t.ok("delete_sequence", {{"id", 10}}), nullptr);
  // The sequence row stays as done and only its unsent steps 3 and 4 are removed. The bounce count
  // and the daily cap both read what remains.
  EXPECT_EQ(t.seq(), "done|1");
  EXPECT_EQ(t.select("SELECT step, status FROM sequence_touches WHERE sequence_id=10 ORDER BY step"),
            (Rows{"1|sent", "2|sent"}));
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"stopped"});
  const auto pause =
      t.with_store([](db::Connection& c) { return check_mailbox_bounce_pause(c, "me@desk.test", kNow); });
  ASSERT_TRUE(pause.has_value());
  // Counted by conversation: 29 others plus this one make 30, with 1 bounce, although this one
  // sent two touches. Had its rows been removed, the bounce would be gone and the pause with it.
  EXPECT_EQ(*pause, (BounceCounts{30, 1}));
  // The daily cap's count of the mailbox's sends over the last 86,400 s.
  EXPECT_EQ(
      t.select("SELECT COUNT(*) FROM sequence_touches WHERE status='sent' AND sent_from='me@desk.test' AND "
               "sent_at >= " +
               std::to_string(kNow - 86400)),
      Rows{"31"});

  // A lead that has moved on keeps its status.
  ActivationDesk replied;
  // Deleting turns a lead still 'in_sequence' to 'stopped'; this one is already 'replied', and
  // that must survive.
  replied.exec("UPDATE leads SET status='replied'");
  replied.exec("UPDATE sequences SET status='replied'");
  replied.exec("UPDATE sequence_touches SET status='sent', sent_at=5 WHERE step=1");
  EXPECT_EQ(replied.ok("delete_sequence", {{"id", 10}}), nullptr);
  EXPECT_EQ(replied.seq(), "done|1");
  EXPECT_EQ(replied.select("SELECT status FROM leads"), Rows{"replied"});
}

TEST(OutreachCommandRows, EverySixHasItsHandlerAndAPoisonedLockIsReported) {
  const std::vector<std::pair<const char*, int>> rows = {
      {"suggest_reply_plan", 10}, {"mailbox_bounce_pauses", 9}, {"resume_mailbox_after_bounces", 9},
      {"activate_sequence", 10},  {"resume_sequence", 10},      {"delete_sequence", 10},
  };
  for (const auto& [name, owner] : rows) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    // Fatal on purpose: the next checks read through the pointer.
    ASSERT_NE(def, nullptr) << name;
    // A row can be in the table and still point at the placeholder handler, so finding it isn't
    // enough.
    EXPECT_NE(def->handler, &app::not_available) << name;
    EXPECT_EQ(def->owner, owner) << name;
  }
  ActivationDesk t;
  // One desk serves all three commands, as a reported refusal doesn't lift the poisoning. The
  // arguments are ones that reach the store, so the lock's error comes back in place of a
  // command's own refusal.
  t.poison();
  for (const auto& [name, args] :
       std::vector<std::pair<const char*, json>>{{"activate_sequence", t.activate()},
                                                 {"resume_sequence", {{"seqId", 10}}},
                                                 {"delete_sequence", {{"id", 10}}}}) {
    EXPECT_EQ(t.fails(name, args), "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace taveno::outreach
