#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "mail/search/fts_backfill.hpp"
#include "mail/search/local_search.hpp"
#include "mail/search/snippet_backfill.hpp"
#include "search_store.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mail::search {
namespace {

using testing::SearchStore;
using namespace std::chrono_literals;

// Ids first..last, each with its own token "tok<id>x" in the body.
void add_messages(SearchStore& s, std::int64_t first, std::int64_t last) {
  s.exec("INSERT OR IGNORE INTO accounts (id, name, email) VALUES (1, 'Me', 'me@mine.org')");
  s.exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(last) +
         ") INSERT INTO messages (id, account_id, folder, uid, subject, body_text, date_ts) "
         "SELECT i, 1, 'INBOX', i, 'subject ' || i, 'tok' || i || 'x', i FROM n");
}

std::string setting(SearchStore& s, const std::string& key) {
  return db::read_setting(s.db(), key).value_or("<absent>");
}

// Drives one run of the task on its own thread with a fake clock. Sleeps are counted from the
// clock's tally when the run starts, so several runs can share one clock, and finish() drives
// the walk until the task has returned, however long a chunk takes in real time. The short
// pauses between slices of merging the index are ended on the way and never counted.
class BackfillRun {
 public:
  // `task` is the index fill unless given, `delay` its wait before the first chunk.
  BackfillRun(
      SearchStore& s, testkit::FakeClock& clock,
      std::function<void(db::Db&)> task = [](db::Db& db) { fts_backfill_task(db); },
      std::chrono::milliseconds delay = 14s)
      : clock_(clock), base_(clock.sleep_calls()), thread_([this, &s, task = std::move(task)] {
          task(s.db());
          done_.store(true);
        }) {
    EXPECT_TRUE(clock_.wait_for_sleep_calls(base_ + 1));
    clock_.advance(delay);
  }
  // Waits for the pause after the k-th chunk (counting from 1).
  bool at_pause(std::uint64_t k) {
    for (;;) {
      if (!in_chunk_pause()) return false;
      if (chunks_ended_ + 1 >= k) return true;
      end_pause();
    }
  }
  // Ends the pause the walk is in and waits for its next pause, whichever it is; false when
  // the walk did not get there.
  bool step_to_next_pause() {
    end_pause();
    return clock_.wait_for_sleep_calls(next_call());
  }
  // Ends the chunk's pause the walk is in, or the next one it reaches.
  void resume() {
    if (in_chunk_pause()) end_pause();
  }
  void finish() {
    while (!done_.load()) {
      if (clock_.wait_for_sleep_calls(next_call(), 5ms)) end_pause();
    }
    thread_.join();
  }
  ~BackfillRun() {
    if (thread_.joinable()) finish();
  }

 private:
  std::uint64_t next_call() const { return base_ + 2 + pauses_ended_; }
  // Waits for the walk's next pause that is a chunk's, ending merge pauses; false on time-out.
  bool in_chunk_pause() {
    for (;;) {
      if (!clock_.wait_for_sleep_calls(next_call())) return false;
      if (clock_.last_sleep() != std::chrono::milliseconds(kFtsMergePauseMillis)) return true;
      end_pause();
    }
  }
  // The walk is blocked in its sleep: its length is the one the clock saw last.
  void end_pause() {
    const std::chrono::milliseconds length = clock_.last_sleep();
    if (length != std::chrono::milliseconds(kFtsMergePauseMillis)) ++chunks_ended_;
    ++pauses_ended_;
    clock_.advance(length);
  }

