// Lead stages with the agents project: the stage push and its PATCH, the rejections report and
// the server corrections, against the fake's lead table.
#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace taveno::cloud::test {
namespace {

// Ids in the shape the sync accepts. Tests of malformed ids use other texts, such as an empty one
// or "not an id".
constexpr const char* kA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kB = "0a1b2c3d-0000-4000-8000-00000000000b";

// Fixture for the three phases, which all take the store and a connection to the agents project.
// The base set-up runs first, and then conn is filled for the test to pass on.
class StageSync : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    conn = agents();
  }
  // Stage reports and rejection reports are both PATCHes of the lead table, so a test that runs
  // both phases would see them mixed here.
  std::vector<testkit::RecordedRequest> patches() const { return agents_requests("PATCH", "/rest/v1/leads"); }
  db::Conn conn;
};

// The two maps are not inverses: bounced goes out as lost, while lost comes back as stopped, and a
// server meeting becomes in_sequence rather than booked. A lead with nothing to report gives
// nullopt, which is different from any stage name.
TEST(StageMaps, LocalAndServerStages) {
  EXPECT_EQ(map_local_stage("booked", 0), "meeting");
  EXPECT_EQ(map_local_stage("replied", 0), "replied");
  EXPECT_EQ(map_local_stage("bounced", 3), "lost");
  EXPECT_EQ(map_local_stage("in_sequence", 1), "contacted");
  EXPECT_EQ(map_local_stage("new", 0), std::nullopt);
  EXPECT_EQ(map_server_stage("replied"), "replied");
  EXPECT_EQ(map_server_stage("lost"), "stopped");
  EXPECT_EQ(map_server_stage("rejected"), "stopped");
  EXPECT_EQ(map_server_stage("meeting"), "in_sequence");
}

TEST_F(StageSync, ReportsAChangedStageOnceWithItsProgressRecord) {
  // The last argument is the stage already pushed. Booked maps to meeting, which matches it, so
  // there is nothing to tell the server.
  const std::int64_t booked = lead("booked@shop.test", kA, "booked", "meeting");
  const std::int64_t fresh = lead("new@shop.test", kB, "new");
  push_lead_stages(*desk, conn);
  EXPECT_TRUE(patches().empty()) << "booked with meeting pushed, and new without a sent touch, stay quiet";

  // Bounced maps to lost, which differs from the pushed meeting and makes one report due. The
  // other lead becomes reportable through its two sent touches.
  exec("UPDATE leads SET status='bounced' WHERE id=" + std::to_string(booked));
  sequence(fresh, 2);
  push_lead_stages(*desk, conn);
  // The repeat must find both new stages already marked as pushed. Without the marks there would
  // be four requests instead of two.
  push_lead_stages(*desk, conn);
  ASSERT_EQ(patches().size(), 2u);
  EXPECT_EQ(sync.cloud_lead(kA)->pipeline_stage, "lost");
  EXPECT_EQ(sync.cloud_lead(kA)->patches, 1);
  EXPECT_EQ(text("SELECT taveno_pushed_stage FROM leads WHERE id=" + std::to_string(fresh)), "contacted");

  // Index 1 is the report of the second lead; the booked one was reported before it.
  const testkit::RecordedRequest patch = patches()[1];
  EXPECT_EQ(patch.target, std::string("/rest/v1/leads?id=eq.") + kB);
  EXPECT_EQ(patch.header("Prefer"), "return=minimal");
  EXPECT_EQ(patch.header("Content-Type"), "application/json");
  EXPECT_EQ(patch.header("Authorization"), "Bearer " + cloud.last_access_token(Project::Agents));
  EXPECT_EQ(testkit::own_header_names(patch),
            (std::set<std::string>{"apikey", "authorization", "content-type", "prefer"}));
  // The body is compared as text, not as parsed JSON, so the order of the keys and the spacing
  // count too. The value of sent is the number of touches given above, and stage_at is the
  // fixture's clock at kNow.
  EXPECT_EQ(patch.body,
            R"({"outreach":{"sent":2,"reported_by":"tavenomail","stage_at":"2023-11-14T22:13:20+00:00"},)"
            R"("pipeline_stage":"contacted"})");
}

