// A link pass killed part-way: three queued mails (one the engine matches, one it does not, one it
// first refuses with a tool error and matches 300 s later) against TavenoEngine on the official
// SDK. For every store write and network step of the pass, the pass is killed just before it and
// a fresh desk runs passes until nothing is due: the store stays sound, every row ends as in an
// uninterrupted run, and the engine is asked again only for the one row whose answer the kill
// kept from being written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/step_probe.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "engine/engine_fakes.hpp"
#include "engine/link_worker.hpp"
#include "engine/sdk_engine.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::engine {
namespace {

using testkit::CrashHarness;
using testkit::CrashRun;

constexpr std::int64_t kNow = 1'765'000'000;
const char* const kRows[] = {"a", "b", "c"};

class EngineCrash : public ::testing::Test {
 protected:
  EngineCrash() {
    clock->set_wall_seconds(kNow);
    world.tokens.rotate = false;  // a killed child's renewed grant would be lost with it
    world.tokens.fixed_access = "at-crash";
    world.connect();
    sdk.issue("at-crash");
    std::filesystem::create_directories(dir.data_dir());
  }

  std::filesystem::path store_file() const { return dir.data_dir() / db::kStoreFileName; }

  // A fresh store with the three rows under ids of their own, and the engine's answers for them.
  void prepare(const std::string& prefix) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store_file().string() + suffix);
    db::Connection conn = db::open_store(dir.data_dir());
    db::init_schema(conn);
    for (int i = 0; i < 3; ++i) {
      const std::string id = prefix + kRows[i];
      const nlohmann::json args = {{"attachments", {"PI-12-2024.pdf"}},
                                   {"message_id", id},
                                   {"sent_at", "2026-12-14T18:02:11Z"},
                                   {"subject", "s"},
                                   {"to", {"b@shop.test"}}};
      db::Statement insert = conn.prepare(
          "INSERT INTO engine_link_queue (message_id, account_id, args, created_at, next_try_at) VALUES (?1, "
          "1, ?2, ?3, ?3)");
      insert.bind_all(id, args.dump(), kNow - 30 + i);
      insert.run();
    }
    sdk.control({{"script", {{"id", prefix + "a"}, {"match", {"PI-12-2024"}}}}});
    sdk.control({{"script", {{"id", prefix + "b"}, {"none", true}}}});
    sdk.control(
        {{"script",
          {{"id", prefix + "c"}, {"error", "database busy"}, {"times", 1}, {"match", {"INV-123456"}}}}});
  }

  CrashHarness::Scenario one_pass() const {
    return [this] {
      db::Db store(db::open_store(dir.data_dir()));
      run_engine_link_pass(store);
    };
  }
  // A fresh desk: passes, 301 s apart, until nothing is queued.
  CrashHarness::Scenario until_done() const {
    return [this] {
      db::Db store(db::open_store(dir.data_dir()));
      for (int i = 0; i < 10; ++i) {
        const std::int64_t queued = db::lock_db(store, [](db::Connection& c) {
          return db::testing::query_int(c, "SELECT COUNT(*) FROM engine_link_queue WHERE state = 'queued'");
        });
        if (queued == 0) return;
        run_engine_link_pass(store);
        static_cast<testkit::FakeClock&>(core::clock()).set_wall_seconds(core::clock().now_seconds() + 301);
      }
    };
  }

  // Each row (by its letter): state and result; and the settings.
  std::string outcome(const std::string& prefix) {
    db::Connection conn = db::open_store(dir.data_dir());
    std::string out;
    for (const std::string& row : db::testing::query_rows(
             conn,
             "SELECT message_id, state, COALESCE(result,'') FROM engine_link_queue ORDER BY created_at"))
      out += row.substr(prefix.size()) + "\n";
    for (const std::string& row : db::testing::query_rows(
             conn, "SELECT key, value FROM settings WHERE key LIKE 'engine_%' ORDER BY key"))
      out += row + "\n";
    return out;
  }

  std::map<std::string, int> calls_of(const std::string& prefix, std::size_t from = 0) {
    std::map<std::string, int> out;
    const std::vector<std::string> ids = sdk.called_ids();
    for (std::size_t i = from; i < ids.size(); ++i)
      if (ids[i].starts_with(prefix)) ++out[ids[i].substr(prefix.size())];
    return out;
  }

  testkit::TempDataDir dir;
  testkit::InstalledFakeClock clock;
  testing::EngineWorld world;
  testing::SdkEngine sdk{dir.root(), {}};
};

TEST_F(EngineCrash, KilledAtEveryStepNothingIsLostOrAskedTwiceInAPass) {
  prepare("clean-");
  const CrashRun clean_pass = CrashHarness::run(one_pass());
  ASSERT_TRUE(clean_pass.finished) << clean_pass.error;
  ASSERT_TRUE(CrashHarness::run(until_done()).finished);
  const std::string expected = outcome("clean-");
  EXPECT_NE(expected.find("a|recorded|"), std::string::npos) << expected;
  const std::map<std::string, int> expected_calls = calls_of("clean-");
  EXPECT_EQ(expected_calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 2}}));

  int run = 0;
  std::string prefix;
  std::size_t calls_before = 0;
  const std::size_t kills = CrashHarness::kill_at_every_step(
      [&] {
        prefix = "k" + std::to_string(++run) + "-";
        prepare(prefix);
        calls_before = sdk.called_ids().size();
      },
      [&] {
        db::Db store(db::open_store(dir.data_dir()));
        run_engine_link_pass(store);
      },
      [&](std::size_t n, const CrashRun& killed) {
        const std::string where = testkit::describe_stop(killed);
        EXPECT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        // No row asked twice within the killed pass.
        for (const auto& [row, count] : calls_of(prefix, calls_before))
          EXPECT_LE(count, 1) << where << " " << row;
        const CrashRun rest = CrashHarness::run(until_done());
        ASSERT_TRUE(rest.finished) << where << ": " << rest.error;
        EXPECT_EQ(outcome(prefix), expected) << where << " (kill " << n << ")";
        int extra = 0;
        for (const char* row : kRows) {
          const int diff = calls_of(prefix)[row] - expected_calls.at(row);
          EXPECT_TRUE(diff == 0 || diff == 1) << where << " " << row << ": " << diff;
          extra += diff;
        }
        // Asked again only when the kill fell between the engine's answer and the row's settle.
        EXPECT_LE(extra, 1) << where;
        if (extra == 1) {
          EXPECT_EQ(killed.stopped_at, core::StepKind::StoreWrite) << where;
        }
      });
  EXPECT_GE(kills, 8u);
}

}  // namespace
}  // namespace taveno::engine