  testkit::FakeClock& clock_;
  const std::uint64_t base_;
  std::uint64_t pauses_ended_ = 0;
  std::uint64_t chunks_ended_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void expect_index_sound(SearchStore& s) {
  s.exec("INSERT INTO msg_fts(msg_fts, rank) VALUES('integrity-check', 1)");
  db::lock_db(s.db(), [&](db::Connection& conn) {
    db::Statement all = conn.prepare("SELECT id, body_text FROM messages");
    while (all.step()) {
      db::Statement hit = conn.prepare("SELECT group_concat(rowid) FROM msg_fts WHERE msg_fts MATCH ?1");
      hit.bind(1, "\"" + all.column_text(1) + "\"");
      ASSERT_TRUE(hit.step());
      EXPECT_EQ(hit.column_optional_text(0).value_or(""), std::to_string(all.column_int(0)));
    }
  });
}

TEST(Backfill, EmptyStoreIsReadyAtOnce) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  fts_index_ready.store(false);
  BackfillRun(store, clock).finish();
  EXPECT_TRUE(fts_index_ready.load());
  EXPECT_EQ(setting(store, "fts_ready"), "1");
  EXPECT_EQ(
      store.query_int("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'msg_fts_a_'"),
      3);
  EXPECT_NE(store.debug_log().find("fts backfill: indexed 0 messages in "), std::string::npos);
}

TEST(Backfill, ChunksWalkDownwardAndSaveTheCursor) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_messages(store, 1, 4500);
  fts_index_ready.store(false);
  BackfillRun run(store, clock);
  for (auto [k, cursor] : {std::pair{1, "2501"}, {2, "501"}, {3, "1"}}) {
    ASSERT_TRUE(run.at_pause(static_cast<std::uint64_t>(k)));
    EXPECT_EQ(setting(store, "fts_cursor"), cursor);
    EXPECT_FALSE(fts_index_ready.load());
    run.resume();
  }
  run.finish();
  EXPECT_TRUE(fts_index_ready.load());
  EXPECT_NE(store.debug_log().find("fts backfill: indexed 4500 messages in "), std::string::npos);
  expect_index_sound(store);
}

TEST(Backfill, SavedCursorResumesAndGarbageRestarts) {
  for (auto [cursor, count] : {std::pair{"501", "500"}, {"abc", "4500"}}) {
    testkit::FakeClock clock;
    testkit::ScopedClock scoped(clock);
    SearchStore store;
    add_messages(store, 1, 4500);
    if (std::string(cursor) == "501")
      store.exec(
          "INSERT INTO msg_fts(rowid, subject, body_text) SELECT id, subject, body_text FROM messages WHERE "
          "id >= 501");
    else
      store.exec(
          "INSERT INTO msg_fts(rowid, subject, body_text) SELECT id, subject, body_text FROM messages WHERE "
          "id >= 4000");
    store.exec_bound("INSERT INTO settings (key, value) VALUES ('fts_cursor', ?1)", std::string(cursor));
    fts_index_ready.store(false);
    BackfillRun(store, clock).finish();
    EXPECT_NE(store.debug_log().find(std::string("fts backfill: indexed ") + count + " messages"),
              std::string::npos)
        << cursor;
    expect_index_sound(store);
  }
}

