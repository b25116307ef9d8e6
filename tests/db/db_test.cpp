/*
 * Exercises opening a SQLite store, sharing it through the store lock, and saving settings through
 * it. Tests that need a store build their own in a StoreDir, wrap the connection in a Db and pass
 * callbacks to lock_db or read_db, which lend them a connection. Two kinds of failure are kept
 * apart throughout: an AppError, such as a failed statement, leaves the Db usable, while any other
 * exception poisons it and later callers are refused. The timing tests read figures and log lines
 * kept outside the Db object, so they compare sites and lower bounds rather than exact durations.
 */
#include "db/db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "core/store_lock_marker.hpp"
#include "db/schema.hpp"
#include "store_test_util.hpp"
#include "support/error_text.hpp"
#include "support/fake_clock.hpp"

namespace taveno::db {
namespace {

using testing::query_int;
using testing::query_text;
using testing::StoreDir;

using testkit::error_text;

// The -wal and -shm files are looked for while `conn` is open, because SQLite normally removes
// both when the last connection to a WAL database closes.
TEST(OpenStore, CreatesTheFileAndSetsThePragmas) {
  StoreDir store;
  Connection conn = store.open_upgraded();
  EXPECT_TRUE(std::filesystem::exists(store.file()));
  EXPECT_TRUE(std::filesystem::exists(store.file().string() + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(store.file().string() + "-shm"));
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(conn, "PRAGMA synchronous"), 1);
  EXPECT_EQ(query_int(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(conn, "PRAGMA journal_size_limit"), 4194304);
  EXPECT_EQ(query_int(conn, "PRAGMA busy_timeout"), 5000);
  // A negative cache_size counts KiB instead of pages, so -65536 is 64 MiB whatever the page size.
  EXPECT_EQ(query_int(conn, "PRAGMA cache_size"), -65536);
  // Only a positive size is asked for, since SQLite may cap the requested map at a limit set when
  // it was built.
  EXPECT_GT(query_int(conn, "PRAGMA mmap_size"), 0);
  // 2 is MEMORY: temporary tables and indexes do not go to disk.
  EXPECT_EQ(query_int(conn, "PRAGMA temp_store"), 2);
}

TEST(OpenStore, FileThatIsNotADatabaseEndsStartUp) {
  StoreDir store;
  // The temporary stream is destroyed at the end of this statement, which flushes the bytes before
  // the store is opened. The content must not be empty, since SQLite takes an empty file for a new
  // database.
  std::ofstream(store.file()) << std::string(4096, 'x');
  EXPECT_EQ(error_text([&] { store.open(); }), "database error: file is not a database");
}

TEST(OpenStore, MissingFolderEndsStartUp) {
  testkit::TempDataDir dir;
  // SQLite creates a missing database file but not a missing folder, so the open itself fails.
  EXPECT_EQ(error_text([&] { open_store(dir.root() / "absent"); }),
            "database error: unable to open database file");
}

// Root ignores mode bits, so the file is made immutable instead.
class ImmutableFile {
 public:
  // A read-only descriptor is enough for the flag calls. The present flags are read first so that
  // the file's other attributes survive, and any failing step leaves set_ false, which makes the
  // caller skip its test.
  explicit ImmutableFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Takes the attribute off again before closing. An immutable file cannot be deleted even by
  // root, so a flag left behind would stop the temporary folder from being removed.
  ~ImmutableFile() {
    if (set_) {
      int flags = 0;
      ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  // True once the attribute was really applied; the destructor changes flags only in that case.
  bool set_ = false;
};

TEST(OpenStore, WriteProtectedStoreEndsStartUp) {
  // The store is first built in full and its connection closed, so the later open finds a valid
  // database and fails on writing, not on a missing or foreign file.
  StoreDir store;
  { Connection conn = store.open_upgraded(); }
  // Declared after `store`, so it is destroyed first and the attribute is gone before the folder
  // is cleaned up.
  ImmutableFile guard(store.file());
  if (!guard.set()) GTEST_SKIP() << "this file system refuses the immutable attribute";
  EXPECT_EQ(error_text([&] { store.open(); }), "database error: attempt to write a readonly database");
}

TEST(OpenStoreReadonly, ReadsButNeverWritesAndLacksTavenoWord) {
  StoreDir store;
  Connection main = store.open_upgraded();
  main.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
  Connection ro = open_store_readonly(store.file());
  // The insert ran outside a transaction and so committed at once, which is why a second
  // connection sees the row while `main` is still open.
  EXPECT_EQ(query_text(ro, "SELECT value FROM settings WHERE key = 'k'"), "v");
  EXPECT_EQ(query_int(ro, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_text(ro, "PRAGMA quick_check(1)"), "ok");
  EXPECT_EQ(error_text([&] { ro.exec("DELETE FROM settings"); }),
            "database error: attempt to write a readonly database");
  // SQLite resolves function names while compiling a statement, so prepare already fails. The
  // connection lent by read_db does have this function, as the read_db test further down shows.
  EXPECT_EQ(error_text([&] { ro.prepare("SELECT taveno_word('a', 'a')"); }),
            "database error: no such function: taveno_word");
}

// Members are built in order and destroyed in reverse, so the Db closes before its folder goes.
// GoogleTest makes a new fixture object for each test, so a Db poisoned in one does not reach the
// next.
struct DbFixture : ::testing::Test {
  StoreDir store;
  Db db{store.open_upgraded()};
};

using LockDb = DbFixture;

TEST_F(LockDb, MarksTheThreadWhileHeld) {
  EXPECT_FALSE(core::holds_store_lock());
  // lock_db hands back what the callback returns, so the answer taken under the lock can be
  // checked after its release.
  bool inside = lock_db(db, [](Connection&) { return core::holds_store_lock(); });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(core::holds_store_lock());
}

// The second insert breaks the UNIQUE constraint and surfaces as an AppError. The count of 1 then
// shows both that the lock still works and that the failed insert left no row.
TEST_F(LockDb, AppErrorPassesThroughWithoutPoisoning) {
  auto insert = [&] {
    lock_db(db, [](Connection& c) { c.exec("INSERT INTO leads (email) VALUES ('same@example.com')"); });
  };
  insert();
  EXPECT_EQ(error_text(insert), "database error: UNIQUE constraint failed: leads.email");
  EXPECT_FALSE(db.poisoned());
  EXPECT_EQ(lock_db(db, [](Connection& c) { return query_int(c, "SELECT COUNT(*) FROM leads"); }), 1);
}

TEST_F(LockDb, FaultPoisonsForEveryLaterUser) {
  save_setting(db, "theme", "dark");
  EXPECT_THROW(lock_db(db,
                       [](Connection& c) {
                         // No transaction is open, so this update commits by itself and the throw
                         // that follows does not undo it.
                         c.exec("UPDATE settings SET value = 'half' WHERE key = 'theme'");
                         throw std::runtime_error("fault inside");
                       }),
               std::runtime_error);
  EXPECT_FALSE(core::holds_store_lock());
  // Repeated to show that the refusal is not used up by the first caller who meets it.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    try {
      lock_db(db, [](Connection&) {});
      ADD_FAILURE() << "lock_db succeeded";
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Other);
      EXPECT_EQ(e.text(), "poisoned lock: another task failed inside");
    }
    // read_setting turns the refusal into nothing although the row exists, and save_setting drops
    // its value without throwing.
    EXPECT_EQ(read_setting(db, "theme"), std::nullopt);
    save_setting(db, "theme", "light");
  }
  Connection other = open_store_readonly(store.file());
  // Read through a separate connection because `db` now refuses. It finds 'half', not 'light', so
  // none of the three saves reached the table.
  EXPECT_EQ(query_text(other, "SELECT value FROM settings WHERE key = 'theme'"), "half");
}

// Covers exceptions from the standard library, from the JSON library, and a plain int that does
// not derive from std::exception, so a handler for std::exception alone would miss the last one.
TEST(LockDbFaults, EveryNonAppErrorPoisons) {
  const std::vector<std::pair<const char*, std::function<void()>>> faults = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"out_of_range", [] { (void)std::string("x").at(5); }},
      {"json", [] { auto j = nlohmann::json::parse("{"); }},
      {"unknown", [] { throw 42; }},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // Poisoning lasts as long as the Db, so each case needs a store of its own.
    StoreDir store;
    Db db(store.open_upgraded());
    EXPECT_ANY_THROW(lock_db(db, [&](Connection&) { fault(); }));
    EXPECT_TRUE(db.poisoned());
    EXPECT_EQ(error_text([&] { lock_db(db, [](Connection&) {}); }), core::kPoisonedLockText);
  }
}

#ifndef NDEBUG
TEST_F(LockDb, ReentryIsAnAssertionInDebugBuilds) {
  // This style runs the death test in a freshly started process instead of continuing after a bare
  // fork, which matters because a Db has its checkpoints done on another thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lock_db(db, [&](Connection&) { lock_db(db, [](Connection&) {}); }),
               "already holds the store lock");
}
#endif