TEST(StageTime, FractionOnlyWhenNotWholeSeconds) {
  // The clock counts milliseconds, so kNow seconds plus 250 gives the fraction .250.
  testkit::FakeClock clock{kNow * 1000 + 250};
  testkit::ScopedClock scoped{clock};
  EXPECT_EQ(stage_time_now(), "2023-11-14T22:13:20.250+00:00");
  // The fraction is padded to three digits: 7 ms must read .007, since .7 would mean 700 ms.
  clock.set_wall_millis(kNow * 1000 + 7);
  EXPECT_EQ(stage_time_now(), "2023-11-14T22:13:20.007+00:00");
  // Times before 1970 have to round down: -1 ms is second -1 plus 999 ms. Division that truncates
  // toward zero would give second 0 and a fraction of -1.
  clock.set_wall_millis(-1);
  EXPECT_EQ(stage_time_now(), "1969-12-31T23:59:59.999+00:00");
}

TEST_F(StageSync, AFailedReportIsLoggedAndMadeAgainNextPass) {
  const std::int64_t id = lead("a@shop.test", kA, "replied");
  // An empty id is refused before a request is built, yet it must not keep the other lead from
  // being reported.
  lead("b@shop.test", "", "replied");
  // This answer holds for both rounds. The message is made long on purpose, and the check below
  // matches just its beginning.
  cloud.agents.on("PATCH", std::string("/rest/v1/leads?id=eq.") + kA,
                  HttpReply::json(500, std::string(R"({"message":")") + std::string(300, 'x') + "\"}"));
  for (int round = 0; round < 2; ++round) {
    const std::string log = logged_by([&] { push_lead_stages(*desk, conn); });
    EXPECT_EQ(
        count_of(log, std::string("taveno: couldn't report ") + kA +
                          " — Couldn't record progress (500 Internal Server Error). {\"message\":\"xxx"),
        1u)
        << log;
    // The two spaces before the dash are where the empty id is printed.
    EXPECT_EQ(count_of(log, "taveno: couldn't report  — refusing a malformed lead id"), 1u) << log;
  }
  // One request a round for the well-formed id, so two in all.
  EXPECT_EQ(patches().size(), 2u) << "the malformed id never makes a request";
  // The pushed stage stays NULL after a failure, and that is what makes the lead due again on the
  // next pass.
  EXPECT_EQ(text("SELECT taveno_pushed_stage FROM leads WHERE id=" + std::to_string(id)), "<null>");
}

// A correction the staff made is never reported back as a change of ours, until the lead
// really changes again.
TEST_F(StageSync, ACorrectionStaysUntilTheLeadReallyChanges) {
  // The stage the staff set, then the lead status and the state of the replied sequence expected
  // after the pull.
  struct Case {
    const char* server_stage;
    const char* local_status;
    const char* sequence_after;
  };
  for (const Case& c : {Case{"lost", "stopped", "stopped"}, Case{"meeting", "in_sequence", "paused"}}) {
    SCOPED_TRACE(c.server_stage);
    // Both cases use the same lead id, so the second one has to start from empty tables.
    exec("DELETE FROM leads; DELETE FROM sequences; DELETE FROM sequence_touches;");
    const std::int64_t id = lead("ann@shop.test", kA, "in_sequence");
    sequence(id, 2);
    // A second sequence that had already stopped on a reply. The correction must reach it too:
    // lost stops it, and meeting leaves it paused.
    const std::int64_t replied_seq = sequence(id, 0, "replied");
    // Two sent touches make the first report contacted, so the correction that follows really
    // differs from what was pushed.
    push_lead_stages(*desk, conn);
    ASSERT_EQ(sync.cloud_lead(kA)->pipeline_stage, "contacted");

    // The corrected entry marks the stage as set by staff, and its text is what the log shows in
    // brackets.
    sync.set_cloud_lead(kA, c.server_stage, {{"corrected", "by Sam"}});
    const std::string log = logged_by([&] { pull_stage_corrections(*desk, conn); });
    EXPECT_NE(log.find(std::string("taveno: stage corrected from the server — lead ") + kA + " -> " +
                       c.server_stage + " (by Sam)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("taveno: applied 1 server correction(s) locally"), std::string::npos);
    EXPECT_EQ(text("SELECT status FROM leads WHERE id=" + std::to_string(id)), c.local_status);
    // The corrected stage is stored as the pushed one, as if this side had reported it.
    EXPECT_EQ(text("SELECT taveno_pushed_stage FROM leads WHERE id=" + std::to_string(id)), c.server_stage);
    EXPECT_EQ(text("SELECT status FROM sequences WHERE id=" + std::to_string(replied_seq)), c.sequence_after);

    // Earlier pushes have patched this same id, so the check compares with the count at this point
    // instead of a fixed number.
    const int before = sync.cloud_lead(kA)->patches;
    // In the meeting case the lead is in_sequence with two sent touches, the same state that was
    // reported as contacted above. A push that looked at the mapped stage alone would undo the
    // staff's correction here.
    EXPECT_EQ(logged_by([&] {
                push_lead_stages(*desk, conn);
                pull_stage_corrections(*desk, conn);
              }),
              "")
        << "the same correction again changes nothing, and the corrected lead is not reported";
    EXPECT_EQ(sync.cloud_lead(kA)->patches, before);
    EXPECT_EQ(sync.cloud_lead(kA)->pipeline_stage, c.server_stage);
    // A report carries an outreach object of its own, so finding the staff's mark intact shows
    // that nothing was written over it.
    EXPECT_EQ(sync.cloud_lead(kA)->outreach, nlohmann::json({{"corrected", "by Sam"}}));

    // A real change ends the silence: replied is a new local status, and it goes out over the
    // corrected stage.
    exec("UPDATE leads SET status='replied' WHERE id=" + std::to_string(id));
    push_lead_stages(*desk, conn);
    EXPECT_EQ(sync.cloud_lead(kA)->pipeline_stage, "replied");
  }
}

// The ids are cut into hundreds first and the malformed ones dropped afterwards. Filtering first
// would give 100, 100 and 49 for the 249 good ids, where this expects 99, 100 and 50.
TEST_F(StageSync, CorrectionsAskInChunksOfHundredWellFormedIds) {
  for (int i = 0; i < 250; ++i) {
    char id[40];
    // Padding to twelve digits keeps the id at 36 characters, which fits the buffer with its
    // closing zero.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    lead("l" + std::to_string(i) + "@shop.test", i == 7 ? std::string("not an id") : std::string(id));
  }
  // These three come after the 250 others and fall in the last chunk, where they must add nothing
  // to the request.
  for (int i = 0; i < 3; ++i) lead("bad" + std::to_string(i) + "@shop.test", "zz" + std::to_string(i));
  pull_stage_corrections(*desk, conn);
  const auto queries = sync.correction_queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].size(), 99u) << "the malformed id is left out of its request";
  EXPECT_EQ(queries[1].size(), 100u);
  EXPECT_EQ(queries[2].size(), 50u) << "the last chunk holds 50 good ids and no request is made for none";
  EXPECT_EQ(std::count(queries[0].begin(), queries[0].end(), "not an id"), 0);
}

