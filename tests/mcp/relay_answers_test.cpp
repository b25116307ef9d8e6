// Relayed requests and their answers: what each request puts into its row, which requests are
// answered once or not at all, concurrent answers, failed writes, and the two mended faults (an
// id that could change the row filter, a token that expired while the call ran).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/relay_desk.hpp"

namespace taveno::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kRelayNow;
using testing::RelayDesk;
using testkit::HttpReply;
using testkit::RecordedRequest;

// A tool that waits until the test lets it go, counting the calls inside it.
std::mutex g_gate_lock;
// The one condition variable serves both directions: waiting_tool announces an arrival on it and
// open_gate the release. That is why the waits take a predicate and the wake-ups use notify_all.
// g_gate_open and g_inside are read and written under g_gate_lock.
std::condition_variable g_gate_cv;
bool g_gate_open = false;
int g_inside = 0;

void open_gate() {
  std::lock_guard<std::mutex> g(g_gate_lock);
  g_gate_open = true;
  g_gate_cv.notify_all();
}

// The count rises before the wait, and the wait gives the lock back, so a second call can enter
// while the first is held. A test that sees g_inside == 2 therefore knows both calls are inside at
// once. The echoed arguments tell the answers apart: {"n":1} gives released {"n":1}.
ToolOutcome waiting_tool(const ToolCall& call) {
  std::unique_lock<std::mutex> lk(g_gate_lock);
  ++g_inside;
  g_gate_cv.notify_all();
  g_gate_cv.wait(lk, [] { return g_gate_open; });
  return ToolOutcome::answer("released " + call.arguments.dump());
}

ToolOutcome throwing_tool(const ToolCall&) {
  throw std::runtime_error("boom");
}

// Answers the value of mcp_relay_last_request as the tool sees it.
ToolOutcome last_request_tool(const ToolCall& call) {
  return ToolOutcome::answer(db::read_setting(call.db, "mcp_relay_last_request").value_or("none"));
}

// The options hold a pointer to this table, so it lives at namespace scope and outlasts each desk
// and its answer tasks.
const ToolTable kTools = {{"wait", waiting_tool}, {"boom", throwing_tool}, {"last", last_request_tool}};

// The gate is shared by the whole process, so each desk shuts it and zeroes the count before its
// supervisor starts; otherwise a gate left open by an earlier test would let waiting_tool straight
// through.
struct AnswerDesk : RelayDesk {
  AnswerDesk() {
    options.tools = &kTools;
    std::lock_guard<std::mutex> g(g_gate_lock);
    g_gate_open = false;
    g_inside = 0;
  }
  // This runs before the base destructor, which waits for the answer tasks to end. If a test
  // leaves early on a failed ASSERT, a tool still held at the gate would keep that wait from
  // finishing.
  ~AnswerDesk() { open_gate(); }

