// The engine link worker against TavenoEngine on the official MCP SDK and the rotating token
// endpoint, with a real store and a fake clock: the loop's rhythm, the passes' order and size,
// back-off and giving up, how each outcome is settled, logged and shown in the settings, and a
// disconnect during a pass.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_handle.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "engine/link_queue.hpp"
#include "engine/link_status.hpp"
#include "engine/link_worker.hpp"
#include "engine/sdk_engine.hpp"
#include "engine/worker_fixture.hpp"
#include "support/loopback_port.hpp"

namespace taveno::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineDesk;
using testing::kNow;
using testing::record_args;
using testing::SdkEngine;
using testkit::HttpReply;
using Kind = EngineOutcome::Kind;

class EngineWorker : public EngineDesk {
 protected:
  // The engine, taking every access token the token endpoint will hand out in a test.
  SdkEngine& start_engine(bool with_tool = true) {
    sdk_.reset();
    sdk_ = std::make_unique<SdkEngine>(dir.root(), SdkEngine::Options{false, with_tool});
    for (int n = 1; n <= 8; ++n) sdk_->issue("at-" + std::to_string(n));
    return *sdk_;
  }
  // A queued row with the arguments the desk stores for a sent pro forma.
  void queue_sent(const std::string& id, std::int64_t age = 0) { queue(id, age, record_args(id).dump()); }
  void script(const nlohmann::json& line) { sdk_->control({{"script", line}}); }

  std::unique_ptr<SdkEngine> sdk_;
};

struct LoopApp final : core::AppHandle, core::EventSink {
  core::StateRegistry& state() override { return registry; }
  core::EventSink& events() override { return *this; }
  void emit(std::string_view, const nlohmann::json&) override {}
  core::StateRegistry registry;
};

TEST_F(EngineWorker, LoopWaitsTwentySecondsThenWakesAtOnceOrAfterAMinute) {
  SdkEngine& sdk = start_engine();
  world.connect();
  auto app = std::make_shared<LoopApp>();
  app->registry.manage(store);
  queue_sent("a@x");
  engine_link_wake().signal();
  std::thread loop([app] { run_engine_link_queue(*app); });
  ASSERT_TRUE(clock->wait_for_sleep_calls(1));
  clock->advance(19s);
  // Short of the first wait's end the loop cannot have woken, so no pass has run.
  EXPECT_EQ(clock->sleepers_short_of_deadline(), 1);
  EXPECT_EQ(engine_link_loop().passes_ended(), 0u);
  EXPECT_TRUE(sdk.called_ids().empty());
  clock->advance(1s);
  ASSERT_TRUE(engine_link_loop().wait_for_pass_end(1));
  EXPECT_EQ(sdk.called_ids(), (std::vector<std::string>{"a@x"}));
  // The wake given during the first wait ends the next one at once.
  ASSERT_TRUE(engine_link_loop().wait_for_pass_end(2));

  queue_sent("b@x");
  engine_link_wake().signal();
  ASSERT_TRUE(engine_link_loop().wait_for_pass_end(3));
  EXPECT_EQ(sdk.called_ids().size(), 2u);

  // A row queued without a wake waits out the minute: the loop re-reads the test clock a few
  // times and keeps waiting.
  queue_sent("c@x");
  const std::uint64_t looked = engine_link_wake().wake_ups();
  for (int i = 0; i < 10'000 && engine_link_wake().wake_ups() < looked + 5; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(engine_link_wake().wake_ups(), looked + 5) << "the loop is not waiting";
  EXPECT_EQ(engine_link_loop().passes_ended(), 3u);
  EXPECT_EQ(sdk.called_ids().size(), 2u);
  clock->advance(60s);
  ASSERT_TRUE(engine_link_loop().wait_for_pass_end(4));
  EXPECT_EQ(sdk.called_ids().back(), "c@x");

  engine_link_loop().stop = true;
  engine_link_wake().signal();
  loop.join();
}

TEST_F(EngineWorker, TenRowsAPassOldestFirst) {
  SdkEngine& sdk = start_engine();
  world.connect();
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    const std::string id = "m" + std::to_string(100 + i) + "@x";
    queue_sent(id, 1000 - i);
    expected.push_back(id);
  }
  for (std::size_t pass : {10u, 20u, 25u}) {
    run_engine_link_pass(*store);
    EXPECT_EQ(sdk.called_ids().size(), pass);
  }
  EXPECT_EQ(sdk.called_ids(), expected);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM engine_link_queue WHERE state = 'recorded'"),
            std::vector<std::string>{"25"});
}

