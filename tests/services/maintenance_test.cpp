// The start-up upkeep of the store, on a real store with a fake clock, and the health count.
#include "services/maintenance.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/app_error.hpp"
#include "db/db.hpp"
#include "services/settings_harness.hpp"
#include "support/fake_clock.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr std::int64_t kNow = 1767225600;
constexpr const char* kCheckpointLine = "maintenance: wal checkpoint took 0ms";
constexpr const char* kCheckedLine =
    "maintenance: integrity check on its own connection (ok) took 0ms, nothing waited";

struct Upkeep {
  testkit::DeskCalls desk;
  testkit::FakeClock clock{kNow * 1000};
  testkit::ScopedClock scoped{clock};
  std::mutex m;
  Lines log;
  Lines statements;
  MaintenanceDeps deps;
  std::int64_t marked = 0;
  std::int64_t changed = 0;
  std::vector<std::int64_t> sweep_times;

  Upkeep() {
    deps.db = [this] { return desk.store; };
    deps.data_dir = [this] { return desk.dir.data_dir(); };
    deps.mark_replied_leads = [this](db::Db&, std::int64_t now) {
      sweep_times.push_back(now);
      return marked;
    };
    deps.recompute_answered_leads = [this](db::Db&) { return changed; };
    deps.log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(m);
      log.emplace_back(l);
    };
    db::lock_db(*desk.store, [this](db::Connection& c) {
      sqlite3_trace_v2(
          c.handle(), SQLITE_TRACE_STMT,
          [](unsigned, void* self, void* stmt, void*) {
            char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
            auto* u = static_cast<Upkeep*>(self);
            std::lock_guard<std::mutex> g(u->m);
            u->statements.emplace_back(sql ? sql : "");
            sqlite3_free(sql);
            return 0;
          },
          this);
    });
  }

  // The task as the desk starts it: it waits its 8 s on the clock, then runs to its end.
  void run() {
    std::thread task([this] { run_maintenance(deps); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(8));
    task.join();
  }

  std::optional<std::string> stored() { return db::read_setting(*desk.store, "last_integrity_check"); }
  bool ran(const std::string& sql) {
    std::lock_guard<std::mutex> g(m);
    return std::find(statements.begin(), statements.end(), sql) != statements.end();
  }
};

