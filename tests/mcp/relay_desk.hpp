#pragma once
// One desk running the relay supervisor against the fake relay backend: a store, an in-memory
// credential store with (optionally) an "agents" sign-in, the fake cloud and its relay side, and
// a fake clock that drives the supervisor's sleeps. At the end it stops the supervisor, waits for
// every answer task it started and checks that no token or key of the fake reached the debug log
// or the settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "cloud/sign_in_records.hpp"
#include "mcp/mcp_desk.hpp"
#include "mcp/relay/relay.hpp"
#include "mcp/relay_state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_relay.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::mcp::testing {

using namespace std::chrono_literals;

// 2026-09-24T17:00:00Z.
inline constexpr std::int64_t kRelayNow = 1'790'269'200'000;

// Timers short enough for a test; the periods a case does not look at are an hour.
inline RelayOptions fast_relay_options() {
  RelayOptions o;
  o.timing.heartbeat_period = 1h;
  o.timing.token_refresh_period = 1h;
  o.timing.presence_period = 1h;
  o.timing.switch_check_period = 100ms;
  o.timing.heartbeat_check_period = 50ms;
  o.timing.open_limit = 3s;
  o.timing.presence_limit = 3s;
  o.timing.missed_fetch_limit = 3s;
  o.timing.answer_limit = 3s;
  o.answer_tasks = std::make_shared<RelayAnswerTasks>();
  return o;
}

struct RelayDesk {
  testkit::InstalledFakeClock clock{kRelayNow};
  McpDesk t;
  std::shared_ptr<testkit::MemoryCredentialStore> creds = std::make_shared<testkit::MemoryCredentialStore>();
  testkit::FakeCloud cloud;
  testkit::FakeRelay relay{cloud};
  RelayOptions options = fast_relay_options();
  std::unique_ptr<RelaySupervisor> supervisor;
  std::thread runner;
  std::atomic<bool> done{false};

  RelayDesk() {
    forget_relay_run_for_tests();
    accounts::install_credential_store(creds);
    cloud.install();
  }

  // The answer tasks run on the process's command pool with this desk's store, sign-in and fake
  // cloud: every one has ended before any of them goes.
  ~RelayDesk() {
    stop();
    EXPECT_TRUE(options.answer_tasks->wait_for_pass_end(options.answer_tasks->started))
        << "an answer task was still running when the desk was torn down";
    check_no_secrets();
    accounts::install_credential_store(nullptr);
  }

  // A stored "agents" sign-in whose refresh token the fake accepts; the project's address as
  // given (the page may pass it with blanks and a trailing "/").
  void sign_in(const std::string& url = "") {
    cloud.add_account(testkit::Project::Agents, "ann@agents.test", "pw-Hq2x-secret", "user-1", "org-9");
    db::Conn conn{"agents",
                  url.empty() ? cloud.url(testkit::Project::Agents) : url,
                  cloud.anon_key(testkit::Project::Agents),
                  cloud.issue_refresh_token(testkit::Project::Agents, "ann@agents.test"),
                  "user-1",
                  "",
                  "ann@agents.test",
                  std::nullopt};
    cloud::store_taveno_conn(conn);
  }

  void enable(const std::optional<std::string>& channel = "mcp:x") {
    t.setting("mcp_relay_enabled", "1");
    if (channel) t.setting("mcp_relay_channel", *channel);
  }

  void start() {
    supervisor = std::make_unique<RelaySupervisor>(t.desk.app, options);
    runner = std::thread([this] {
      supervisor->run();
      done = true;
    });
  }

  // Ends the passes: the running connection at once, a sleep once the clock passes it.
  void stop() {
    if (!supervisor) return;
    supervisor->stop();
    while (!done) {
      clock->advance(60s);
      std::this_thread::sleep_for(2ms);
    }
    runner.join();
    supervisor.reset();
  }

  // The sign-in, the switch and the channel, then the supervisor, until the channel is joined.
  void connect(const std::string& channel = "mcp:x") {
    sign_in();
    enable(channel);
    start();
    ASSERT_TRUE(wait_state("connected")) << state();
  }

  std::string state() { return t.read("mcp_relay_state").value_or("<none>"); }

  // Waits until every answer task started so far has ended, so all their writes reached the fake
  // and all their log lines are written; answers how many were started. Requests are taken in the
  // order they came, so once a later one is seen taken, none before it is still to start.
  std::uint64_t answers_settled() {
    const std::uint64_t started = options.answer_tasks->started;
    EXPECT_TRUE(options.answer_tasks->wait_for_pass_end(started)) << "an answer task never ended";
    return started;
  }

  bool wait_until(const std::function<bool()>& done_now, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done_now()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool wait_state(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return state() == text; }, timeout);
  }
  bool wait_state_prefix(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return state().rfind(prefix, 0) == 0; }, timeout);
  }

  // The debug log's messages, without their time stamps.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(testkit::debug_log_text());
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t blank = line.find(' ');
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }
  std::size_t log_count(const std::string& line) {
    std::size_t n = 0;
    for (const std::string& l : log_lines()) n += l == line ? 1 : 0;
    return n;
  }
  std::size_t log_count_prefix(const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& l : log_lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool wait_log(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return log_count(line) > 0; }, timeout);
  }

  // The access token the join carried.
  std::string join_token() {
    for (const nlohmann::json& m : relay.messages("phx_join")) return m["payload"]["access_token"];
    return "";
  }

  void check_no_secrets() {
    std::vector<std::string> secrets = cloud.secrets();
    secrets.push_back(cloud.anon_key(testkit::Project::Agents));
    const std::string log = testkit::debug_log_text();
    std::string settings;
    for (const std::string& row : t.desk.rows()) settings += row + "\n";
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the debug log holds a secret of the fake";
      EXPECT_EQ(settings.find(secret), std::string::npos) << "the settings hold a secret of the fake";
    }
  }
};

}  // namespace taveno::mcp::testing