TEST_F(EngineWorker, BackOffAndGivingUp) {
  const EngineOutcome failed = EngineOutcome::of(Kind::Failed, "boom");
  const std::int64_t delays[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43200, 43200};
  queue("a@x");
  for (int n = 1; n <= 10; ++n) {
    // Each failure at the row's own age of zero, so it never gives up here.
    exec("UPDATE engine_link_queue SET created_at = " + std::to_string(kNow));
    db::lock_db(*store, [&](db::Connection& c) { settle_engine_link(c, "a@x", failed, kNow); });
    EXPECT_EQ(row("a@x"),
              "queued|" + std::to_string(n) + "|" + std::to_string(kNow + delays[n - 1]) + "|boom")
        << n;
  }

  const std::int64_t age = 13 * 86400 + 23 * 3600;
  queue("fifth@x", age);
  queue("first@x", age);
  exec("UPDATE engine_link_queue SET attempts = 4 WHERE message_id = 'fifth@x'");
  db::lock_db(*store, [&](db::Connection& c) {
    settle_engine_link(c, "fifth@x", failed, kNow);
    settle_engine_link(c, "first@x", failed, kNow);
  });
  EXPECT_EQ(
      rows("SELECT state, attempts, done_at, last_error FROM engine_link_queue WHERE message_id = 'fifth@x'"),
      std::vector<std::string>{"gave_up|5|" + std::to_string(kNow) + "|boom"});
  EXPECT_EQ(row("first@x"), "queued|1|" + std::to_string(kNow + 300) + "|boom");
}

TEST_F(EngineWorker, RowsNeverCalledForFourteenDaysGiveUp) {
  queue("old@x", 14 * 86400);
  queue("young@x", 14 * 86400 - 1);
  run_engine_link_pass(*store);  // not connected: nothing is called
  EXPECT_EQ(row("old@x"), "gave_up|0|" + std::to_string(kNow - 14 * 86400) + "|not tried within 14 days");
  EXPECT_EQ(row("young@x").substr(0, 9), "queued|0|");
  EXPECT_EQ(engine_lines(), std::vector<std::string>{
                                "engine: stopped asking TavenoEngine about 1 sent email(s) after 14 days"});
  EXPECT_TRUE(world.engine.called_ids().empty());
}

TEST_F(EngineWorker, SignInAnswerEndsThePass) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x", 20);
  queue_sent("b@x", 10);
  // The token runs out at the engine just as the first row is asked about.
  script({{"id", "a@x"}, {"expire", true}});
  run_engine_link_pass(*store);
  EXPECT_EQ(sdk.called_ids(), std::vector<std::string>{"a@x"});
  const std::string charged = "queued|1|" + std::to_string(kNow + 300) + "|sign-in: 401 ";
  EXPECT_TRUE(row("a@x").starts_with(charged)) << row("a@x");
  EXPECT_EQ(row("b@x"), row("a@x"));
  EXPECT_EQ(setting("engine_problem"),
            "TavenoEngine asked TavenoDesk to sign in again. Press Connect TavenoEngine.");
  // The cache was emptied: the next pass asks for a token again, and the engine sees it.
  const int before = world.tokens.requests.load();
  clock->advance(301s);
  script({{"id", "a@x"}, {"match", {"PI-12-2024"}}});
  run_engine_link_pass(*store);
  EXPECT_EQ(world.tokens.requests.load(), before + 1);
  const auto calls = sdk.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["bearer"], "at-2");
  EXPECT_EQ(row("b@x").substr(0, 9), "recorded|");
}

TEST_F(EngineWorker, TokenRunOutByTheClockIsRefreshedOnce) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x");
  run_engine_link_pass(*store);
  clock->advance(3600s);
  queue_sent("b@x");
  exec("UPDATE engine_link_queue SET created_at = " + std::to_string(kNow + 3600) +
       ", next_try_at = " + std::to_string(kNow + 3600) + " WHERE message_id = 'b@x'");
  run_engine_link_pass(*store);
  EXPECT_EQ(world.tokens.requests.load(), 2);
  const auto calls = sdk.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["bearer"], "at-1");
  EXPECT_EQ(calls[1]["bearer"], "at-2");
}

