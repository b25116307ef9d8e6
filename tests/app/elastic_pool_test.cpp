/*
 * Checks how ElasticPool adds workers up to its cap, lets idle ones retire and survives a task
 * that throws. Tasks report through atomics that the test thread polls with eventually, so no test
 * relies on an exact moment.
 */
#include "core/elastic_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace taveno::core {
namespace {

// Tries 500 times at 10 ms intervals, about 5 seconds, then looks once more after the last sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(ElasticPool, GrowsWhileBusyAndWaitsAtTheCap) {
  ElasticPool pool({.max_workers = 3, .idle_retire = std::chrono::seconds(30)});
  std::latch gate(1);
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  // Workers are started inside submit, so the count is exact once it returns; with all three
  // held at the gate nothing else can start, however long the test waited.
  EXPECT_EQ(pool.worker_count(), 3u) << "beyond the cap tasks wait for a free worker";
  EXPECT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.worker_count(), 3u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return finished == 5; }));
}

// The last submit starts from zero workers, so it passes only if the pool can grow again after
// retiring them all.
TEST(ElasticPool, IdleWorkersRetireAndNewWorkComesBack) {
  ElasticPool pool({.max_workers = 8, .idle_retire = std::chrono::milliseconds(50)});
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    pool.submit([&] { std::this_thread::sleep_for(std::chrono::milliseconds(30)), ++done; });
  EXPECT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_TRUE(eventually([&] { return pool.worker_count() == 0; }));
  pool.submit([&] { ++done; });
  EXPECT_TRUE(eventually([&] { return done == 5; }));
}

TEST(ElasticPool, AFaultingTaskEndsOnlyItself) {
  // With a cap of one, the second task can run only if the throwing task gives its worker slot
  // back.
  ElasticPool pool({.max_workers = 1, .idle_retire = std::chrono::seconds(30)});
  std::atomic<bool> ran{false};
  pool.submit([] { throw std::runtime_error("task fault"); });
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.worker_count(), 1u);
}

}  // namespace
}  // namespace taveno::core