std::string numbered_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// The 150 leads make two requests. The first holds ids 0 to 99 and fails; the second holds 100 to
// 149 and must still be applied.
TEST_F(StageSync, AFailedChunkIsLoggedAndTheOthersGoOn) {
  for (int i = 0; i < 150; ++i) lead("l" + std::to_string(i) + "@shop.test", numbered_id(i));
  sync.answer_corrections_holding(numbered_id(0), HttpReply::json(503, "{}"));
  sync.set_cloud_lead(numbered_id(120), "lost", {{"corrected", "by Sam"}});
  sync.set_cloud_lead(numbered_id(121), "rejected", {{"corrected", "by Jo"}});
  // A stage that differs but has no corrected entry is not a staff correction, so this lead keeps
  // its status and the count below stays at 2.
  sync.set_cloud_lead(numbered_id(122), "meeting", {{"note", "no mark"}});
  const std::string log = logged_by([&] { pull_stage_corrections(*desk, conn); });
  EXPECT_NE(
      log.find(
          "taveno: pull_stage_corrections failed: Couldn't load corrections (503 Service Unavailable)\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("taveno: applied 2 server correction(s) locally"), std::string::npos) << log;
  // Lost and rejected both become stopped locally, which gives 2 and leaves 148 of the 150 as new.
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads WHERE status='stopped'"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads WHERE status='new'"), 148);
}

TEST_F(StageSync, ACorrectionWithoutAMarkTextNamesTheServer) {
  const std::int64_t id = lead("ann@shop.test", kA, "in_sequence");
  // The first row has no outreach object to take a text from, so the log falls back to a fixed
  // wording. The other two rows, one with a number as id and one without an id, must be passed
  // over without spoiling the first.
  sync.answer_corrections_holding(
      kA, HttpReply::json(
              200, std::string(R"([{"id":")") + kA +
                       R"(","pipeline_stage":"meeting","outreach":null},{"id":7},{"pipeline_stage":"x"}])"));
  const std::string log = logged_by([&] { pull_stage_corrections(*desk, conn); });
  EXPECT_NE(log.find(std::string("lead ") + kA + " -> meeting (corrected on the server)"), std::string::npos)
      << log;
  EXPECT_EQ(text("SELECT taveno_pushed_stage FROM leads WHERE id=" + std::to_string(id)), "meeting");
  // A 200 whose body is not JSON is logged like a failed request and does not throw out of the
  // phase.
  sync.answer_corrections_holding(kA, HttpReply::text(200, "<html>"));
  EXPECT_NE(logged_by([&] {
              pull_stage_corrections(*desk, conn);
            }).find("taveno: pull_stage_corrections failed: error decoding response body"),
            std::string::npos);
}