TEST(Backfill, ReadyStoreOnlySetsTheFlagAfterTheWait) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  store.exec("INSERT INTO settings (key, value) VALUES ('fts_ready', '1')");
  fts_index_ready.store(false);
  std::thread t([&] { fts_backfill_task(store.db()); });
  ASSERT_TRUE(clock.wait_for_sleep_calls(1));
  EXPECT_FALSE(fts_index_ready.load());
  clock.advance(14s);
  t.join();
  EXPECT_TRUE(fts_index_ready.load());
  EXPECT_EQ(store.query_int("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 0);
}

// Writes above, inside and below the cursor between chunks, across two launches, then after
// completion; the index must stay exactly in step with messages all along.
TEST(Backfill, IndexStaysInStepWithWritesDuringTheWalk) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_messages(store, 1, 7000);
  fts_index_ready.store(false);
  auto churn = [&](std::int64_t fresh, std::int64_t above, std::int64_t below) {
    add_messages(store, fresh, fresh);
    store.exec("UPDATE messages SET body_text = 'tok' || id || 'y' WHERE id IN (" + std::to_string(above) +
               ", " + std::to_string(below) + ")");
    store.exec("DELETE FROM messages WHERE id IN (" + std::to_string(above + 1) + ", " +
               std::to_string(below + 1) + ")");
    store.exec("UPDATE messages SET seen = 1 WHERE id = " + std::to_string(above + 2));
  };
  {
    BackfillRun run(store, clock);
    ASSERT_TRUE(run.at_pause(1));  // cursor 5001
    churn(9001, 6000, 100);
    run.resume();
    ASSERT_TRUE(run.at_pause(2));  // cursor 3001
    churn(9002, 4000, 200);
    // A launch that ends here: the store lock is poisoned under the walk's feet.
    EXPECT_THROW(db::lock_db(store.db(), [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    run.resume();
    run.finish();
    EXPECT_FALSE(fts_index_ready.load());
  }
  EXPECT_EQ(SearchStore::count_of(store.debug_log(), "fts backfill"), 0u);
  store.reopen();
  EXPECT_EQ(setting(store, "fts_cursor"), "3001");
  churn(9003, 2600, 300);
  BackfillRun(store, clock).finish();
  ASSERT_TRUE(fts_index_ready.load());
  expect_index_sound(store);

  store.exec("DELETE FROM messages");
  add_messages(store, 20, 22);
  expect_index_sound(store);
  EXPECT_EQ(count_search_hits(store.db(), "tok21x", {}), 1);
  EXPECT_EQ(search_mail_rows(store.db(), "tok21x", 10, 0, {}).at(0).id, 21);
}

// Refuses min(), which of the walk's statements only the chunk's bound query calls.
int deny_min(void*, int action, const char*, const char* function, const char*, const char*) {
  return action == SQLITE_FUNCTION && function && std::string_view(function) == "min" ? SQLITE_DENY
                                                                                      : SQLITE_OK;
}

// A chunk fails at its insert or at its bound query: one log line, the run ends, and the index
// is not declared ready (a partial index taken as complete would stay so for good).
TEST(Backfill, FailingChunkLogsAndStaysNotReady) {
  const std::pair<const char*, std::function<void(SearchStore&)>> cases[] = {
      {"insert", [](SearchStore& s) { s.exec("DROP TABLE msg_fts_docsize"); }},
      {"bound",
       [](SearchStore& s) {
         db::lock_db(s.db(),
                     [](db::Connection& conn) { sqlite3_set_authorizer(conn.handle(), deny_min, nullptr); });
       }},
  };
  for (const auto& [name, damage] : cases) {
    testkit::FakeClock clock;
    testkit::ScopedClock scoped(clock);
    SearchStore store;
    add_messages(store, 1, 10);
    damage(store);
    fts_index_ready.store(false);
    BackfillRun(store, clock).finish();
    EXPECT_FALSE(fts_index_ready.load()) << name;
    EXPECT_EQ(SearchStore::count_of(store.debug_log(), "fts backfill failed at id<9223372036854775807: "), 1u)
        << name << store.debug_log();
    EXPECT_EQ(setting(store, "fts_ready"), "<absent>") << name;
  }
}

// Moves the clock on by 10 ms for every row the walk indexes.
void slow_rows(void* clock, int, const char*, const char* table, sqlite3_int64) {
  if (std::string_view(table) == "msg_fts_docsize") static_cast<testkit::FakeClock*>(clock)->advance(10ms);
}

// Rows that take 10 ms each, and a commit that takes commit_per_row ms for each row of its chunk.
struct SlowChunks {
  testkit::FakeClock* clock;
  std::int64_t commit_per_row = 0;
  std::int64_t rows_since_commit = 0;
};

void slow_chunk_rows(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* slow = static_cast<SlowChunks*>(arg);
  if (std::string_view(table) != "msg_fts_docsize") return;
  slow->clock->advance(10ms);
  ++slow->rows_since_commit;
}

int slow_chunk_commit(void* arg) {
  auto* slow = static_cast<SlowChunks*>(arg);
  slow->clock->advance(std::chrono::milliseconds(slow->commit_per_row * slow->rows_since_commit));
  slow->rows_since_commit = 0;
  return 0;
}

// The rows of a chunk of 10 ms rows whose commit is foretold to take `ratio` times as long:
// the row that fills the chunk's own budget, or the hold's with the commit, is its last.
std::int64_t rows_in_chunk(double ratio) {
  for (std::int64_t n = 1;; ++n) {
    const double held = 10.0 * static_cast<double>(n);
    if (held >= static_cast<double>(kFtsChunkBudgetMillis) ||
        held * (1.0 + ratio) >= static_cast<double>(kFtsHoldBudgetMillis))
      return n;
  }
}

// A chunk stops once it has held the store lock for its budget, or once its rows and the commit
// they need would fill the hold's budget: the first chunk expects its commit to take as long as
// its rows, each later one as long as the last commit took for its rows. The cursor stands at
// the last row indexed, and the next chunk carries on from there with nothing skipped.
TEST(Backfill, ChunkEndsAtItsTimeBudget) {
  for (const std::int64_t commit_per_row : {0, 10, 30}) {
    testkit::FakeClock clock;
    testkit::ScopedClock scoped(clock);
    SearchStore store;
    add_messages(store, 1, 4500);
    SlowChunks slow{&clock, commit_per_row};
    db::lock_db(store.db(), [&](db::Connection& conn) {
      sqlite3_update_hook(conn.handle(), slow_chunk_rows, &slow);
      sqlite3_commit_hook(conn.handle(), slow_chunk_commit, &slow);
    });
    fts_index_ready.store(false);
    BackfillRun run(store, clock);
    const std::int64_t first = rows_in_chunk(1.0);
    const std::int64_t second = rows_in_chunk(static_cast<double>(commit_per_row) / 10.0);
    ASSERT_TRUE(run.at_pause(1));
    EXPECT_EQ(setting(store, "fts_cursor"), std::to_string(4501 - first)) << commit_per_row;
    run.resume();
    ASSERT_TRUE(run.at_pause(2));
    EXPECT_EQ(setting(store, "fts_cursor"), std::to_string(4501 - first - second)) << commit_per_row;
    // The hold of a chunk after the first stays within the budget, its commit included.
    EXPECT_LE(second * (10 + commit_per_row), kFtsHoldBudgetMillis) << commit_per_row;
    run.resume();
    db::lock_db(store.db(), [](db::Connection& conn) {
      sqlite3_update_hook(conn.handle(), nullptr, nullptr);
      sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
    });
    run.finish();
    ASSERT_TRUE(fts_index_ready.load());
    EXPECT_NE(store.debug_log().find("fts backfill: indexed 4500 messages in "), std::string::npos);
    expect_index_sound(store);
  }
}

// Counts the index's own records written: a part of the index writes a few (its pages, the
// index's new layout).
void count_index_writes(void* writes, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT && std::string_view(table) == "msg_fts_data") ++*static_cast<std::int64_t*>(writes);
}

// A chunk's rows go into the index a group to a statement, in ascending order within it: a
// statement per row, newest first, wrote a part of the index for every row, and FTS5 merged
// the pile of parts inside a later row's insert, under the store lock. 2000 rows that take no
// time at all make one chunk.
TEST(Backfill, AChunkWritesAPartPerGroupOfRowsNotPerRow) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_messages(store, 1, kFtsChunkSize);
  std::int64_t writes = 0;
  db::lock_db(store.db(),
              [&](db::Connection& conn) { sqlite3_update_hook(conn.handle(), count_index_writes, &writes); });
  fts_index_ready.store(false);
  BackfillRun run(store, clock);
  ASSERT_TRUE(run.at_pause(1));
  EXPECT_EQ(setting(store, "fts_cursor"), "1");
  // One row alone, then groups of kFtsRowsPerStatement: about 33 parts. A part per row wrote
  // three records a row.
  EXPECT_LT(writes, kFtsChunkSize / 4);
  run.resume();
  db::lock_db(store.db(), [](db::Connection& conn) { sqlite3_update_hook(conn.handle(), nullptr, nullptr); });
  run.finish();
  ASSERT_TRUE(fts_index_ready.load());
  expect_index_sound(store);
}

std::string merge_setting(SearchStore& s, const std::string& key) {
  return db::lock_db(s.db(), [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("SELECT CAST(v AS TEXT) FROM msg_fts_config WHERE k = ?1");
    stmt.bind(1, key);
    return stmt.step() ? stmt.column_text(0) : std::string("<absent>");
  });
}

// While the fill runs, the index's parts are merged by the fill's own slices, not by FTS5
// inside the commits, and the log's size limit is lifted; checkpoints stay with the store's
// own checkpointer, outside every commit, before, during and after the fill. After it, FTS5's
// and the connection's own settings are back. Fifty small chunks leave fewer than sixteen
// parts: merged, not piled up.
TEST(Backfill, FillMergesTheIndexItselfAndGivesTheSettingsBack) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  const std::int64_t rows = 50 * ((kFtsChunkBudgetMillis + 9) / 10);
  add_messages(store, 1, rows);
  db::lock_db(store.db(),
              [&](db::Connection& conn) { sqlite3_update_hook(conn.handle(), slow_rows, &clock); });
  auto store_settings = [&] {
    return std::tuple{merge_setting(store, "automerge"), merge_setting(store, "usermerge"),
                      merge_setting(store, "crisismerge"), store.query_int("PRAGMA wal_autocheckpoint"),
                      store.query_int("PRAGMA journal_size_limit")};
  };
  ASSERT_TRUE(store.db().checkpoints_outside_lock());
  const auto before = std::tuple{std::string("<absent>"), std::string("<absent>"), std::string("<absent>"),
                                 std::int64_t{0}, std::int64_t{4194304}};
  EXPECT_EQ(store_settings(), before);
  fts_index_ready.store(false);
  BackfillRun run(store, clock);
  ASSERT_TRUE(run.at_pause(1));
  EXPECT_EQ(store_settings(), std::tuple(std::string("0"), std::string("16"), std::string("32"),
                                         std::int64_t{0}, std::int64_t{-1}));
  run.finish();
  db::lock_db(store.db(), [](db::Connection& conn) { sqlite3_update_hook(conn.handle(), nullptr, nullptr); });
  ASSERT_TRUE(fts_index_ready.load());
  EXPECT_EQ(store_settings(), std::tuple(std::string("4"), std::string("4"), std::string("16"),
                                         std::int64_t{0}, std::int64_t{4194304}));
  EXPECT_LT(store.query_int("SELECT count(DISTINCT segid) FROM msg_fts_idx"), 16);
  expect_index_sound(store);
}

