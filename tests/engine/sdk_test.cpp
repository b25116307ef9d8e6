// The engine MCP client and the link worker against TavenoEngine on the official MCP SDK, in both
// of its answer forms (event streams by default, JSON bodies when asked): the handshake the SDK
// accepts, every tool outcome, the bearer refusals, dropped and slow answers, and one pass.
#include <gtest/gtest.h>

#include "engine/link_worker.hpp"
#include "engine/mcp_client.hpp"
#include "engine/sdk_engine.hpp"
#include "engine/worker_fixture.hpp"

namespace taveno::engine {
namespace {

using testing::EngineDesk;
using testing::kMcpEndpoint;
using testing::record_args;
using testing::SdkEngine;
using Kind = EngineOutcome::Kind;

// Runs each test twice against a real node server, once per answer form, with GetParam choosing
// between them. A test starts an SdkEngine, issues bearer tokens and scripts outcomes by message
// id over its control lines, and only then lets the client or the link worker talk to it. The
// checks cover the outcome the client returns and, in some tests, the calls the server reported
// back.
class EngineSdk : public EngineDesk, public ::testing::WithParamInterface<bool> {
 protected:
  SdkEngine::Options options(bool with_tool = true) { return {GetParam(), with_tool}; }
  // Opens a session of its own for each call. A handshake that does not end in Ready is returned
  // as the outcome, so a bearer turned down at that stage reaches the test the same way as a tool
  // error.
  EngineOutcome call(SdkEngine& sdk, const std::string& token, const std::string& id) {
    EngineSession session = new_engine_session(kMcpEndpoint, token);
    const EngineOutcome ready = engine_mcp_session(session);
    if (ready.kind != Kind::Ready) return ready;
    (void)sdk;
    return call_record_email_sent(session, record_args(id));
  }
};

TEST_P(EngineSdk, OutcomesOfTheTool) {
  SdkEngine sdk(dir.root(), options());
  sdk.issue("tok");
  // control() returns only after the server's acknowledgement, so the script is in force before
  // the call that needs it.
  sdk.control({{"script", {{"id", "m1"}, {"match", {"PI-12-2024"}}}}});
  sdk.control({{"script", {{"id", "m2"}, {"none", true}}}});
  sdk.control({{"script", {{"id", "m3"}, {"error", "AI access is switched off"}}}});
  sdk.control({{"script", {{"id", "m4"}, {"error", "database busy"}}}});

  const EngineOutcome matched = call(sdk, "tok", "m1");
  EXPECT_EQ(matched.kind, Kind::Matched);
  EXPECT_EQ(matched.content["matched"][0]["ref"], "PI-12-2024");
  EXPECT_EQ(call(sdk, "tok", "m2").kind, Kind::Unmatched);
  const EngineOutcome refused = call(sdk, "tok", "m3");
  EXPECT_EQ(refused.kind, Kind::Refused);
  EXPECT_EQ(refused.text, "AI access is switched off");
  const EngineOutcome failed = call(sdk, "tok", "m4");
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.text, "database busy");

  // The SDK took the handshake's session id and version on every later request.
  const auto calls = sdk.calls();
  // Only tools/call requests are reported, so the four handshakes do not add to the count.
  ASSERT_EQ(calls.size(), 4u);
  for (const nlohmann::json& c : calls) {
    EXPECT_TRUE(c["session"].is_string()) << c.dump();
    EXPECT_EQ(c["version"], "2025-06-18");
    EXPECT_EQ(c["bearer"], "tok");
  }
  EXPECT_EQ(calls[0]["arguments"], record_args("m1"));
}

TEST_P(EngineSdk, MissingToolAndBearerRefusals) {
  SdkEngine sdk(dir.root(), options(false));
  sdk.issue("tok");
  sdk.issue("old");
  sdk.control({{"expire", "old"}});
  sdk.issue("ro");
  sdk.control({{"refuse", "ro"}});
  // "tok" is accepted, so this outcome comes from the missing tool and not from the bearer.
  EXPECT_EQ(call(sdk, "tok", "m1").kind, Kind::NoTool);
  const EngineOutcome expired = call(sdk, "old", "m1");
  EXPECT_EQ(expired.kind, Kind::SignIn);
  EXPECT_TRUE(expired.text.starts_with("401 ")) << expired.text;
  // A token that was never issued gets the same outcome as an expired one.
  EXPECT_EQ(call(sdk, "unknown", "m1").kind, Kind::SignIn);
  const EngineOutcome refused = call(sdk, "ro", "m1");
  EXPECT_EQ(refused.kind, Kind::Refused);
  EXPECT_TRUE(refused.text.starts_with("403 ")) << refused.text;
}

TEST_P(EngineSdk, DroppedAndSlowAnswers) {
  SdkEngine sdk(dir.root(), options());
  sdk.issue("tok");
  sdk.control({{"script", {{"id", "drop"}, {"drop", true}}}});
  sdk.control({{"script", {{"id", "slow"}, {"delay", 3000}}}});
  const EngineOutcome dropped = call(sdk, "tok", "drop");
  EXPECT_EQ(dropped.kind, Kind::Failed);
  EXPECT_TRUE(dropped.text.starts_with("network error: ")) << dropped.text;
  EngineSession session = new_engine_session(kMcpEndpoint, "tok");
  ASSERT_EQ(engine_mcp_session(session).kind, Kind::Ready);
  // Set after the handshake, so only the tool call runs under the short limit; 0.6 s runs out well
  // before the scripted delay of 3000 ms.
  net::set_deadline_scale(0.02);  // 30 s: 0.6 s
  const EngineOutcome slow = call_record_email_sent(session, record_args("slow"));
  EXPECT_EQ(slow.kind, Kind::Failed);
  EXPECT_NE(slow.text.find("operation timed out"), std::string::npos) << slow.text;
}

TEST_P(EngineSdk, APassRecordsAndLogs) {
  SdkEngine sdk(dir.root(), options());
  world.connect();
  // Both tokens are issued, so the server accepts whichever of the two the pass presents.
  for (const char* token : {"at-1", "at-2"}) sdk.issue(token);
  sdk.control({{"script", {{"id", "m1"}, {"match", {"PI-12-2024"}}}}});
  sdk.control({{"script", {{"id", "m2"}, {"none", true}}}});
  // The larger number gives the earlier created_at: m1 with 20 comes before m2 with 10 in the
  // calls, the rows and the log lines.
  queue("m1", 20, record_args("m1").dump());
  queue("m2", 10, record_args("m2").dump());
  run_engine_link_pass(*store);
  EXPECT_EQ(sdk.called_ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(rows("SELECT state FROM engine_link_queue ORDER BY created_at"),
            (std::vector<std::string>{"recorded", "unmatched"}));
  EXPECT_EQ(engine_lines(),
            (std::vector<std::string>{"engine: m1 recorded in TavenoEngine: PI-12-2024",
                                      "engine: m2 answered, nothing in TavenoEngine matched"}));
  EXPECT_EQ(setting("engine_tool"), "yes");
}

INSTANTIATE_TEST_SUITE_P(AnswerForms, EngineSdk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // gtest puts this into the test's name, where only letters, digits and
                           // underscores belong; true is the JSON form, as in options().
                           return info.param ? "Json" : "EventStream";
                         });

}  // namespace
}  // namespace taveno::engine