TEST_F(EngineWorker, NoTokenChargesEveryDueRow) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x", 20);
  queue_sent("b@x", 10);
  world.tokens.scripted = HttpReply::text(400, R"({"error":"invalid_grant"})");
  run_engine_link_pass(*store);
  const std::string refused =
      R"(sign-in: TavenoEngine refused the sign-in (400 Bad Request): {"error":"invalid_grant"})";
  EXPECT_EQ(row("a@x"), "queued|1|" + std::to_string(kNow + 300) + "|" + refused);
  EXPECT_EQ(row("b@x"), "queued|1|" + std::to_string(kNow + 300) + "|" + refused);
  EXPECT_EQ(
      engine_lines(),
      std::vector<std::string>{"engine: 2 sent email(s) wait, no TavenoEngine token (expected): " + refused});
  EXPECT_EQ(setting("engine_problem"),
            "TavenoEngine asked TavenoDesk to sign in again. Press Connect TavenoEngine.");

  exec("DELETE FROM settings");
  clock->advance(300s);
  net::set_http_test_route("auth.test", testkit::free_loopback_port());
  run_engine_link_pass(*store);
  EXPECT_TRUE(row("a@x").find("|2|") != std::string::npos);
  EXPECT_TRUE(row("a@x").find("|network error: ") != std::string::npos) << row("a@x");
  EXPECT_FALSE(setting("engine_problem"));
  EXPECT_TRUE(sdk.called_ids().empty());
}

TEST_F(EngineWorker, AFailedCallDoesNotStopTheNext) {
  SdkEngine& sdk = start_engine();
  world.connect();
  exec("INSERT INTO settings (key, value) VALUES ('engine_problem', 'old')");
  queue_sent("a@x", 20);
  queue_sent("b@x", 10);
  script({{"id", "a@x"}, {"drop", true}});
  script({{"id", "b@x"}, {"match", {"PI-12-2024"}}});
  run_engine_link_pass(*store);
  const auto lines = engine_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("engine: a@x waits, will ask TavenoEngine again (expected): network error: "));
  EXPECT_EQ(lines[1], "engine: b@x recorded in TavenoEngine: PI-12-2024");
  EXPECT_FALSE(setting("engine_problem"));
  EXPECT_EQ(setting("engine_tool"), "yes");
  EXPECT_EQ(rows("SELECT state, attempts, result, last_error IS NULL FROM engine_link_queue WHERE message_id "
                 "= 'b@x'"),
            std::vector<std::string>{R"(recorded|1|{"matched":[{"kind":"proforma","ref":"PI-12-2024"}]}|1)"});
  EXPECT_EQ(sdk.called_ids(), (std::vector<std::string>{"a@x", "b@x"}));
}

// An engine that lets one call run out its limit ends the pass there: that row is charged its
// attempt, the rows after it keep their turn untouched instead of costing a whole limit each.
TEST_F(EngineWorker, AStalledCallEndsThePassAndTheRestWait) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x", 30);
  queue_sent("b@x", 20);
  queue_sent("c@x", 10);
  script({{"id", "a@x"}, {"delay", 60000}, {"match", {"R"}}});
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.02);  // 30 s: 0.6 s
  run_engine_link_pass(*store);
  EXPECT_EQ(sdk.called_ids(), (std::vector<std::string>{"a@x"}));
  EXPECT_TRUE(row("a@x").starts_with("queued|1|")) << row("a@x");
  EXPECT_NE(row("a@x").find("operation timed out"), std::string::npos) << row("a@x");
  for (const char* id : {"b@x", "c@x"})
    EXPECT_EQ(row(id), "queued|0|" + std::to_string(kNow - (id[0] == 'b' ? 20 : 10)) + "|NULL");
  const auto lines = engine_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("engine: a@x waits, will ask TavenoEngine again (expected): "))
      << lines[0];
  EXPECT_EQ(
      lines[1],
      "engine: TavenoEngine did not answer in time; 2 more sent email(s) wait for the next pass (expected)");
}