// A merge step writes a whole term's list of rows at once, however long: the fill merges on a
// connection of its own, so a command that holds the store lock all along does not stop it.
TEST(Backfill, MergesGoOnWhileACommandHoldsTheStoreLock) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_messages(store, 1, 50 * ((kFtsChunkBudgetMillis + 9) / 10));
  db::lock_db(store.db(),
              [&](db::Connection& conn) { sqlite3_update_hook(conn.handle(), slow_rows, &clock); });
  fts_index_ready.store(false);
  BackfillRun run(store, clock);
  // Each chunk adds a part; sixteen of them are merged in the slice after the chunk's pause.
  std::uint64_t k = 1;
  for (; k <= 50; ++k) {
    ASSERT_TRUE(run.at_pause(k));
    if (store.query_int("SELECT count(DISTINCT segid) FROM msg_fts_idx") >= 16) break;
  }
  ASSERT_LE(k, 50u);
  db::lock_db(store.db(), [&](db::Connection&) {
    ASSERT_TRUE(run.step_to_next_pause());
    EXPECT_EQ(clock.last_sleep(), std::chrono::milliseconds(kFtsMergePauseMillis));
  });
  EXPECT_LT(store.query_int("SELECT count(DISTINCT segid) FROM msg_fts_idx"), 16);
  run.finish();
  db::lock_db(store.db(), [](db::Connection& conn) { sqlite3_update_hook(conn.handle(), nullptr, nullptr); });
  ASSERT_TRUE(fts_index_ready.load());
  expect_index_sound(store);
}

