// The start-up upgrade killed part-way: for every older store shape the tests keep and every
// store write the upgrade makes, a desk killed just before that write leaves a store that opens,
// passes the integrity check, and after the next start holds exactly what an uninterrupted
// upgrade gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "db/schema.hpp"
#include "store_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/build_paths.hpp"

namespace taveno::db {
namespace {

using testing::fixture_sql;
using testing::StoreDir;
using testkit::CrashHarness;

class MigrationsCrash : public ::testing::TestWithParam<std::string> {
 protected:
  // The fixture's older shape, written afresh.
  void write_old_store() {
    std::filesystem::remove(store_.file().string() + "-wal");
    std::filesystem::remove(store_.file().string() + "-shm");
    std::filesystem::remove(store_.file());
    Connection conn = store_.open();
    // The seed rows go onto a store of today's shape; every other fixture is an older shape.
    if (GetParam() == "rows_seed.sql") init_schema(conn);
    conn.exec(fixture_sql(GetParam()));
  }
  std::string dump() {
    Connection conn = store_.open();
    return testkit::store_dump(conn);
  }

  // Rows stamped with the time of the upgrade carry the same stamp in every run.
  testkit::FakeClock clock_;
  testkit::ScopedClock scoped_clock_{clock_};
  StoreDir store_;
  const CrashHarness::Scenario start_ = [this] {
    Connection conn = store_.open();
    init_schema(conn);
  };
};

TEST_P(MigrationsCrash, KilledAtAnyStoreWriteTheNextStartEndsEqual) {
  write_old_store();
  // Some shapes cannot be upgraded (a view where a table belongs): their start fails, and must
  // fail alike after an interrupted one, leaving the same store.
  const testkit::CrashRun whole = CrashHarness::run(start_);
  ASSERT_GT(whole.steps, 0u);
  const std::string expected = dump();

  const std::size_t kills =
      CrashHarness::kill_at_every_step([this] { write_old_store(); }, start_,
                                       [&](std::size_t, const testkit::CrashRun& killed) {
                                         const std::string where = describe_stop(killed);
                                         ASSERT_EQ(testkit::store_integrity(store_.file()), "ok") << where;
                                         const testkit::CrashRun again = CrashHarness::run(start_);
                                         ASSERT_EQ(again.error, whole.error) << where;
                                         ASSERT_EQ(dump(), expected) << "killed before " << where;
                                       });
  EXPECT_EQ(kills, whole.steps);
}

std::vector<std::string> fixtures() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(TAVENO_DB_FIXTURES))
    if (entry.path().extension() == ".sql") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(EachFixture, MigrationsCrash, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 4);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace taveno::db
