// Pausing, running on, stopping and re-planning sequences through the desk's command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store_lock_marker.hpp"
#include "leads/leads_desk.hpp"
#include "leads/reply_sweep.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Drives a sequence through pause, run on, stop and re-plan, and checks what each does to the
// sequence, its touches and its lead. Each desk holds lead 1, and most tests add sequence 10 in a
// chosen state by SQL, send one command and read the three back. A stop and a re-plan meet in the
// lead's row: the stop writes its status, and the re-plan reads the lead before it agrees to mail
// again. A re-plan also runs the installed reply sweep first, so a reply found at that moment
// still counts.
constexpr std::int64_t kNow = 1'800'000'000;

struct StatusDesk : LeadsDesk {
  StatusDesk() {
    clock->set_wall_seconds(kNow);
    exec("INSERT INTO leads (id, email, status) VALUES (1, 'ann@x.test', 'in_sequence')");
  }
  // The sweep is installed through a free function, not kept in the desk, and a test's sweep may
  // capture its locals by reference. Clearing it here keeps a later test from calling into a
  // finished one.
  ~StatusDesk() { install_reply_sweep({}); }
  // Sequence 10 of lead 1 in `status`, with touches of steps 1.. in these states.
  void sequence(const std::string& status, const std::vector<std::string>& touches) {
    exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (10, 1, 'fairs', '" + status + "')");
    int step = 0;
    for (const std::string& state : touches) {
      // The send time 100 lies far before the desk's clock and marks these rows as old ones when a
      // re-plan adds its own.
      exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at) "
          "VALUES (10," +
          std::to_string(++step) + ",0,'old','b','" + state + "', 100)");
    }
  }
  // Takes the first row, so sequence 10 must exist. The answer joins status and run count, as in
  // "active|1".
  std::string seq() { return select("SELECT status, runs FROM sequences WHERE id=10")[0]; }
  std::string lead() { return select("SELECT status FROM leads WHERE id=1")[0]; }
  Rows touches() { return select("SELECT step, status FROM sequence_touches ORDER BY id"); }
  json status(const std::string& s) { return ok("set_sequence_status", {{"seqId", 10}, {"status", s}}); }
};

// The steps 1, 1 and 9 repeat and skip on purpose: a re-plan numbers the touches itself and takes
// the day offsets and copy from here.
const json kThree = json::array(
    {json::array({1, 0, "A", "a"}), json::array({1, 3, "B", "b"}), json::array({9, 7, "C", "c"})});

json replan(const json& touches, const json& send_ats, const json& start = nullptr) {
  json args = {{"seqId", 10}, {"touches", touches}, {"sendAts", send_ats}};
  // A null start leaves the key out, which the command treats like true: the new run is scheduled
  // at once. False asks for a draft.
  if (!start.is_null()) args["start"] = start;
  return args;
}

TEST(SetSequenceStatus, PauseAndRunOnAreGuardedByTheCurrentState) {
  struct Case {
    const char* from;
    const char* to;
    const char* expect;
    const char* reason;  // the stop reason afterwards: only running on again ends it
  };
  const char* why = "the mail this backup replaced could not be read";
  // A pause takes hold from active, and running on takes hold from paused. The other pairs answer
  // null and change nothing, so draft to active stays draft with its stop reason intact. The stop
  // reason is cleared in one case, paused to active.
  const std::vector<Case> cases = {
      {"active", "paused", "paused", why}, {"draft", "paused", "draft", why},
      {"paused", "paused", "paused", why}, {"stopped", "paused", "stopped", why},
      {"paused", "active", "active", ""},  {"draft", "active", "draft", why},
      {"done", "active", "done", why},
  };
  for (const Case& c : cases) {
    StatusDesk t;
    t.sequence(c.from, {"scheduled", "sent"});
    t.exec(std::string("UPDATE sequences SET stop_reason='") + why + "'");
    EXPECT_EQ(t.status(c.to), nullptr);
    EXPECT_EQ(t.seq(), std::string(c.expect) + "|1") << c.from << " -> " << c.to;
    EXPECT_EQ(t.select("SELECT COALESCE(stop_reason,'') FROM sequences"), Rows{c.reason})
        << c.from << " -> " << c.to;
    EXPECT_EQ(t.touches(), (Rows{"1|scheduled", "2|sent"}));
    EXPECT_EQ(t.lead(), "in_sequence");
  }
  StatusDesk t;
  t.sequence("active", {});
  // Status names are matched by exact case, and an unknown one is an error. An unknown sequence
  // id, as below, is not.
  EXPECT_EQ(t.fails("set_sequence_status", {{"seqId", 10}, {"status", "Paused"}}),
            "Unknown sequence status.");
  EXPECT_EQ(t.seq(), "active|1");
  EXPECT_EQ(t.ok("set_sequence_status", {{"seqId", 99}, {"status", "paused"}}), nullptr);
}