struct CommitWatch {
  sqlite3* handle = nullptr;
  int commits = 0;
  int busy = 0;
};

// Counts the statements other than the COMMIT itself that are still on a row when a transaction
// commits: such a statement keeps a read snapshot open, and the write-ahead log can then never
// start over from its beginning.
int count_busy_at_commit(void* arg) {
  auto* watch = static_cast<CommitWatch*>(arg);
  ++watch->commits;
  for (sqlite3_stmt* s = sqlite3_next_stmt(watch->handle, nullptr); s;
       s = sqlite3_next_stmt(watch->handle, s)) {
    if (sqlite3_stmt_busy(s) && std::string_view(sqlite3_sql(s)) != "COMMIT") ++watch->busy;
  }
  return 0;
}

std::int64_t log_bytes(SearchStore& s) {
  const std::string file = db::lock_db(s.db(), [](db::Connection& conn) {
    return std::string(sqlite3_db_filename(conn.handle(), "main")) + "-wal";
  });
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Every chunk commits with no statement left on a row (one left there keeps a read snapshot,
// and the log can then never start over, growing with the whole index), and the log is cut
// back to nothing once the fill is done.
TEST(Backfill, ChunksLeaveNoStatementOpenAndTheLogIsCutBack) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_messages(store, 1, 4500);
  CommitWatch watch;
  db::lock_db(store.db(), [&](db::Connection& conn) {
    watch.handle = conn.handle();
    sqlite3_commit_hook(conn.handle(), count_busy_at_commit, &watch);
  });
  fts_index_ready.store(false);
  BackfillRun(store, clock).finish();
  ASSERT_TRUE(fts_index_ready.load());
  EXPECT_GE(watch.commits, 4);
  EXPECT_EQ(watch.busy, 0);
  EXPECT_EQ(log_bytes(store), 0);
  db::lock_db(store.db(), [](db::Connection& conn) { sqlite3_commit_hook(conn.handle(), nullptr, nullptr); });
}

TEST(Backfill, SearchUsesLikeDuringTheWalkAndTheIndexAfter) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_messages(store, 1, 3000);
  fts_index_ready.store(false);
  BackfillRun run(store, clock);
  ASSERT_TRUE(run.at_pause(1));
  // Below the cursor nothing is indexed yet, yet the search finds it: LIKE answers.
  EXPECT_EQ(count_search_hits(store.db(), "tok5x", {}), 1);
  run.resume();
  run.finish();
  ASSERT_TRUE(fts_index_ready.load());
  // The index answers now: a row kept out of it is no longer found.
  store.exec(
      "INSERT INTO msg_fts(msg_fts, rowid, subject, body_text) VALUES('delete', 5, 'subject 5', 'tok5x')");
  EXPECT_EQ(count_search_hits(store.db(), "tok5x", {}), 0);
}

