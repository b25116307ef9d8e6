// The whole pass through the command: which phases run for which sign-ins, the launch check-in,
// the answer, the do-not-contact refusal ending the pass, and that no secret leaks.
#include <gtest/gtest.h>

#include <future>

#include "app/command_table.hpp"
#include "sync_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// Runs the taveno_sync command from end to end against the fake agents, engine and vendor servers
// and checks its answer, the requests, the store and the log. Calling agents() or engine() before
// a pass stores that sign-in and so decides which phases have work to do. The order of phases
// matters to the results: the buyer import comes first, stage pushes precede rejection reports,
// promotion precedes the status push, and faults logged by the check-in leave with the same pass.
constexpr const char* kToken = "/api/relay/token";
constexpr const char* kA = "0a1b2c3d-0000-4000-8000-00000000000a";

class SyncPass : public SyncTest {
 protected:
  // One buyer to import, one agents lead with a changed stage, one unreported rejection, one
  // replied lead to promote.
  void seed() {
    sync.set_buyers(json::array({{{"id", "b1"}, {"public_contact", {{"email", "new@buyer.test"}}}}}));
    // This one lead serves several phases: no stage is recorded as pushed, so its stage is due,
    // and its replied status without a remote_id makes it ready for promotion.
    lead("ann@shop.test", kA, "replied");
    // The rejection carries the same cloud id as the lead above, so both reports patch one cloud
    // row and its final stage reveals their order.
    exec(std::string(
             "INSERT INTO lead_rejections (email, reason, taveno_lead_id) VALUES ('r@x.test', 'no', '") +
         kA + "')");
  }
  std::size_t agents_rest() const {
    std::size_t n = 0;
    // Counting paths under /rest/v1/ leaves the token refreshes out.
    for (const auto& r : cloud.agents.requests())
      if (r.path().rfind("/rest/v1/", 0) == 0) ++n;
    return n;
  }
};

// A server that keeps each request alive byte by byte: the request ends at the cloud calls'
// limit with the client's sentence. At the buyer list that ends the pass; in the stage push it
// ends that phase after the first lead, and the later phases still run.
TEST_F(SyncPass, ATricklingServerEndsItsRequestAtTheLimitWithTheNetworkSentence) {
  agents();
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.02);  // 120 s: 2.4 s; the trickle takes 100 s
  // The 5002 bytes at 20 ms each take about 100 s. Leading spaces are valid JSON, so the reply
  // fails for its slowness and not for its content.
  HttpReply trickle = HttpReply::json(200, std::string(5000, ' ') + "[]");
  trickle.trickle = 20ms;
  lead("ann@shop.test", kA, "replied");
  lead("bo@shop.test", "0a1b2c3d-0000-4000-8000-00000000000b", "booked");
  cloud.agents.on_path("PATCH", "/rest/v1/leads", trickle);
  // pass() itself expects success, so a timeout in the stage push must not fail the command.
  const std::string logged = logged_by([&] { pass(); });
  EXPECT_EQ(agents_requests("PATCH", "/rest/v1/leads").size(), 1u)
      << "the second lead waits for the next pass";
  EXPECT_NE(logged.find(" taveno: couldn't report " + std::string(kA) + " — error sending request for url (" +
                        cloud.url(Project::Agents) + "/rest/v1/leads): operation timed out"),
            std::string::npos)
      << logged;
  EXPECT_EQ(sync.correction_queries().size(), 1u) << "the corrections still ran";

  // The page shows the client's sentence without its address.
  cloud.agents.on_path("GET", "/rest/v1/leads_app", trickle);
  // The same slow reply on the buyer list does fail the command, and the text it returns has lost
  // the address that the log line keeps.
  EXPECT_EQ(failing_pass(), "error sending request : operation timed out");
}

TEST_F(SyncPass, TheCommandHasItsHandler) {
  const app::CommandSpec* def = app::find_command(app::command_table(), "taveno_sync");
  ASSERT_NE(def, nullptr);
  // A command can be listed while bound to the not_available placeholder, so finding the entry
  // alone would prove little.
  EXPECT_NE(def->handler, &app::not_available);
  const testkit::Outcome out = call("taveno_sync");
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"({"pulled":0,"suppressed":0,"promoted":0,"statuses":0})");
}

