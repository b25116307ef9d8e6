// Self-tests of the test kit: every other suite leans on these doubles behaving exactly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/poisonable_mutex.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::testkit {
namespace {

using namespace std::chrono_literals;

// Three threads sleep until fake times 100, 250 and 1000 while the clock goes to 99, 299 and 1000.
// sleepers() falls only once a woken thread has run, but sleepers_short_of_deadline() follows the
// clock at once, which is why the test reads both.
TEST(FakeClock, AdvancingWakesExactlyTheSleepersWhoseDeadlinePassed) {
  InstalledFakeClock clock;
  std::atomic<int> woke_100{0}, woke_250{0}, woke_1000{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { core::clock().sleep_for(100ms), woke_100 = 1; });
  threads.emplace_back([&] { core::clock().sleep_for(250ms), woke_250 = 1; });
  threads.emplace_back([&] { core::clock().sleep_for(1000ms), woke_1000 = 1; });
  // A deadline counts from the start of its sleep, so time must not move until all three threads
  // are asleep.
  ASSERT_TRUE(clock->wait_for_sleepers(3));

  clock->advance(99ms);
  EXPECT_EQ(clock->sleepers(), 3);  // one short of the first deadline wakes nobody
  EXPECT_EQ(clock->sleepers_short_of_deadline(), 3);

  clock->advance(200ms);  // now at 299: 100 and 250 are due, 1000 is not
  EXPECT_EQ(clock->sleepers_short_of_deadline(), 1);  // at once, before the two due have run
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The two due threads leave in their own time, so this polls in real time, up to 1000 times 1
  // ms, until just the 1000 ms sleeper remains.
  for (int i = 0; i < 1000 && clock->sleepers() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock->sleepers(), 1);
  EXPECT_EQ(woke_1000.load(), 0);

  // 299 + 701 = 1000, so a deadline that is reached exactly counts as passed.
  clock->advance(701ms);  // exactly at the last deadline
  EXPECT_EQ(clock->sleepers_short_of_deadline(), 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke_100 + woke_250 + woke_1000, 3);
  EXPECT_EQ(clock->sleepers(), 0);
}

TEST(FakeClock, SleepDeadlinesCountFromWhenEachSleepStarted) {
  InstalledFakeClock clock;
  clock->advance(5000ms);
  std::thread t([&] { core::clock().sleep_for(100ms); });
  // The sleep starts at 5000 and is due at 5100: at 5099 it still sleeps, and one more millisecond
  // ends it.
  ASSERT_TRUE(clock->wait_for_sleep_calls(1));
  clock->advance(99ms);
  EXPECT_EQ(clock->sleepers(), 1);
  clock->advance(1ms);
  t.join();
  EXPECT_EQ(clock->sleepers(), 0);
}

TEST(FakeClock, ARepeatingSleeperIsCaughtAtEachSleep) {
  InstalledFakeClock clock;
  std::atomic<int> rounds{0};
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) {
      core::clock().sleep_for(1000ms);
      ++rounds;
    }
  });
  // wait_for_sleep_calls takes a running total, so k names the k-th sleep. A count of current
  // sleepers would not do, as a thread just woken may still be in it.
  for (std::uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(clock->wait_for_sleep_calls(k));
    // The thread adds to rounds before it sleeps again, so at the k-th sleep k - 1 rounds are
    // done: none at the first, two at the third.
    EXPECT_EQ(rounds.load(), static_cast<int>(k) - 1);
    clock->advance(1000ms);
  }
  t.join();
  EXPECT_EQ(rounds.load(), 3);
}

