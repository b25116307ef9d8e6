#pragma once
// The engine link worker as the tests meet it: a real store in a fresh data folder, the fakes
// of engine_fakes.hpp, a fake clock, and helpers for queue rows, settings and log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "engine/engine_fakes.hpp"
#include "net/tls_stream.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::engine::testing {

inline constexpr std::int64_t kNow = 1'765'000'000;

class EngineDesk : public ::testing::Test {
 protected:
  EngineDesk() {
    std::filesystem::create_directories(dir.data_dir());
    db::Connection conn = db::open_store(dir.data_dir());
    db::init_schema(conn);
    store = std::make_shared<db::Db>(std::move(conn));
    clock->set_wall_seconds(kNow);
  }
  ~EngineDesk() override { net::set_deadline_scale(1.0); }

  // A queued row for `id`, queued `age` seconds ago and due now.
  void queue(const std::string& id, std::int64_t age = 0, std::string args = {}) {
    if (args.empty()) args = nlohmann::json{{"message_id", id}, {"subject", "s"}}.dump();
    exec("INSERT INTO engine_link_queue (message_id, account_id, args, created_at, next_try_at) VALUES ('" +
         id + "', 1, '" + args + "', " + std::to_string(kNow - age) + ", " + std::to_string(kNow - age) +
         ")");
  }
  void exec(const std::string& sql) {
    db::lock_db(*store, [&](db::Connection& c) { c.exec(sql); });
  }
  std::vector<std::string> rows(const std::string& sql) {
    return db::lock_db(*store, [&](db::Connection& c) { return db::testing::query_rows(c, sql); });
  }
  // state|attempts|next_try_at|last_error of the row.
  std::string row(const std::string& id) {
    auto r = rows(
        "SELECT state, attempts, next_try_at, COALESCE(last_error,'NULL') FROM engine_link_queue WHERE "
        "message_id = '" +
        id + "'");
    return r.empty() ? "" : r[0];
  }
  std::optional<std::string> setting(const std::string& key) {
    auto r = rows("SELECT value FROM settings WHERE key = '" + key + "'");
    if (r.empty()) return std::nullopt;
    return r[0];
  }
  std::vector<std::string> engine_lines() {
    std::vector<std::string> out;
    for (const std::string& line : db::testing::debug_log_messages())
      if (line.starts_with("engine: ")) out.push_back(line);
    return out;
  }

  testkit::TempDataDir dir;
  testkit::InstalledFakeClock clock;
  EngineWorld world;
  std::shared_ptr<db::Db> store;
};

}  // namespace taveno::engine::testing