TEST_F(EngineWorker, RefusedAndMissingToolStandForTheRestOfThePass) {
  start_engine();
  world.connect();
  queue_sent("a@x", 30);
  queue_sent("b@x", 20);
  queue_sent("c@x", 10);
  script({{"id", "b@x"}, {"error", "Write drafts is switched off"}});
  run_engine_link_pass(*store);
  EXPECT_EQ(sdk_->called_ids(), (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(row("c@x"), "queued|1|" + std::to_string(kNow + 300) + "|refused: Write drafts is switched off");
  EXPECT_EQ(setting("engine_problem"),
            "TavenoEngine refused: switch on AI access and Write drafts in TavenoEngine Settings.");

  // The engine comes back without the tool: the first row asked about finds none, and the rest
  // of the pass takes that answer without asking.
  clock->advance(300s);
  SdkEngine& without_tool = start_engine(false);
  run_engine_link_pass(*store);
  EXPECT_EQ(without_tool.called_ids(), std::vector<std::string>{"b@x"});
  EXPECT_EQ(row("c@x"), "queued|2|" + std::to_string(kNow + 300 + 600) +
                            "|TavenoEngine has no record_email_sent tool yet");
  EXPECT_EQ(setting("engine_tool"), "no");
  EXPECT_FALSE(setting("engine_problem"));
}

TEST_F(EngineWorker, AnswersWithoutRefsAndArgumentsThatDoNotRead) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x", 30);
  queue("bad@x", 20, "not json");
  queue_sent("c@x", 10);
  script({{"id", "a@x"}, {"matched", {{{"id", 1}}, {{"ref", 7}}}}});
  run_engine_link_pass(*store);
  EXPECT_EQ(sdk.called_ids(), (std::vector<std::string>{"a@x", "c@x"}));
  EXPECT_EQ(engine_lines()[0], "engine: a@x recorded in TavenoEngine: ");
  EXPECT_EQ(row("bad@x"), "queued|0|" + std::to_string(kNow - 20) + "|NULL");
}

TEST_F(EngineWorker, NoGrantOrPoisonedStoreLeavesRowsAlone) {
  SdkEngine& sdk = start_engine();
  queue_sent("a@x");
  run_engine_link_pass(*store);
  EXPECT_EQ(row("a@x"), "queued|0|" + std::to_string(kNow) + "|NULL");
  world.connect();
  try {
    db::lock_db(*store, [](db::Connection&) -> int { throw std::runtime_error("a fault inside"); });
  } catch (const std::runtime_error&) {
  }
  run_engine_link_pass(*store);
  EXPECT_TRUE(sdk.called_ids().empty());
  EXPECT_TRUE(engine_lines().empty());
}

TEST_F(EngineWorker, StoreLockIsFreeWhileACallWaits) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x");
  script({{"id", "a@x"}, {"delay", 2000}, {"match", {"R"}}});
  auto pass = std::async(std::launch::async, [this] { run_engine_link_pass(*store); });
  ASSERT_TRUE(sdk.wait_for_calls(1));
  // The lock is had while the engine is still thinking: the row is not settled yet.
  EXPECT_EQ(row("a@x"), "queued|0|" + std::to_string(kNow) + "|NULL");
  EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);
  pass.get();
  EXPECT_EQ(row("a@x").substr(0, 9), "recorded|");
}

TEST_F(EngineWorker, DisconnectDuringAPassEndsIt) {
  SdkEngine& sdk = start_engine();
  world.connect();
  queue_sent("a@x", 20);
  queue_sent("b@x", 10);
  script({{"id", "a@x"}, {"delay", 800}, {"match", {"R"}}});
  auto pass = std::async(std::launch::async, [this] { run_engine_link_pass(*store); });
  ASSERT_TRUE(sdk.wait_for_calls(1));
  const EngineStatus status = engine_disconnect(*store);
  EXPECT_FALSE(status.connected);
  pass.get();
  EXPECT_EQ(sdk.called_ids(), std::vector<std::string>{"a@x"});
  EXPECT_EQ(row("b@x"), "queued|0|" + std::to_string(kNow - 10) + "|NULL");
  EXPECT_FALSE(setting("engine_tool"));
}

}  // namespace
}  // namespace taveno::engine