// ---- the preview repair ----

// Ids first..last holding a body "words of <id>" under the subject placeholder.
void add_placeholders(SearchStore& s, std::int64_t first, std::int64_t last) {
  s.exec("INSERT OR IGNORE INTO accounts (id, name, email) VALUES (1, 'Me', 'me@mine.org')");
  s.exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(last) +
         ") INSERT INTO messages (id, account_id, folder, uid, subject, snippet, body_text, date_ts) "
         "SELECT i, 1, 'INBOX', i, 'subject ' || i, 'subject ' || i, '  words   of ' || i, i FROM n");
}

std::int64_t placeholders_left(SearchStore& s) {
  return s.query_int("SELECT COUNT(*) FROM messages WHERE COALESCE(snippet,'') = COALESCE(subject,'')");
}

BackfillRun snippet_run(SearchStore& s, testkit::FakeClock& clock) {
  return BackfillRun(
      s, clock, [](db::Db& db) { snippet_backfill_task(db); }, 25s);
}

// Counts statements that name the messages table, as they are prepared.
int count_messages_use(void* count, int, const char* a, const char* b, const char*, const char*) {
  for (const char* name : {a, b}) {
    if (name && std::string_view(name) == "messages") ++*static_cast<int*>(count);
  }
  return SQLITE_OK;
}