TEST(Maintenance, FirstRunChecksAndStoresTheTime) {
  Upkeep u;
  u.run();
  EXPECT_EQ(u.log, (Lines{kCheckpointLine, kCheckedLine}));
  EXPECT_EQ(u.stored(), std::to_string(kNow + 8));
  EXPECT_TRUE(u.ran("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_FALSE(u.ran("REINDEX;"));
  EXPECT_EQ(u.sweep_times, std::vector<std::int64_t>{kNow + 8});
}

TEST(Maintenance, TheCheckRunsOnlyWhenTheLastIsMoreThanADayOld) {
  struct Case {
    std::string stored;
    bool checks;
  };
  for (const Case& c :
       {Case{std::to_string(kNow + 8 - 86400), false}, Case{std::to_string(kNow + 8 - 86401), true},
        Case{"  " + std::to_string(kNow) + "\n", false}, Case{"yesterday", true}}) {
    SCOPED_TRACE(c.stored);
    Upkeep u;
    db::save_setting(*u.desk.store, "last_integrity_check", c.stored);
    u.run();
    EXPECT_EQ(u.log, (c.checks ? Lines{kCheckpointLine, kCheckedLine} : Lines{kCheckpointLine}));
    EXPECT_EQ(u.stored(), c.checks ? std::to_string(kNow + 8) : c.stored);
  }
}

TEST(Maintenance, NoDataFolderSkipsTheCheckAndKeepsTheTime) {
  Upkeep u;
  db::save_setting(*u.desk.store, "last_integrity_check", "5");
  u.deps.data_dir = []() -> fs::path { throw core::AppError::other("unknown path"); };
  u.run();
  EXPECT_EQ(u.log,
            (Lines{kCheckpointLine,
                   "maintenance: integrity check on its own connection (skipped) took 0ms, nothing waited"}));
  EXPECT_EQ(u.stored(), "5");
}

TEST(Maintenance, AFaultFoundRebuildsTheIndexesAndStoresTheTime) {
  for (const std::string answer :
       {"*** in database main ***\nPage 7: btreeInitPage() returns error code 11", "error"}) {
    Upkeep u;
    u.deps.quick_check = [answer](const fs::path&) { return std::optional<std::string>(answer); };
    u.run();
    EXPECT_TRUE(u.ran("REINDEX;"));
    EXPECT_EQ(u.stored(), std::to_string(kNow + 8));
    EXPECT_EQ(u.log.back(),
              "maintenance: integrity check on its own connection (" + answer + ") took 0ms, nothing waited");
  }
}

// A store file with a page written over: the check on its own connection finds it, the desk
// keeps what it found for the page (which shows it with the way to restore a backup) and tells
// the page at once; the next check that finds the store sound takes it away.
TEST(Maintenance, ADamagedStoreIsKeptForThePageUntilACheckFindsItSound) {
  Upkeep u;
  const fs::path damaged = u.desk.dir.root() / "damaged";
  fs::create_directories(damaged);
  {
    db::Connection c = db::Connection::open((damaged / db::kStoreFileName).string(), 0x6);
    c.exec("PRAGMA page_size=4096; CREATE TABLE t (x TEXT); CREATE INDEX t_x ON t (x);");
    for (int i = 0; i < 400; ++i)
      c.exec("INSERT INTO t VALUES (printf('%0200d', " + std::to_string(i) + "))");
  }
  {
    std::fstream f(damaged / db::kStoreFileName, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 5);
    const std::string junk(4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::vector<std::string> told;
  u.deps.data_dir = [damaged] { return damaged; };
  u.deps.on_damage = [&](const std::string& found) { told.push_back(found); };
  u.run();
  const std::optional<std::string> found = db::read_setting(*u.desk.store, kStoreDamageKey);
  ASSERT_TRUE(found);
  EXPECT_NE(*found, "ok");
  EXPECT_EQ(told, std::vector<std::string>{*found});
  EXPECT_TRUE(u.ran("REINDEX;"));

  db::save_setting(*u.desk.store, "last_integrity_check", "0");
  u.deps.data_dir = [&u] { return u.desk.dir.data_dir(); };
  u.run();
  EXPECT_EQ(db::read_setting(*u.desk.store, kStoreDamageKey), std::nullopt);
  EXPECT_EQ(told.size(), 1u);
}

TEST(Maintenance, SweepLinesOnlyForLeadsThatChanged) {
  Upkeep u;
  db::save_setting(*u.desk.store, "last_integrity_check", std::to_string(kNow));
  u.marked = 2;
  u.changed = 3;
  u.run();
  EXPECT_EQ(u.log, (Lines{kCheckpointLine, "outreach: marked 2 lead(s) as already-replied at startup",
                          "outreach: 3 lead(s) changed hands (answered / waiting on us)"}));
}

TEST(Maintenance, APoisonedLockEndsTheTaskSilently) {
  Upkeep u;
  EXPECT_THROW(db::lock_db(*u.desk.store, [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  u.run();
  EXPECT_TRUE(u.log.empty());
  EXPECT_TRUE(u.sweep_times.empty());
}

TEST(QuickCheck, OwnConnectionAnswers) {
  testkit::DeskCalls desk;
  const fs::path dir = desk.dir.data_dir();
  EXPECT_EQ(quick_check_blocking(dir / db::kStoreFileName), "ok");
  EXPECT_EQ(quick_check_blocking(dir / "missing.db"), std::nullopt);
  std::ofstream(dir / "text.db") << std::string(8192, 'x');
  EXPECT_EQ(quick_check_blocking(dir / "text.db"), "error");
}

TEST(DbHealth, CountsMessagesOrSaysTheLockIsPoisoned) {
  testkit::DeskCalls desk;
  desk.exec(
      "INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'a@example.com');"
      "INSERT INTO messages(account_id, folder, uid) VALUES (1, 'INBOX', 1), (1, 'INBOX', 2), (1, 'Sent', "
      "1);");
  EXPECT_EQ(desk.call("db_health").text, "3");
  EXPECT_THROW(db::lock_db(*desk.store, [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const auto out = desk.call("db_health");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "\"poisoned lock: another task failed inside\"");
}

}  // namespace
}  // namespace taveno::services