TEST_F(StageSync, RejectionsGoOutFiftyAPassAndAreMarked) {
  for (int i = 0; i < 120; ++i) {
    // Row 0 has a NULL note, to check below that it is sent as an empty text.
    exec("INSERT INTO lead_rejections (email, reason, note, taveno_lead_id) VALUES ('r" + std::to_string(i) +
         "@x.test', 'not a fit', " + (i == 0 ? std::string("NULL") : "'n'") + ", '" + numbered_id(i) + "')");
  }
  // Rows without a lead id have nothing to be reported to. They must stay unmarked and must not
  // use up places in a pass.
  exec(
      "INSERT INTO lead_rejections (email, reason, taveno_lead_id) VALUES ('none@x.test', 'r', NULL), "
      "('empty@x.test', 'r', '')");
  // What is left after each pass of fifty: 120 - 50 = 70, then 20, then 0.
  for (std::int64_t expected : {70, 20, 0}) {
    report_rejections(*desk, conn);
    EXPECT_EQ(
        number("SELECT COUNT(*) FROM lead_rejections WHERE pushed=0 AND COALESCE(taveno_lead_id,'')<>''"),
        expected);
  }
  // As many requests as rows with an id, so no rejection went out twice.
  EXPECT_EQ(patches().size(), 120u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM lead_rejections WHERE pushed=1 AND COALESCE(taveno_lead_id,'')=''"),
            0);
  const auto first = sync.cloud_lead(numbered_id(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pipeline_stage, "rejected");
  // Here the time is sent as a number under "at", unlike the text in stage_at of a stage report.
  EXPECT_EQ(
      first->outreach,
      nlohmann::json({{"at", kNow}, {"note", ""}, {"reason", "not a fit"}, {"rejected_by_outreach", true}}));
}

// The row is marked as pushed only after the server accepts it, so a refusal is tried and logged
// again on each pass.
TEST_F(StageSync, ARefusedRejectionStaysUnreportedAndIsLoggedEachPass) {
  exec(std::string("INSERT INTO lead_rejections (email, reason, taveno_lead_id) VALUES ('a@x.test', 'r', '") +
       kA + "')");
  cloud.agents.on("PATCH", std::string("/rest/v1/leads?id=eq.") + kA, HttpReply::json(400, "{}"));
  for (int round = 0; round < 2; ++round) {
    const std::string log = logged_by([&] { report_rejections(*desk, conn); });
    EXPECT_EQ(count_of(log, std::string("taveno: couldn't report rejection ") + kA +
                                " — Couldn't record progress (400 Bad Request). {}"),
              1u)
        << log;
  }
  EXPECT_EQ(number("SELECT pushed FROM lead_rejections"), 0);
}

TEST_F(StageSync, APoisonedStoreSkipsTheMarksAndEndsTheReads) {
  lead("ann@shop.test", kA, "replied");
  exec(std::string("INSERT INTO lead_rejections (email, reason, taveno_lead_id) VALUES ('a@x.test', 'r', '") +
       kA + "')");
  // The report lands, and a task dies inside the store lock before the mark is written.
  cloud.agents.on_handler("PATCH", std::string("/rest/v1/leads?id=eq.") + kA,
                          [this](const testkit::RecordedRequest&) {
                            // Poisoning from inside the answer puts the fault between the server's
                            // acceptance and the local mark. The check keeps it to the first
                            // request.
                            if (!desk->poisoned()) poison_store();
                            return HttpReply::text(204, "");
                          });
  // The report has already landed, so failing to write the mark must not turn into an exception.
  EXPECT_NO_THROW(push_lead_stages(*desk, conn));
  EXPECT_TRUE(desk->poisoned());
  // Each phase starts by reading the store, and there the poisoned lock must come out as an error
  // instead of passing for an empty list.
  for (const auto& phase : {push_lead_stages, report_rejections, pull_stage_corrections}) {
    try {
      phase(*desk, conn);
      ADD_FAILURE() << "a phase read a poisoned store";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.text(), "poisoned lock: another task failed inside");
    }
  }
}

}  // namespace
}  // namespace taveno::cloud::test