TEST(SnippetBackfill, NothingToDoWritesDoneAndADoneStoreIsLeftAlone) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  snippet_run(store, clock).finish();
  EXPECT_EQ(setting(store, "snippet_backfill_done"), "1");
  EXPECT_EQ(
      SearchStore::count_of(store.debug_log(), "snippet backfill: 0 message(s) given a real preview in "),
      1u);

  add_placeholders(store, 1, 3);
  int uses = 0;
  db::lock_db(store.db(), [&](db::Connection& conn) {
    sqlite3_set_authorizer(conn.handle(), count_messages_use, &uses);
  });
  snippet_run(store, clock).finish();
  db::lock_db(store.db(),
              [&](db::Connection& conn) { sqlite3_set_authorizer(conn.handle(), nullptr, nullptr); });
  EXPECT_EQ(uses, 0);
  EXPECT_EQ(placeholders_left(store), 3);
}

TEST(SnippetBackfill, WalksDownInChunksFromTheNewestAndSavesTheCursor) {
  for (const char* saved : {"", "abc"}) {
    testkit::FakeClock clock;
    testkit::ScopedClock scoped(clock);
    SearchStore store;
    add_placeholders(store, 1, 1200);
    if (*saved)
      store.exec_bound("INSERT INTO settings (key, value) VALUES ('snippet_backfill_cursor', ?1)", saved);
    BackfillRun run = snippet_run(store, clock);
    for (auto [k, cursor, left] : {std::tuple{1, "701", 700}, {2, "201", 200}, {3, "1", 0}}) {
      ASSERT_TRUE(run.at_pause(static_cast<std::uint64_t>(k))) << saved;
      EXPECT_EQ(setting(store, "snippet_backfill_cursor"), cursor) << saved;
      EXPECT_EQ(placeholders_left(store), left) << saved;
      EXPECT_EQ(setting(store, "snippet_backfill_done"), "<absent>");
      run.resume();
    }
    run.finish();
    EXPECT_EQ(setting(store, "snippet_backfill_done"), "1");
    EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages WHERE snippet = 'words of ' || id"), 1200);
    EXPECT_EQ(SearchStore::count_of(store.debug_log(),
                                    "snippet backfill: 1200 message(s) given a real preview in "),
              1u)
        << saved;
  }
}

TEST(SnippetBackfill, OnlyPlaceholdersWithAWordyBodyAreRewritten) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  store.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@mine.org')");
  // id, subject, snippet, body_text, body_html -> the snippet afterwards
  const std::tuple<int, const char*, const char*, const char*, const char*, const char*> rows[] = {
      {1, "Hi", "Hi", nullptr, "<style>p{}</style><p> </p>", "Hi"},  // markup only: kept
      {2, nullptr, nullptr, "Order of ten cases", nullptr, "Order of ten cases"},
      {3, "Same words", "Same words", "Same   words", nullptr, "Same words"},  // counted
      {4, "Hi", "a real preview", "other text", nullptr, "a real preview"},    // not a placeholder
      {5, "Hi", "Hi", "", "", "Hi"},                                           // no body
      {6, "Menu", "Menu", nullptr, "<p>Spring &amp; summer</p>", "Spring & summer"},
  };
  for (const auto& [id, subject, snippet, text, html, _] : rows) {
    store.exec_bound(
        "INSERT INTO messages (id, account_id, folder, uid, subject, snippet, body_text, body_html) "
        "VALUES (?1, 1, 'INBOX', ?1, ?2, ?3, ?4, ?5)",
        id, subject ? std::optional<std::string>(subject) : std::nullopt,
        snippet ? std::optional<std::string>(snippet) : std::nullopt,
        text ? std::optional<std::string>(text) : std::nullopt,
        html ? std::optional<std::string>(html) : std::nullopt);
  }
  snippet_run(store, clock).finish();
  for (const auto& [id, subject, snippet, text, html, after] : rows) {
    EXPECT_EQ(db::lock_db(store.db(),
                          [&](db::Connection& conn) {
                            db::Statement stmt =
                                conn.prepare("SELECT COALESCE(snippet,'') FROM messages WHERE id=?1");
                            stmt.bind(1, id);
                            stmt.step();
                            return stmt.column_text(0);
                          }),
              after)
        << id;
  }
  EXPECT_EQ(
      SearchStore::count_of(store.debug_log(), "snippet backfill: 3 message(s) given a real preview in "), 1u)
      << store.debug_log();
}

