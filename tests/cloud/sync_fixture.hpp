#pragma once
// The cloud sync pass's tests: the cloud fixture with the sync tables of the fake cloud, a fake
// clock at 2023-11-14T22:13:20Z, an open store, and helpers that seed leads with SQL the way the
// leads code writes them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/sync_pass.hpp"
#include "cloud/sync_phases.hpp"
#include "cloud_fixture.hpp"
#include "core/debug_log.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_sync_cloud.hpp"

namespace taveno::cloud::test {

using testkit::debug_log_text;

inline constexpr std::int64_t kNow = 1'700'000'000;

class SyncTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    open_store();
    core::take_faults();
  }

  db::Conn agents() { return signed_in(Project::Agents); }
  // The "engine" sign-in of organisation "org-9".
  db::Conn engine() {
    cloud.add_account(Project::Engine, "eve@engine.test", "unused-password-Hq2", "user-2", "org-9");
    db::Conn conn{"engine",
                  cloud.url(Project::Engine),
                  cloud.anon_key(Project::Engine),
                  cloud.issue_refresh_token(Project::Engine, "eve@engine.test"),
                  "user-2",
                  "org-9",
                  "eve@engine.test",
                  std::nullopt};
    store_taveno_conn(conn);
    return conn;
  }

  // An imported lead; answers its id.
  std::int64_t lead(const std::string& email, const std::string& taveno_id, const std::string& status = "new",
                    const std::string& pushed = "") {
    return insert("INSERT INTO leads (email, status, source, taveno_lead_id, taveno_pushed_stage) VALUES ('" +
                  email + "', '" + status + "', 'tavenoagents', '" + taveno_id + "', " +
                  (pushed.empty() ? std::string("NULL") : "'" + pushed + "'") + ")");
  }
  // A sequence of the lead with `sent` touches sent at `sent_at`; answers its id.
  std::int64_t sequence(std::int64_t lead_id, int sent, const std::string& status = "active",
                        std::int64_t sent_at = kNow - 3600) {
    const std::int64_t id = insert("INSERT INTO sequences (lead_id, pathway, status) VALUES (" +
                                   std::to_string(lead_id) + ", 'general', '" + status + "')");
    for (int i = 0; i < sent; ++i) {
      exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at) "
          "VALUES (" +
          std::to_string(id) + ", " + std::to_string(i + 1) + ", 0, 's', 'b', 'sent', " +
          std::to_string(sent_at) + ")");
    }
    return id;
  }
  std::int64_t insert(const std::string& sql) {
    return db::lock_db(*desk, [&](db::Connection& c) {
      c.exec(sql);
      return c.last_insert_rowid();
    });
  }
  std::string text(const std::string& sql) {
    return db::lock_db(*desk, [&](db::Connection& c) {
      db::Statement s = c.prepare(sql);
      if (!s.step()) return std::string("<no row>");
      return s.column_optional_text(0).value_or("<null>");
    });
  }
  std::int64_t number(const std::string& sql) {
    return db::lock_db(*desk, [&](db::Connection& c) {
      db::Statement s = c.prepare(sql);
      return s.step() ? s.column_int(0) : -1;
    });
  }
  // Poisons the store lock as a task that died inside it would.
  void poison_store() {
    try {
      db::lock_db(*desk, [](db::Connection&) { throw std::runtime_error("a task died here"); });
    } catch (const std::runtime_error&) {
    }
  }

  // One pass through the command; its counts, failing the test on an error.
  nlohmann::ordered_json pass() {
    const testkit::Outcome out = call("taveno_sync");
    EXPECT_TRUE(out.ok) << out.text;
    return nlohmann::ordered_json::parse(out.text, nullptr, false);
  }
  // One pass that reads many megabytes: its counts, its reply awaited for up to `limit` instead of
  // the harness's 20 s, which such a pass can take on a loaded machine.
  nlohmann::ordered_json large_pass(std::chrono::seconds limit) {
    auto box = std::make_shared<testkit::ReplyBox>();
    app::dispatch_command(app::command_table(), core::command_pool(),
                          app::CommandCall{"taveno_sync", "{}", testkit::channel_into(box, "taveno_sync"), app});
    EXPECT_TRUE(box->wait(limit));
    std::lock_guard<std::mutex> g(box->m);
    EXPECT_TRUE(box->ok) << box->text;
    return nlohmann::ordered_json::parse(box->text, nullptr, false);
  }
  // One pass that must fail; its error text.
  std::string failing_pass() {
    const testkit::Outcome out = call("taveno_sync");
    EXPECT_FALSE(out.ok) << out.text;
    const nlohmann::json text = nlohmann::json::parse(out.text, nullptr, false);
    return text.is_string() ? text.get<std::string>() : out.text;
  }
  // The log lines a pass wrote.
  std::string logged_by(const std::function<void()>& run) {
    const std::size_t before = debug_log_text().size();
    run();
    return debug_log_text().substr(before);
  }

  std::vector<testkit::RecordedRequest> agents_requests(const std::string& method,
                                                        const std::string& path) const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : cloud.agents.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }

  testkit::FakeClock clock{kNow * 1000};
  testkit::ScopedClock scoped{clock};
  testkit::FakeSyncCloud sync{cloud};
};

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace taveno::cloud::test