// Takes the store lock for `work` from the caller's line and answers that line's site.
template <class F>
std::string lock_here(Db& db, F&& work, std::source_location where = std::source_location::current()) {
  // A defaulted source_location::current() is evaluated where the call is written. Passing `where`
  // on therefore records the caller's line; without it lock_db would record this one for every
  // caller.
  lock_db(db, std::forward<F>(work), where);
  return lock_site(where);
}

// The lines the store lock wrote about slow holds.
std::vector<std::string> slow_hold_lines() {
  // The log is filtered, not emptied, so the counts in a test add up from one call to the next.
  std::vector<std::string> found;
  for (const std::string& line : testing::debug_log_messages())
    if (line.rfind("store lock: held ", 0) == 0) found.push_back(line);
  return found;
}

TEST_F(LockDb, SlowHoldIsLoggedWithItsSiteOnceAMinutePerSite) {
  testkit::InstalledFakeClock clock;
  // The hold is made slow by really sleeping, while the minute between log lines is moved by the
  // installed fake clock.
  const auto slow = [](Connection&) { std::this_thread::sleep_for(std::chrono::milliseconds(130)); };
  std::string site_a;
  // Both repeats must go through this one lambda: a site is a source line, so two lock_here calls
  // on separate lines would be two sites.
  const auto at_a = [&] { site_a = lock_here(db, slow); };
  lock_db(db, [](Connection&) {});  // a quick hold writes nothing
  EXPECT_TRUE(slow_hold_lines().empty());

  at_a();
  at_a();
  std::vector<std::string> lines = slow_hold_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" ms at " + site_a)) << lines[0];
  EXPECT_TRUE(site_a.starts_with("tests/db/db_test.cpp:")) << site_a;
  // A slow hold is worth a log line but must not be counted as a fault.
  EXPECT_FALSE(core::is_fault_message(lines[0]));

  lock_db(db, slow);  // another site is not held back by the first one's minute
  EXPECT_EQ(slow_hold_lines().size(), 2u);

  clock->advance(std::chrono::seconds(59));
  at_a();
  EXPECT_EQ(slow_hold_lines().size(), 2u);
  clock->advance(std::chrono::seconds(1));
  at_a();
  EXPECT_EQ(slow_hold_lines().size(), 3u);

  const StoreLockTimes times = store_lock_times();
  EXPECT_GE(times.longest_hold, std::chrono::milliseconds(130));
  EXPECT_TRUE(times.longest_hold_site.starts_with("tests/db/db_test.cpp:")) << times.longest_hold_site;
}