TEST(FakeClock, ReadingsSettingAndInstalling) {
  {
    // The argument is wall time in milliseconds, and seconds round down: 1'000'500 reads as 1000.
    // The monotonic reading starts at 0 all the same.
    InstalledFakeClock clock(1'000'500);
    EXPECT_EQ(&core::clock(), &*clock);
    EXPECT_EQ(core::clock().now_millis(), 1'000'500);
    EXPECT_EQ(core::clock().now_seconds(), 1000);
    EXPECT_EQ(core::clock().monotonic_millis(), 0);

    clock->advance(1500ms);
    EXPECT_EQ(core::clock().now_millis(), 1'002'000);
    EXPECT_EQ(core::clock().monotonic_millis(), 1500);

    // Setting wall time backwards (a clock change) leaves the monotonic reading alone.
    clock->set_wall_seconds(-2);
    EXPECT_EQ(core::clock().now_seconds(), -2);
    EXPECT_EQ(core::clock().monotonic_millis(), 1500);
    clock->set_wall_millis(-1);
    EXPECT_EQ(core::clock().now_seconds(), -1);  // just before 1970 is second -1, not 0

    core::clock().sleep_for(0ms);  // returns at once
    EXPECT_THROW(clock->advance(-1ms), std::invalid_argument);
  }
  // Uninstalled again: the system clock reads a time after this code was written.
  EXPECT_GT(core::clock().now_seconds(), 1'700'000'000);
}

// Runs once with APPDATA unset and once with a value, since restoring means removing the variable
// in the first case and putting the old text back in the second.
TEST(TempDataDir, PointsAppdataAtAFreshFolderAndRestoresIt) {
  struct Case {
    const char* before;  // nullptr: APPDATA unset
  };
  for (const Case c : {Case{nullptr}, Case{"/somewhere/else"}}) {
    if (c.before) {
      ::setenv("APPDATA", c.before, 1);
    } else {
      ::unsetenv("APPDATA");
    }
    std::filesystem::path root;
    {
      TempDataDir dir;
      root = dir.root();
      ASSERT_TRUE(std::filesystem::is_directory(root));
      EXPECT_TRUE(std::filesystem::is_empty(root));
      EXPECT_EQ(std::string(::getenv("APPDATA")), root.string());
      EXPECT_EQ(dir.data_dir(), root / "com.tavenolabs.tavenomail");

      // Contents the code under test leaves behind, some of it locked down, are removed too.
      std::filesystem::create_directories(dir.data_dir() / "inner");
      // The temporary stream closes at the end of this statement, so the file is written before
      // the folder loses its permissions. An ordinary user's cleanup then has to regain access
      // before it can empty the folder.
      std::ofstream(dir.data_dir() / "inner" / "f") << "x";
      std::filesystem::permissions(dir.data_dir() / "inner", std::filesystem::perms::none);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    if (c.before) {
      ASSERT_NE(::getenv("APPDATA"), nullptr);
      EXPECT_STREQ(::getenv("APPDATA"), c.before);
    } else {
      EXPECT_EQ(::getenv("APPDATA"), nullptr);
    }
  }
}

TEST(MemoryCredentialStore, NoEntryIsNotAFailureAndUnavailableIsKeyring) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.get("svc", "a@x.org"), std::nullopt);
  EXPECT_NO_THROW(store.remove("svc", "a@x.org"));  // removing what is absent is fine
  store.set("svc", "a@x.org", "s3cret");
  store.set("svc", "b@x.org", "other");
  store.set("svc", "a@x.org", "replaced");
  EXPECT_EQ(store.get("svc", "a@x.org"), "replaced");
  EXPECT_EQ(store.get("other-svc", "a@x.org"), std::nullopt);  // the service is part of the key

  store.set_unavailable(true);
  // Each operation must throw, and get must do so for an unknown account too, so that a store out
  // of reach is not taken for an empty one.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { (void)store.get("svc", "a@x.org"); },
           [&] { (void)store.get("svc", "nobody"); },
           [&] { store.set("svc", "a@x.org", "lost"); },
           [&] { store.remove("svc", "b@x.org"); },
       }) {
    try {
      call();
      ADD_FAILURE() << "an unavailable store answered";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Keyring);
      EXPECT_EQ(e.detail(), MemoryCredentialStore::kUnavailableText);
    }
  }
  store.set_unavailable(false);
  EXPECT_EQ(store.get("svc", "a@x.org"), "replaced");  // failed calls changed nothing
  EXPECT_EQ(store.get("svc", "b@x.org"), "other");

  using Op = MemoryCredentialStore::Op;
  // The log holds thirteen calls in order, with the four that threw among them and without the
  // secrets.
  const std::vector<MemoryCredentialStore::Call> expected{
      {Op::Get, "svc", "a@x.org"},       {Op::Remove, "svc", "a@x.org"}, {Op::Set, "svc", "a@x.org"},
      {Op::Set, "svc", "b@x.org"},       {Op::Set, "svc", "a@x.org"},    {Op::Get, "svc", "a@x.org"},
      {Op::Get, "other-svc", "a@x.org"}, {Op::Get, "svc", "a@x.org"},    {Op::Get, "svc", "nobody"},
      {Op::Set, "svc", "a@x.org"},       {Op::Remove, "svc", "b@x.org"}, {Op::Get, "svc", "a@x.org"},
      {Op::Get, "svc", "b@x.org"},
  };
  EXPECT_EQ(store.calls(), expected);
}

TEST(EventRecorder, WaitsForEventsFromOtherThreadsInOrder) {
  EventRecorder rec;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    rec.emit("other", {{"n", 0}});
    rec.emit("outbox-updated", {{"n", 1}});
    rec.emit("outbox-updated", {{"n", 2}});
  });
  // Passes over "other" and takes the first event of the wanted name, so the next call for that
  // name gets the one with n = 2.
  const auto first = rec.wait_for("outbox-updated");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload["n"], 1);
  const auto second = rec.wait_for("outbox-updated");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload["n"], 2);
  t.join();
  EXPECT_EQ(rec.wait_for("outbox-updated", 20ms), std::nullopt);  // both already taken
  EXPECT_EQ(rec.wait_for("never", 20ms), std::nullopt);
  // Taking an event with wait_for does not remove it from count() or events(): all three are still
  // recorded.
  EXPECT_EQ(rec.count("outbox-updated"), 2u);
  ASSERT_EQ(rec.events().size(), 3u);
  EXPECT_EQ(rec.events()[0].name, "other");
}

TEST(EventRecorder, KeepsEveryEventUnderConcurrentEmitters) {
  EventRecorder rec;
  std::vector<std::thread> threads;
  // Eight threads with 500 events each must give 4000; a lost event would show as a lower count.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&rec, t] {
      for (int i = 0; i < 500; ++i) rec.emit("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.count("tick"), 4000u);
}

TEST(PoisonableMutex, AppErrorPassesThroughAndOtherFailuresPoison) {
  core::PoisonableMutex m;
  EXPECT_EQ(m.with_lock([] { return 7; }), 7);

  // An AppError counts as an orderly failure: it reaches the caller, and the next body still runs.
  EXPECT_THROW(m.with_lock([]() -> int { throw core::AppError::db("disk I/O error"); }), core::AppError);
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(m.with_lock([] { return 8; }), 8);

  // A runtime_error may have left the guarded state half changed, so it reaches the caller too but
  // poisons the mutex.
  EXPECT_THROW(m.with_lock([]() -> int { throw std::runtime_error("half-done"); }), std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  // Two tries show that a refusal does not clear the poison. The body that returns 9 must not run,
  // and the caller gets an AppError of kind Other instead.
  for (int i = 0; i < 2; ++i) {
    try {
      m.with_lock([] { return 9; });
      ADD_FAILURE() << "a poisoned lock ran its body";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Other);
      EXPECT_EQ(e.detail(), core::kPoisonedLockText);
    }
  }
}

}  // namespace
}  // namespace taveno::testkit