TEST(SetSequenceStatus, StopEndsTheSequenceItsQueuedTouchesAndItsLead) {
  for (const char* from : {"done", "replied", "active"}) {
    StatusDesk t;
    t.exec("UPDATE leads SET status='replied'");
    // Scheduled and sending touches become stopped. A pending touch was not queued and stays
    // pending, and sent and failed ones keep their record. The lead's replied status gives way to
    // stopped.
    t.sequence(from, {"sent", "failed", "scheduled", "sending", "pending"});
    EXPECT_EQ(t.status("stopped"), nullptr);
    EXPECT_EQ(t.seq(), "stopped|1") << from;
    EXPECT_EQ(t.touches(), (Rows{"1|sent", "2|failed", "3|stopped", "4|stopped", "5|pending"}));
    EXPECT_EQ(t.lead(), "stopped");
  }
  // A sequence that names no lead still stops.
  StatusDesk t;
  t.exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (11, 77, 'p', 'active')");
  EXPECT_EQ(t.ok("set_sequence_status", {{"seqId", 11}, {"status", "stopped"}}), nullptr);
  EXPECT_EQ(t.select("SELECT status FROM sequences WHERE id=11"), Rows{"stopped"});
}

TEST(SetSequenceStatus, StoppingABouncedSequenceKeepsTheLeadBouncedSoNoReplanMailsIt) {
  StatusDesk t;
  t.exec("UPDATE leads SET status='bounced'");
  t.sequence("bounced", {"sent", "scheduled", "scheduled"});
  EXPECT_EQ(t.status("stopped"), nullptr);
  EXPECT_EQ(t.seq(), "stopped|1");
  EXPECT_EQ(t.touches(), (Rows{"1|sent", "2|stopped", "3|stopped"}));
  // After the stop, the sequence itself no longer says bounced, so the re-plan's check of the
  // sequence lets it through. The lead's status is what still refuses it; were it overwritten with
  // stopped, new mail could go to the dead address.
  EXPECT_EQ(t.lead(), "bounced");
  EXPECT_EQ(
      t.fails("replan_sequence", replan(kThree, json::array(), false)),
      "Not replanning this one — their address bounced. A replan is only for a buyer who never answered.");
  EXPECT_EQ(t.touches().size(), 3u);
}

TEST(ReplanSequence, RefusalsComeInOrder) {
  const std::string unfinished =
      "That sequence hasn't finished yet. Replanning is for a cadence that ran out with no answer — pause or "
      "stop it first if you want to start over.";
  const std::string nothing = "Nothing to schedule — that route has no copy yet.";
  struct Case {
    const char* status;  // of sequence 10; "" for none
    const char* lead;    // SQL SET clause for lead 1
    json args;
    std::string expect;
  };
  // Starting needs one send time per touch: two for three touches is refused as nothing to
  // schedule. The cases with start false pass no times and get past that check. The won lead has
  // also replied, and the answer names the client, so the outcome is looked at before the reply. A
  // replied sequence counts as unfinished here because its lead has no reply time.
  const std::vector<Case> cases = {
      {"done", "status='new'", replan(kThree, json::array({1, 2})), nothing},
      {"done", "status='new'", replan(kThree, json::array({1, 2}), true), nothing},
      {"done", "status='new'", replan(json::array(), json::array(), false), nothing},
      {"", "status='new'", replan(kThree, json::array(), false), "That sequence no longer exists."},
      {"bounced", "status='new'", replan(kThree, json::array(), false),
       "That address bounced — writing to it again costs you sending reputation. Fix the address on the lead "
       "first."},
      {"active", "status='new'", replan(kThree, json::array(), false), unfinished},
      {"paused", "status='new'", replan(kThree, json::array(), false), unfinished},
      {"draft", "status='new'", replan(kThree, json::array(), false), unfinished},
      {"replied", "status='new'", replan(kThree, json::array(), false), unfinished},
      {"done", "outcome='won', replied_at=5", replan(kThree, json::array(), false),
       "Not replanning this one — they are already your client. A replan is only for a buyer who never "
       "answered."},
      {"stopped", "outcome='not_now'", replan(kThree, json::array(), false),
       "Not replanning this one — you parked them yourself — clear that first. A replan is only for a buyer "
       "who never answered."},
      {"stopped", "replied_at=5", replan(kThree, json::array(), false),
       "Not replanning this one — they have already replied to you. A replan is only for a buyer who never "
       "answered."},
  };
  for (const Case& c : cases) {
    StatusDesk t;
    t.exec(std::string("UPDATE leads SET ") + c.lead);
    if (*c.status) t.sequence(c.status, {"sent"});
    EXPECT_EQ(t.fails("replan_sequence", c.args), c.expect) << c.status << " " << c.args.dump();
    // A refusal adds no touch: the one planted touch remains, or none where the case has no
    // sequence.
    EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{*c.status ? "1" : "0"});
  }
}

