// Writing, listing and editing sequence drafts through the desk's command table.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Sends the draft commands to a desk and reads the tables back with SQL, comparing whole row
// lists, so an extra or missing row also fails a test. Each test has its own desk with one lead
// and may plant earlier sequences directly in the tables. Creation carries most of the rules: it
// clears the unsent mail of the lead's earlier sequences, stores the new touches and moves the
// lead on, all or nothing.
constexpr const char* kTouches =
    "SELECT sequence_id, step, subject, status FROM sequence_touches ORDER BY id";

// Lead 1 starts as new, so the move to in_sequence shows, and so does its absence after a failure.
struct SequenceDesk : LeadsDesk {
  SequenceDesk() {
    clock->set_wall_seconds(1'800'000'000);
    exec("INSERT INTO leads (id, email, name, status) VALUES (1, 'ann@x.test', 'Ann', 'new')");
  }
  json create(std::int64_t lead, const json& touches) {
    return ok("create_sequence", {{"leadId", lead}, {"pathway", "fairs"}, {"touches", touches}});
  }
  // An earlier sequence of lead 1 with touches in these states.
  void earlier(std::int64_t id, const std::vector<std::string>& states) {
    exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (" + std::to_string(id) +
         ", 1, 'fairs', 'active')");
    // Steps count from 1 in list order; the subject 'old' tells these touches from the ones a
    // command writes.
    int step = 0;
    for (const std::string& state : states) {
      exec("INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status) VALUES (" +
           std::to_string(id) + "," + std::to_string(++step) + ",0,'old','b','" + state + "')");
    }
  }
};

// A touch may be an object with named fields or an array in the order step, day offset, subject,
// body. One of each is here, and both become the same kind of row.
const json kTwo = json::array({{{"step", 1}, {"day_offset", 0}, {"subject", "Hi"}, {"body", "B1"}},
                               json::array({2, 3, "Again", "B2"})});

TEST(CreateSequence, ADraftOfPendingTouchesAndTheLeadInSequence) {
  SequenceDesk t;
  EXPECT_EQ(t.create(1, kTwo), 1);
  EXPECT_EQ(t.select("SELECT id, lead_id, pathway, status, runs FROM sequences"), Rows{"1|1|fairs|draft|1"});
  EXPECT_EQ(
      t.select("SELECT step, day_offset, subject, body, status, send_at FROM sequence_touches ORDER BY id"),
      (Rows{"1|0|Hi|B1|pending|NULL", "2|3|Again|B2|pending|NULL"}));
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"in_sequence"});

  // An empty list is an empty draft; a bounced lead stays bounced.
  t.exec("UPDATE leads SET status='bounced'");
  // The earlier draft sent nothing, so it is gone and its id is free again.
  EXPECT_EQ(t.create(1, json::array()), 1);
  EXPECT_EQ(t.select("SELECT id, status FROM sequences"), Rows{"1|draft"});
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"bounced"});
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{"0"});
}

// Sent and sending touches are kept. Sequence 10 keeps steps 1 and 2 and becomes stopped, and 12
// keeps its sending step. Sequence 11 has neither kind, so it goes entirely, its failed touch
// included. The highest id left is 12, so the new draft gets 13.
TEST(CreateSequence, EarlierSequencesKeepOnlyTheirSentMail) {
  SequenceDesk t;
  t.earlier(10, {"sent", "sent", "scheduled", "pending"});
  t.earlier(11, {"pending", "failed", "stopped", "scheduled"});
  t.earlier(12, {"sending", "scheduled"});
  EXPECT_EQ(t.create(1, kTwo), 13);
  EXPECT_EQ(t.select("SELECT id, status FROM sequences ORDER BY id"),
            (Rows{"10|stopped", "12|stopped", "13|draft"}));
  EXPECT_EQ(t.select(kTouches), (Rows{"10|1|old|sent", "10|2|old|sent", "12|1|old|sending", "13|1|Hi|pending",
                                      "13|2|Again|pending"}));
}

TEST(CreateSequence, RefusedOrFailedLeavesEverythingAsItWas) {
  SequenceDesk t;
  t.earlier(10, {"sent", "scheduled"});
  const std::string no_body = t.fails(
      "create_sequence", {{"leadId", 1},
                          {"pathway", "fairs"},
                          {"touches", json::array({{{"step", 1}, {"day_offset", 0}, {"subject", "s"}}})}});
  EXPECT_NE(no_body.find("body"), std::string::npos) << no_body;

  // Step 1 gets in and step 2 is refused, so the failure comes midway through the writing.
  // Sequence 10's scheduled touch must survive it: the clearing of old mail is undone along with
  // the inserts.
  t.exec(
      "CREATE TEMP TRIGGER no_second BEFORE INSERT ON sequence_touches WHEN NEW.step = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(t.fails("create_sequence", {{"leadId", 1}, {"pathway", "fairs"}, {"touches", kTwo}}),
            "database error: refused");
  EXPECT_EQ(t.select("SELECT id, status FROM sequences"), Rows{"10|active"});
  EXPECT_EQ(t.select(kTouches), (Rows{"10|1|old|sent", "10|2|old|scheduled"}));
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"new"});
}

TEST(ListSequences, NewestFirstWithTouchesByStepAndOnlyForLeadsThatExist) {
  SequenceDesk t;
  t.exec("INSERT INTO leads (id, email) VALUES (2, 'bo@x.test'), (3, 'cy@x.test')");
  t.create(1, json::array({json::array({3, 0, "c", ""}), json::array({1, 0, "a", ""})}));
  t.create(2, json::array());       // the same second: the higher id comes first
  EXPECT_EQ(t.create(7, kTwo), 3);  // no such lead: stored, never listed
  // With the clock set back, the next sequence has the highest id but the oldest time, and it is
  // listed last. Time decides, and the id breaks ties.
  t.clock->set_wall_seconds(1'700'000'000);
  t.create(3, json::array());
  const json list = t.ok("list_sequences");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 2);
  EXPECT_EQ(list[1]["id"], 1);
  EXPECT_EQ(list[1]["lead_name"], "Ann");
  EXPECT_EQ(list[2]["id"], 4);
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequences WHERE id=3"), Rows{"1"});
  // The steps went in as 3, then 1. The listing sorts them and keeps the gap.
  const json touches = list[1]["touches"];
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0]["step"], 1);
  EXPECT_EQ(touches[1]["step"], 3);
}

TEST(UpdateTouch, RewritesEvenASentTouch) {
  SequenceDesk t;
  t.earlier(10, {"sent"});
  EXPECT_EQ(t.ok("update_touch", {{"id", 1}, {"subject", "New"}, {"body", "Copy"}}), nullptr);
  EXPECT_EQ(t.ok("update_touch", {{"id", 99}, {"subject", "x"}, {"body", "y"}}), nullptr);
  EXPECT_EQ(t.select("SELECT subject, body, status FROM sequence_touches"), Rows{"New|Copy|sent"});
}

TEST(SequenceCommands, APoisonedLockIsReported) {
  SequenceDesk t;
  t.poison();
  EXPECT_EQ(t.fails("list_sequences"), "poisoned lock: another task failed inside");
  EXPECT_EQ(t.fails("create_sequence", {{"leadId", 1}, {"pathway", "p"}, {"touches", json::array()}}),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::leads