TEST_F(LockDb, LongestWaitAndHoldAreKeptWithTheirSites) {
  // store_lock_times takes no Db, so this first makes sure that no long hold is already in the
  // figures before the test adds its own.
  const auto quiet = store_lock_times();
  EXPECT_LT(quiet.longest_hold, std::chrono::milliseconds(100));
  std::atomic<bool> held{false};
  std::thread holder([&] {
    lock_db(db, [&](Connection&) {
      // Set from inside the lock, so the main thread starts to wait only once the other thread
      // owns it.
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  });
  while (!held) std::this_thread::yield();
  const std::string waiter = lock_here(db, [](Connection&) {});
  holder.join();
  const StoreLockTimes times = store_lock_times();
  EXPECT_GE(times.longest_hold, std::chrono::milliseconds(200));
  // The hold lasts 200 ms but the waiter may start late, so only half of that is demanded of the
  // wait.
  EXPECT_GE(times.longest_wait, std::chrono::milliseconds(100));
  EXPECT_EQ(times.longest_wait_site, waiter);
  EXPECT_NE(times.longest_hold_site, times.longest_wait_site);
  // By source file: whole path pieces only, and nothing for a file that never held the lock.
  EXPECT_GE(longest_hold_in("tests/db/db_test.cpp"), std::chrono::milliseconds(200));
  EXPECT_GE(longest_hold_in("db_test.cpp"), std::chrono::milliseconds(200));
  EXPECT_EQ(longest_hold_in("b_test.cpp"), std::chrono::microseconds(0));
  EXPECT_EQ(longest_hold_in("src/mail/search/fts_backfill.cpp"), std::chrono::microseconds(0));
  const FileHolds here = holds_in("db_test.cpp");
  EXPECT_EQ(here.longest_site, times.longest_hold_site);
  // The holder and the waiter both ran from this source file, which makes two holds; the holder's
  // 200 ms is the one over the goal.
  EXPECT_GE(here.holds, 2);
  EXPECT_GE(here.over_goal, 1);
  EXPECT_EQ(holds_in("b_test.cpp").longest_site, "");
  EXPECT_EQ(holds_in("b_test.cpp").holds, 0);
  EXPECT_EQ(here.longest_wait, times.longest_wait);

  // A poisoned lock is never held: its refusal leaves the figures alone.
  EXPECT_THROW(lock_db(db, [](Connection&) { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_THROW(lock_db(db, [](Connection&) {}), core::AppError);
  EXPECT_EQ(store_lock_times().longest_wait_site, times.longest_wait_site);
}

// A watch counts the holds that end while it lives, whatever held before it; the figure outside
// a prefix leaves out every site under it.
TEST_F(LockDb, AWatchSeesOnlyTheHoldsThatEndWhileItLives) {
  // A hold over the goal, made before the watch exists, so that counting it by mistake would show
  // in over_goal.
  lock_db(db, [](Connection&) { std::this_thread::sleep_for(kHoldGoal + std::chrono::milliseconds(10)); });
  // Kept in an optional so that the watch can be ended in the middle of the test.
  std::optional<HoldWatch> watch(std::in_place);
  const std::string site = lock_here(db, [](Connection&) {});
  const FileHolds seen = watch->holds();
  EXPECT_EQ(seen.holds, 1);
  EXPECT_EQ(seen.over_goal, 0);
  EXPECT_LT(seen.longest, kHoldGoal);
  EXPECT_EQ(seen.longest_site, site);
  watch.reset();
  // The slow hold from before the watch is still in the overall figures, so starting or ending a
  // watch does not clear them.
  EXPECT_GE(holds_in("tests/db/db_test.cpp").over_goal, 1);
  EXPECT_FALSE(holds_outside("tests/").longest_site.starts_with("tests/"));
}

// The log is copied into the store by the checkpointer, never inside a commit: while this test
// holds the store lock, the checkpoint that the commits past the threshold asked for still
// finishes.
TEST_F(LockDb, CheckpointsRunOutsideTheStoreLock) {
  ASSERT_TRUE(db.checkpoints_outside_lock());
  // Zero turns off the checkpoint SQLite would otherwise run inside a commit.
  EXPECT_EQ(lock_db(db, [](Connection& c) { return query_int(c, "PRAGMA wal_autocheckpoint"); }), 0);
  // Two rows of 3000 characters do not fit in one page of SQLite's default 4096 bytes. Each pass
  // is its own commit of about two pages, so with a threshold of 1000, for example, 550 passes
  // would write about 1100.
  const std::string row(3000, 'r');
  // One page of row and one of index a commit.
  for (int i = 0; i < Db::kCheckpointPages / 2 + 50; ++i)
    lock_db(db, [&](Connection& c) {
      Statement stmt = c.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)");
      stmt.bind_all("k" + std::to_string(i), row);
      stmt.run();
    });
  // The wait happens while this thread holds the lock. A checkpointer that needed the lock could
  // not finish, and the wait would give up after 60 seconds and answer false.
  const bool done_while_held =
      lock_db(db, [&](Connection&) { return db.wait_for_checkpoints(1, std::chrono::seconds(60)); });
  EXPECT_TRUE(done_while_held);
}

// A read on the store's reading connection runs while another thread holds the store lock
// inside a write, and sees the store as last committed.
TEST_F(LockDb, ReadDbNeitherWaitsForTheLockNorSeesAnUncommittedWrite) {
  save_setting(db, "k", "committed");
  // These two fix the order: the read starts after the update was made, and the commit comes after
  // the read is done.
  std::promise<void> written, done_reading;
  std::thread writer([&] {
    lock_db(db, [&](Connection& c) {
      Transaction tx(c);
      c.exec("UPDATE settings SET value = 'uncommitted' WHERE key = 'k'");
      written.set_value();
      // Bounded, so that a read that blocks on the writer ends in a failed test instead of a
      // deadlock.
      done_reading.get_future().wait_for(std::chrono::seconds(60));
      tx.commit();
    });
  });
  written.get_future().wait();
  const auto read = [&] {
    return read_db(db, [](Connection& c) {
      return std::pair{query_text(c, "SELECT value FROM settings WHERE key = 'k'"),
                       query_int(c, "SELECT taveno_word('the desk', 'desk')")};
    });
  };
  // The 1 comes from taveno_word, which shows that this reading connection has the function
  // registered.
  EXPECT_EQ(read(), std::pair(std::string("committed"), std::int64_t{1}));
  done_reading.set_value();
  writer.join();
  EXPECT_EQ(read().first, "uncommitted");
  EXPECT_EQ(error_text([&] { read_db(db, [](Connection& c) { c.exec("DELETE FROM settings"); }); }),
            "database error: attempt to write a readonly database");
  // A fault under the store lock also closes the reading side: read_db refuses afterwards with the
  // same text.
  EXPECT_THROW(lock_db(db, [](Connection&) { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(error_text([&] { read(); }), "poisoned lock: another task failed inside");
}

using Settings = DbFixture;

// A row holding NULL and a missing row look the same to the caller; an empty string, tested next,
// is kept apart from both.
TEST_F(Settings, AbsentKeyAndNullValueYieldNothing) {
  lock_db(db, [](Connection& c) { c.exec("INSERT INTO settings (key, value) VALUES ('nulled', NULL)"); });
  EXPECT_EQ(read_setting(db, "never_written"), std::nullopt);
  EXPECT_EQ(read_setting(db, "nulled"), std::nullopt);
}

TEST_F(Settings, SecondSaveReplacesTheValueInOneRow) {
  save_setting(db, "outreach_from", "first@example.com");
  save_setting(db, "outreach_from", "second@example.com");
  save_setting(db, "empty", "");
  EXPECT_EQ(read_setting(db, "outreach_from"), "second@example.com");
  EXPECT_EQ(read_setting(db, "empty"), "");
  // The count shows that the second save updated the row instead of adding another.
  EXPECT_EQ(lock_db(db,
                    [](Connection& c) {
                      return query_int(c, "SELECT COUNT(*) FROM settings WHERE key = 'outreach_from'");
                    }),
            1);
}

// The handle of code that has no `db` argument: the registry the setup hook publishes into.
struct HandleOnly final : core::AppHandle, core::EventSink {
  // Tests publish their Db here; the settings calls that take a handle find it through state().
  core::StateRegistry registry;
  core::StateRegistry& state() override { return registry; }
  core::EventSink& events() override { return *this; }
  void emit(std::string_view, const nlohmann::json&) override {}
};

TEST(SettingsThroughTheHandle, ReadAndSaveThePublishedStore) {
  StoreDir store;
  auto db = std::make_shared<Db>(store.open_upgraded());
  HandleOnly app;
  app.registry.manage(db);
  EXPECT_EQ(read_setting(app, "theme"), std::nullopt);
  save_setting(app, "theme", "dark");
  EXPECT_EQ(read_setting(app, "theme"), "dark");
  // Reading through the Db itself shows that the handle led to this same store and not to a copy
  // of the value.
  EXPECT_EQ(read_setting(*db, "theme"), "dark");
  EXPECT_THROW(lock_db(*db, [](Connection&) { throw std::runtime_error("fault"); }), std::runtime_error);
  // Saving into a poisoned store through the handle is dropped without an exception, as it is with
  // the Db directly.
  save_setting(app, "theme", "light");
  EXPECT_EQ(read_setting(app, "theme"), std::nullopt);
}

TEST(SettingsThroughTheHandle, UseBeforeThePublishedStoreStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HandleOnly app;
  // The empty pattern matches any output, so only the death itself is checked.
  EXPECT_DEATH(read_setting(app, "theme"), "");
  EXPECT_DEATH(save_setting(app, "theme", "dark"), "");
}

TEST(SettingsFailures, FailingStatementYieldsNothingAndIsLogged) {
  StoreDir store;
  // Opened without the upgrade, so the file is a valid database with no tables.
  Db db(store.open());  // no schema: settings does not exist
  EXPECT_EQ(read_setting(db, "theme"), std::nullopt);
  save_setting(db, "theme", "dark");
  // A missing table is an AppError, so both calls fail without poisoning the lock.
  EXPECT_FALSE(db.poisoned());
  auto lines = testing::debug_log_messages();
  ASSERT_FALSE(lines.empty());
  // The last log line belongs to the save, the later of the two failing calls.
  EXPECT_NE(lines.back().find("no such table: settings"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace taveno::db