TEST_F(SyncPass, WithoutASignInOnlyTheFaultsGoOut) {
  seed();
  core::append_debug_log("sync: alpha failed");
  EXPECT_EQ(pass().dump(), R"({"pulled":0,"suppressed":0,"promoted":0,"statuses":0})");
  EXPECT_EQ(cloud.vendor.requests_to("POST", "/api/support/errors").size(), 1u);
  // The single vendor request is the fault upload, which shows that the launch check-in didn't run
  // either.
  EXPECT_EQ(cloud.vendor.request_count(), 1u);
  EXPECT_EQ(cloud.agents.request_count() + cloud.engine.request_count(), 0u);
}

TEST_F(SyncPass, EveryPhaseRunsInOrderWithBothSignIns) {
  seed();
  agents();
  engine();
  const nlohmann::ordered_json counts = pass();
  // The one status belongs to the lead promoted in this same pass: it has a remote_id to report
  // under because promotion runs before the status push. The newly imported buyer has none and
  // isn't counted.
  EXPECT_EQ(counts.dump(), R"({"pulled":1,"suppressed":0,"promoted":1,"statuses":1})");
  // Both patches hit the same row, first with the lead's stage and then with the rejection. In the
  // opposite order the row would end on the lead's stage.
  EXPECT_EQ(sync.cloud_lead(kA)->pipeline_stage, "rejected") << "the rejection report follows the stage push";
  EXPECT_EQ(sync.cloud_lead(kA)->patches, 2);
  EXPECT_EQ(number("SELECT pushed FROM lead_rejections"), 1);
  EXPECT_EQ(sync.correction_queries().size(), 1u);
  EXPECT_EQ(sync.status_rows().size(), 1u);
}

// Every request of a pass, the launch check-in's included, goes out with the one access token its
// project gave at the pass's start; the next pass asks again.
TEST_F(SyncPass, APassAsksEachTokenServerOnce) {
  seed();
  agents();
  engine();
  constexpr const char* kRefresh = "/auth/v1/token?grant_type=refresh_token";
  for (std::size_t n = 1; n <= 2; ++n) {
    pass();
    // The running total must equal the pass number: 1 after the first pass and 2 after the second,
    // whatever number of requests each pass makes.
    EXPECT_EQ(cloud.agents.requests_to("POST", kRefresh).size(), n);
    EXPECT_EQ(cloud.engine.requests_to("POST", kRefresh).size(), n);
  }
  // Guards against an empty proof: more than four data requests went out over the two passes on
  // just two agents tokens.
  EXPECT_GT(agents_rest(), 4u);
}

TEST_F(SyncPass, OnlyOneProjectSignedIn) {
  seed();
  engine();
  EXPECT_EQ(pass().dump(), R"({"pulled":0,"suppressed":0,"promoted":1,"statuses":1})");
  EXPECT_EQ(cloud.agents.request_count(), 0u);
  EXPECT_TRUE(cloud.vendor.requests_to("GET", kToken).empty()) << "the check-in needs the agents sign-in";

  delete_taveno_conn("engine");
  // Clearing the link makes the lead ready for promotion again, so the 0 promoted below comes from
  // the missing engine sign-in and not from an old remote_id.
  exec("UPDATE leads SET remote_id=NULL");
  agents();
  EXPECT_EQ(pass().dump(), R"({"pulled":1,"suppressed":0,"promoted":0,"statuses":0})");
  EXPECT_EQ(sync.correction_queries().size(), 1u);
}

TEST_F(SyncPass, AnUnreadableDoNotContactListEndsThePass) {
  seed();
  agents();
  engine();
  // The reply has status 200 but isn't JSON, so the refusal rests on reading the body and not on
  // the status.
  cloud.agents.on("GET", testkit::kSuppressionsTarget, HttpReply::text(200, "<html>"));
  EXPECT_EQ(failing_pass(), "Couldn't read the do-not-contact list — refusing to import buyers without it.");
  EXPECT_TRUE(cloud.agents.requests_to("GET", testkit::kReleasedBuyersTarget).empty());
  // The one data request is the do-not-contact list itself, which is read before the released
  // buyers are asked for.
  EXPECT_EQ(agents_rest(), 1u) << "nothing after the buyer import runs";
  EXPECT_EQ(cloud.engine.requests_to("POST", "/rest/v1/clients").size(), 0u);
}