int interrupt_always(void*) {
  return 1;
}

// A read that cannot start or breaks off is logged and never taken for the end of the walk.
TEST(SnippetBackfill, AFailedReadLogsAndLeavesTheDoneFlagUnwritten) {
  const std::tuple<const char*, std::function<void(SearchStore&)>, const char*> cases[] = {
      {"prepare", [](SearchStore& s) { s.exec("ALTER TABLE messages RENAME TO messages_away"); },
       "snippet backfill: prepare failed: no such table: messages"},
      {"step",
       [](SearchStore& s) {
         db::lock_db(s.db(), [](db::Connection& conn) {
           sqlite3_progress_handler(conn.handle(), 1, interrupt_always, nullptr);
         });
       },
       "snippet backfill: read failed: interrupted"},
  };
  for (const auto& [name, damage, line] : cases) {
    testkit::FakeClock clock;
    testkit::ScopedClock scoped(clock);
    SearchStore store;
    add_placeholders(store, 1, 10);
    damage(store);
    snippet_run(store, clock).finish();
    db::lock_db(store.db(),
                [](db::Connection& conn) { sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr); });
    EXPECT_EQ(SearchStore::count_of(store.debug_log(), line), 1u) << name << store.debug_log();
    EXPECT_EQ(setting(store, "snippet_backfill_done"), "<absent>") << name;
  }
}

// A launch ended after a chunk's updates but before its cursor: the next launch repeats only
// what still qualifies and ends where an uninterrupted run would.
TEST(SnippetBackfill, ARestartAfterAnUnsavedChunkEndsInTheSameState) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_placeholders(store, 1, 700);
  const SnippetChunk first =
      snippet_backfill_chunk(store.db(), std::numeric_limits<std::int64_t>::max(), 500);
  EXPECT_EQ(first.rows_read, 500);
  EXPECT_EQ(first.lowest_id, 201);
  EXPECT_EQ(setting(store, "snippet_backfill_cursor"), "<absent>");
  snippet_run(store, clock).finish();
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM messages WHERE snippet = 'words of ' || id"), 700);
  EXPECT_EQ(
      SearchStore::count_of(store.debug_log(), "snippet backfill: 200 message(s) given a real preview in "),
      1u);
}

TEST(SnippetBackfill, RewritesKeepTheIndexSoundDuringItsFill) {
  testkit::FakeClock clock;
  testkit::ScopedClock scoped(clock);
  SearchStore store;
  add_placeholders(store, 1, 3000);
  fts_index_ready.store(false);
  BackfillRun fill(store, clock);
  ASSERT_TRUE(fill.at_pause(1));  // guarded triggers, half the rows indexed
  snippet_backfill_task(store.db(), false);
  fill.resume();
  fill.finish();
  ASSERT_TRUE(fts_index_ready.load());
  EXPECT_EQ(placeholders_left(store), 0);
  store.exec("INSERT INTO msg_fts(msg_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_EQ(count_search_hits(store.db(), "2999", {}), 1);
}

}  // namespace
}  // namespace taveno::mail::search