  // The PATCHes that named `id`.
  std::vector<RecordedRequest> patches_for(const std::string& id) {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : relay.patches())
      if (r.target == relay_answer_target(id)) out.push_back(std::move(r));
    return out;
  }
  // The body of the one answer for `id`, once it came.
  json answer(const std::string& id) {
    // EXPECT is used because ASSERT cannot return from a function with a value; without a PATCH
    // the check fails and a null json comes back. A second PATCH that arrives after this look is
    // not noticed here, so tests about repeats also call answers_settled.
    EXPECT_TRUE(wait_until([&] { return !patches_for(id).empty(); })) << id;
    const auto found = patches_for(id);
    EXPECT_EQ(found.size(), 1u) << id;
    return found.empty() ? json() : json::parse(found.front().body);
  }
  void call(const std::string& id, const std::string& tool, const json& arguments = json::object()) {
    relay.broadcast(
        {{"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}});
  }
};

TEST(RelayAnswers, ToolsListIsWrittenIntoTheRequestsRow) {
  AnswerDesk d;
  d.connect();
  d.relay.broadcast({{"id", "r1"}, {"method", "tools/list"}});
  const json body = d.answer("r1");
  const RecordedRequest patch = d.patches_for("r1").at(0);
  EXPECT_EQ(patch.target, "/rest/v1/mcp_relay_requests?id=eq.r1");
  EXPECT_EQ(patch.header("apikey"), d.cloud.anon_key(testkit::Project::Agents));
  EXPECT_EQ(patch.header("Authorization"), "Bearer " + d.join_token());
  EXPECT_EQ(patch.header("Content-Type"), "application/json");
  EXPECT_EQ(patch.header("Prefer"), "return=minimal");
  // The fake clock stands at kRelayNow, so the time can be compared exactly. The members come in
  // alphabetical order, and error is written as null beside a result.
  EXPECT_TRUE(patch.body.starts_with(R"({"answered_at":"2026-09-24T17:00:00Z","error":null,"result":{)"))
      << patch.body;
  EXPECT_EQ(body["result"]["tools"], mcp_tool_catalogue());
  EXPECT_EQ(body["result"]["tools"].size(), 23u);
  // The setting is kept in whole seconds: 1'790'269'200'000 ms becomes 1790269200.
  EXPECT_EQ(d.t.read("mcp_relay_last_request"), std::to_string(kRelayNow / 1000));

  // Recorded before the dispatch: a tool already sees it.
  d.t.setting("mcp_relay_last_request", "5");
  // With the setting put back to 5, the current time in the answer can only come from the r2
  // request itself.
  d.call("r2", "last");
  EXPECT_EQ(d.answer("r2")["result"], tool_result(std::to_string(kRelayNow / 1000), false));
}

TEST(RelayAnswers, OnlyToolsListAndToolsCallAreCarried) {
  AnswerDesk d;
  d.connect();
  d.t.setting("mcp_relay_last_request", "5");
  // The empty method is refused like the others, its message ending in the blank after "carry".
  // Its id is "m-", so the three answers stay apart.
  for (const char* method : {"initialize", "ping", ""}) {
    const std::string id = std::string("m-") + method;
    d.relay.broadcast({{"id", id}, {"method", method}});
    const json body = d.answer(id);
    EXPECT_EQ(body["error"], std::string("-32601: the relay does not carry ") + method);
    EXPECT_TRUE(body["result"].is_null());
  }
  // A refused method leaves the time of the last request alone.
  EXPECT_EQ(d.t.read("mcp_relay_last_request"), "5");

  // The relay stays joined with this switch off and still answers. The refusal is a tool result
  // marked as an error, so the row's own error stays null.
  d.t.setting("mcp_enabled", "0");
  d.call("off-1", "last");
  const json off = d.answer("off-1");
  EXPECT_EQ(off["result"], tool_result(kSwitchedOffText, true));
  EXPECT_TRUE(off["error"].is_null());
}

TEST(RelayAnswers, RequestsWithoutATextIdOrOfAnotherEventAreNotAnswered) {
  AnswerDesk d;
  d.connect();
  d.relay.broadcast({{"id", 5}, {"method", "tools/list"}});
  d.relay.send_event("broadcast", "realtime:mcp:x",
                     {{"event", "notice"}, {"payload", {{"id", "n1"}, {"method", "tools/list"}}}});
  // Requests are taken in the order they came, so the answer to this one shows that the numeric id
  // and the "notice" event were already passed over. The count of one started task then covers all
  // three.
  d.relay.broadcast({{"id", "last-one"}, {"method", "tools/list"}});
  d.answer("last-one");
  EXPECT_EQ(d.answers_settled(), 1u);
  EXPECT_EQ(d.relay.patches().size(), 1u);
}

TEST(RelayAnswers, AnIdFromTheFetchAndABroadcastIsAnsweredOnce) {
  AnswerDesk d;
  // The fetch follows the join, so its reply has to be in place before connect.
  d.relay.set_missed(HttpReply::json(200, R"([{"id":"twice","method":"tools/list"}])"));
  d.connect();
  d.answer("twice");
  d.relay.broadcast({{"id", "twice"}, {"method", "tools/list"}});
  // This request stands behind the repeated one on the channel. Once it is answered the repeat has
  // been dealt with, and two started tasks mean one for "twice" and one for "after".
  d.relay.broadcast({{"id", "after"}, {"method", "tools/list"}});
  d.answer("after");
  EXPECT_EQ(d.answers_settled(), 2u);
  EXPECT_EQ(d.patches_for("twice").size(), 1u);
}

TEST(RelayAnswers, AToolThatThrowsIsAnsweredAsADispatchPanic) {
  AnswerDesk d;
  d.connect();
  d.call("p1", "boom");
  const json body = d.answer("p1");
  // The exception's own text ends the message, and the row still gets an answer instead of staying
  // open.
  EXPECT_EQ(body["error"], "-32603: relay dispatch panicked: boom");
  EXPECT_TRUE(body["result"].is_null());
}

TEST(RelayAnswers, LongCallsRunTogetherWhileTheConnectionGoesOn) {
  AnswerDesk d;
  d.options.timing.heartbeat_period = 100ms;
  d.connect();
  d.call("w1", "wait", {{"n", 1}});
  d.call("w2", "wait", {{"n", 2}});
  {
    // The block lets go of the lock before open_gate takes the same mutex further down; holding it
    // until then would deadlock.
    std::unique_lock<std::mutex> lk(g_gate_lock);
    // If calls ran one after another, the first would wait at the gate and g_inside would stay at
    // 1 until the ten seconds ran out.
    ASSERT_TRUE(g_gate_cv.wait_for(lk, 10s, [] { return g_inside == 2; }))
        << "the calls did not run together";
  }
  // Counting first and then waiting for two more shows heartbeats sent while both tools are held,
  // not ones from before.
  const std::size_t beats = d.relay.messages("heartbeat").size();
  ASSERT_TRUE(d.relay.wait_messages("heartbeat", beats + 2));
  EXPECT_TRUE(d.relay.patches().empty());
  open_gate();
  EXPECT_EQ(d.answer("w1")["result"], tool_result(R"(released {"n":1})", false));
  EXPECT_EQ(d.answer("w2")["result"], tool_result(R"(released {"n":2})", false));
}

TEST(RelayAnswers, AFailedWriteIsLoggedOnceAndNotRetried) {
  AnswerDesk d;
  // Long enough for a write the fake answers at once on a loaded machine, short of the slow one.
  d.options.timing.answer_limit = 1s;
  // The slow reply takes 2 s against an answer limit of 1 s, so that write ends by timeout; other
  // ids get a 500 at once. Both kinds of failure go through the same log line.
  d.relay.set_patch([](const RecordedRequest& req) {
    if (req.target == relay_answer_target("slow")) {
      HttpReply late = HttpReply::text(204, "");
      late.delay = 2s;
      return late;
    }
    return HttpReply::text(500, "oops");
  });
  d.connect();
  d.relay.broadcast({{"id", "r1"}, {"method", "tools/list"}});
  ASSERT_TRUE(d.wait_log("relay: could not write the answer for r1: 500 Internal Server Error: oops"));
  d.relay.broadcast({{"id", "slow"}, {"method", "tools/list"}});
  ASSERT_TRUE(
      d.wait_until([&] { return d.log_count_prefix("relay: could not write the answer for slow: ") == 1; }));
  bool timed_out = false;
  for (const std::string& line : d.log_lines())
    timed_out |= line.starts_with("relay: could not write the answer for slow: ") &&
                 line.find("timed out") != std::string::npos;
  EXPECT_TRUE(timed_out);
  // The slow write reached the fake before its sender gave up on the answer.
  ASSERT_TRUE(d.wait_until([&] { return !d.patches_for("slow").empty(); }));
  // Both tasks have ended at this point, so a retry would already have shown up as a further PATCH
  // in the counts below.
  EXPECT_EQ(d.answers_settled(), 2u);
  EXPECT_EQ(d.patches_for("r1").size(), 1u);
  EXPECT_EQ(d.patches_for("slow").size(), 1u);
}

TEST(RelayAnswers, AnIdCannotChangeWhichRowsTheAnswerWrites) {
  AnswerDesk d;
  d.connect();
  // Put into the address unencoded, the "&" would begin a second query parameter and change which
  // rows the PATCH selects.
  d.relay.broadcast({{"id", "a&answered_at=is.null"}, {"method", "tools/list"}});
  ASSERT_TRUE(d.relay.wait_patches(1));
  EXPECT_EQ(d.answers_settled(), 1u);
  ASSERT_EQ(d.relay.patches().size(), 1u);
  EXPECT_EQ(d.relay.patches().at(0).target, "/rest/v1/mcp_relay_requests?id=eq.a%26answered_at%3Dis.null");
}

TEST(RelayAnswers, AnAnswerWhoseTokenExpiredIsWrittenWithAFreshSignIn) {
  AnswerDesk d;
  d.connect();
  const std::string first = d.join_token();
  d.call("long-1", "wait");
  {
    std::unique_lock<std::mutex> lk(g_gate_lock);
    // The call has to be inside the tool before its token is refused, so that the expiry falls
    // between taking the request and writing the answer.
    ASSERT_TRUE(g_gate_cv.wait_for(lk, 10s, [] { return g_inside == 1; }));
  }
  d.relay.refuse_token(first);  // expired while the call waited
  open_gate();
  // The first PATCH carries the old token and is refused; the second repeats the write with the
  // new one. Both belong to one answer task, as the count of 1 below shows.
  ASSERT_TRUE(d.relay.wait_patches(2));
  const auto patches = d.patches_for("long-1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].header("Authorization"), "Bearer " + first);
  const std::string second = d.cloud.last_access_token(testkit::Project::Agents);
  EXPECT_NE(second, first);
  EXPECT_EQ(patches[1].header("Authorization"), "Bearer " + second);
  EXPECT_EQ(d.answers_settled(), 1u);
  EXPECT_EQ(d.log_count_prefix("relay: could not write the answer"), 0u);

  // When the fresh sign-in fails too, one line names the request.
  d.relay.refuse_token(second);
  // The token in use is refused and the refresh fails as well, so there is nothing to write with
  // again: long-2 ends with one PATCH and one log line.
  d.cloud.agents.on("POST", "/auth/v1/token?grant_type=refresh_token",
                    HttpReply::json(500, R"({"error":"server_error"})"));
  d.relay.broadcast({{"id", "long-2"}, {"method", "tools/list"}});
  ASSERT_TRUE(d.wait_until(
      [&] { return d.log_count_prefix("relay: could not write the answer for long-2: ") == 1; }));
  EXPECT_EQ(d.answers_settled(), 2u);
  EXPECT_EQ(d.log_count_prefix("relay: could not write the answer"), 1u);
  EXPECT_EQ(d.patches_for("long-2").size(), 1u);
}

}  // namespace
}  // namespace taveno::mcp