TEST_F(SyncPass, TheCheckInIsTriedUntilItSucceedsOnce) {
  agents();
  // One reply is used up per pass: an expected 401, then a 500, then a success. The fourth pass
  // below must not ask at all.
  cloud.vendor.on_sequence(
      "GET", kToken,
      {HttpReply::json(401, R"({"error":"unauthorized"})"), HttpReply::json(500, "{}"),
       HttpReply::json(200, R"({"token":"RELAYTOKENx1q7Zt3Kp9","relay_channel":null})")});
  const auto uploads = [&] { return cloud.vendor.requests_to("POST", "/api/support/errors"); };
  std::string log = logged_by([&] { pass(); });
  EXPECT_NE(log.find("taveno: launch check-in failed (expected) — the server has not been told this app is "
                     "running, and AI features may be unavailable. Will try again on the next sync. Your "
                     "TavenoDesk sign-in has expired."),
            std::string::npos)
      << log;
  EXPECT_TRUE(uploads().empty()) << "an expected refusal is no fault";

  log = logged_by([&] { pass(); });
  EXPECT_NE(log.find("taveno: launch check-in failed — "), std::string::npos) << log;
  ASSERT_EQ(uploads().size(), 1u) << "a check-in that fails otherwise is a fault, sent by the same pass";
  // The log line of the failed check-in became a fault and was uploaded before the pass ended, so
  // the upload runs after the check-in.
  EXPECT_NE(uploads()[0].body.find("launch check-in failed"), std::string::npos);

  pass();
  EXPECT_EQ(relay_entry(), "RELAYTOKENx1q7Zt3Kp9");
  pass();
  EXPECT_EQ(cloud.vendor.requests_to("GET", kToken).size(), 3u) << "no check-in after one succeeded";
}

TEST_F(SyncPass, TwoPassesAtOnceCheckInOnce) {
  agents();
  HttpReply slow = HttpReply::json(200, R"({"token":"RELAYTOKENx2q7Zt3Kp9","relay_channel":null})");
  // The half-second delay keeps one check-in open long enough for the two passes to overlap.
  slow.delay = 500ms;
  cloud.vendor.on("GET", kToken, slow);
  std::vector<std::future<testkit::Outcome>> passes;
  for (int i = 0; i < 2; ++i)
    passes.push_back(std::async(std::launch::async, [this] { return call("taveno_sync"); }));
  // Waiting for both answers first makes the count below final.
  for (auto& p : passes) EXPECT_TRUE(p.get().ok);
  EXPECT_EQ(cloud.vendor.requests_to("GET", kToken).size(), 1u);
}

TEST_F(SyncPass, NoSecretReachesTheLogTheAnswerOrTheStore) {
  seed();
  agents();
  engine();
  // The failing patch gives the pass an error to log, so the search below also covers text written
  // on a failure.
  cloud.agents.on("PATCH", std::string("/rest/v1/leads?id=eq.") + kA, HttpReply::json(500, "{}"));
  const testkit::Outcome first = call("taveno_sync");
  const testkit::Outcome second = call("taveno_sync");
  // Stops the test if no relay token was stored; without one the dereference below would be
  // invalid and the search would lack that secret.
  ASSERT_TRUE(relay_entry());
  std::vector<std::string> secrets = cloud.secrets();
  secrets.push_back(*relay_entry());
  const std::string log = debug_log_text();
  // COALESCE is needed because joining with a NULL gives NULL in SQLite, and group_concat skips
  // NULLs, so a lead with one empty column would drop out of the search.
  const std::string rows =
      text(
          "SELECT group_concat(COALESCE(email,'') || COALESCE(notes,'') || COALESCE(remote_id,'') || "
          "COALESCE(taveno_lead_id,''), '|') FROM leads") +
      text("SELECT group_concat(key || value) FROM settings");
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(first.text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(second.text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(rows.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace taveno::cloud::test