TEST(ReplanSequence, AppendsANewRunAfterTheHighestStep) {
  StatusDesk t;
  t.exec("UPDATE leads SET status='stopped'");
  t.sequence("done", {"sent", "sent", "failed", "stopped"});
  EXPECT_EQ(t.ok("replan_sequence", replan(kThree, json::array({500, 600, 700}))), nullptr);
  EXPECT_EQ(t.seq(), "active|2");
  EXPECT_EQ(t.lead(), "in_sequence");
  // The highest step is 4, and the failed and stopped touches count towards it, so the new run
  // takes 5, 6 and 7. Send times pair with touches by position, and the earlier rows stay
  // untouched.
  EXPECT_EQ(
      t.select("SELECT step, day_offset, subject, body, status, send_at FROM sequence_touches ORDER BY id"),
      (Rows{"1|0|old|b|sent|100", "2|0|old|b|sent|100", "3|0|old|b|failed|100", "4|0|old|b|stopped|100",
            "5|0|A|a|scheduled|500", "6|3|B|b|scheduled|600", "7|7|C|c|scheduled|700"}));

  // Stopped again, then a second re-plan as a draft: the send times are not looked at.
  t.status("stopped");
  // Two times for one touch would be refused with a start. As a draft, the touch is stored pending
  // without a time, at step 8 after the 7 before it, and the run count still rises to 3.
  EXPECT_EQ(t.ok("replan_sequence",
                 replan(json::array({json::array({1, 2, "D", "d"})}), json::array({1, 2}), false)),
            nullptr);
  EXPECT_EQ(t.seq(), "draft|3");
  EXPECT_EQ(t.lead(), "in_sequence");
  EXPECT_EQ(t.select("SELECT step, status, send_at FROM sequence_touches WHERE subject='D'"),
            Rows{"8|pending|NULL"});
}

TEST(ReplanSequence, TheSweepRunsOnceOutsideTheLockWithTheClocksSecondEvenWhenRefused) {
  StatusDesk t;
  t.sequence("done", {"sent"});
  std::vector<std::int64_t> calls;
  // The sweep books a reply, as reply detection would, in a hold of its own: the re-plan then
  // refuses.
  install_reply_sweep([&](db::Db& db, std::int64_t now) {
    // The sweep takes the store lock itself just below, so the re-plan must call it before taking
    // its own hold. The lead has to be read after the sweep, or the reply booked here would be
    // missed.
    EXPECT_FALSE(core::holds_store_lock());
    calls.push_back(now);
    db::lock_db(db, [&](db::Connection& c) {
      c.exec("UPDATE leads SET replied_at=" + std::to_string(now) + " WHERE id=1");
    });
  });
  EXPECT_EQ(
      t.fails("replan_sequence", replan(kThree, json::array(), false)),
      "Not replanning this one — they have already replied to you. A replan is only for a buyer who never "
      "answered.");
  EXPECT_EQ(calls, std::vector<std::int64_t>{kNow});
  EXPECT_EQ(t.select("SELECT replied_at FROM leads"), Rows{std::to_string(kNow)});
  EXPECT_EQ(t.touches(), Rows{"1|sent"});
}

TEST(ReplanSequence, AFailingInsertKeepsTheEarlierTouchesAndLeavesTheSequenceAsItWas) {
  StatusDesk t;
  t.sequence("done", {"sent"});
  // The sequence has step 1, so the new touches get 2, 3 and 4 and the third insert fails. Unlike
  // creating a sequence, a re-plan does not undo the earlier inserts: steps 2 and 3 stay scheduled
  // while the sequence still reads done with one run.
  t.exec(
      "CREATE TEMP TRIGGER no_third BEFORE INSERT ON sequence_touches WHEN NEW.step = 4 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(t.fails("replan_sequence", replan(kThree, json::array({1, 2, 3}))), "database error: refused");
  EXPECT_EQ(t.touches(), (Rows{"1|sent", "2|scheduled", "3|scheduled"}));
  EXPECT_EQ(t.seq(), "done|1");
  EXPECT_EQ(t.lead(), "in_sequence");
}

TEST(SequenceStatusCommands, APoisonedLockIsReported) {
  StatusDesk t;
  t.poison();
  EXPECT_EQ(t.fails("set_sequence_status", {{"seqId", 10}, {"status", "stopped"}}),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(t.fails("replan_sequence", replan(kThree, json::array(), false)),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::leads
