#include "mail/search/fts_backfill.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/search/local_search.hpp"

namespace taveno::mail::search {

namespace {

constexpr const char* kCols = "from_name, from_addr, subject, snippet, body_text, to_addrs, cc";
constexpr const char* kNewValues =
    "new.id, new.from_name, new.from_addr, new.subject, new.snippet, new.body_text, new.to_addrs, new.cc";
constexpr const char* kOldValues =
    "old.id, old.from_name, old.from_addr, old.subject, old.snippet, old.body_text, old.to_addrs, old.cc";
constexpr const char* kLowWater = "(SELECT CAST(value AS INTEGER) FROM settings WHERE key='fts_cursor')";

std::string insert_new() {
  return std::string("INSERT INTO msg_fts(rowid, ") + kCols + ") VALUES (" + kNewValues + ");";
}
std::string delete_old() {
  return std::string("INSERT INTO msg_fts(msg_fts, rowid, ") + kCols + ") VALUES('delete', " + kOldValues +
         ");";
}

constexpr const char* kDropTriggers =
    "DROP TRIGGER IF EXISTS msg_fts_ai; DROP TRIGGER IF EXISTS msg_fts_ad; DROP TRIGGER IF EXISTS "
    "msg_fts_au;";
constexpr const char* kUpdateOf =
    " AFTER UPDATE OF from_name, from_addr, subject, snippet, body_text, to_addrs, cc ON messages";

// While the walk runs: only rows at or above the low-water id are the index's; with no cursor
// the comparison is NULL and no row is.
std::string guarded_triggers() {
  const std::string lw = kLowWater;
  return "CREATE TRIGGER msg_fts_ai AFTER INSERT ON messages WHEN new.id >= " + lw + " BEGIN " +
         insert_new() + " END; CREATE TRIGGER msg_fts_ad AFTER DELETE ON messages WHEN old.id >= " + lw +
         " BEGIN " + delete_old() + " END; CREATE TRIGGER msg_fts_au" + kUpdateOf +
         " BEGIN INSERT INTO msg_fts(msg_fts, rowid, " + kCols + ") SELECT 'delete', " + kOldValues +
         " WHERE old.id >= " + lw + "; " + std::string("INSERT INTO msg_fts(rowid, ") + kCols + ") SELECT " +
         kNewValues + " WHERE new.id >= " + lw + "; END;";
}

std::string final_triggers() {
  return "CREATE TRIGGER IF NOT EXISTS msg_fts_ai AFTER INSERT ON messages BEGIN " + insert_new() +
         " END; CREATE TRIGGER IF NOT EXISTS msg_fts_ad AFTER DELETE ON messages BEGIN " + delete_old() +
         " END; CREATE TRIGGER IF NOT EXISTS msg_fts_au" + kUpdateOf + " BEGIN " + delete_old() + " " +
         insert_new() + " END;";
}

}  // namespace

std::vector<std::string> fts_trigger_batches() {
  return {guarded_triggers(), final_triggers()};
}

namespace {

constexpr const char* kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

void put_setting(db::Connection& conn, const char* key, const std::string& value) {
  db::Statement stmt = conn.prepare(kUpsertSetting);
  stmt.bind_all(std::string_view(key), std::string_view(value));
  stmt.run();
}

std::optional<std::int64_t> parse_cursor(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The fill rewrote as much as the whole index in the log; once it is all in the store the log
// is cut back to nothing. How long a reader or writer on another connection is waited for is
// the connection's busy timeout; one still busy after it leaves the checkpoint doing what it
// can, and the log is reused from its start later.
void truncate_log(db::Connection& conn) {
  try {
    db::Statement stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    // Its row's first value is 1 when a reader or writer kept the checkpoint from finishing.
    if (stmt.step() && stmt.column_optional_int(0).value_or(0) != 0)
      core::append_debug_log("fts backfill: the log was not cut back: the store was busy");
  } catch (const core::AppError& e) {
    core::append_debug_log("fts backfill: the log was not cut back: " + e.text());
  }
}

bool is_poisoned(const core::AppError& e) {
  return e.reason() == core::ErrorReason::PoisonedLock;
}

// While the fill runs, the index's parts are merged by the fill itself, a slice at a time:
// FTS5's own merging runs inside whichever commit crosses its next unit of work, a chunk's or a
// sync pass's, and then holds the store lock for 60 ms and more. Sixteen parts are merged at a
// time rather than FTS5's four, so a row is rewritten about half as often; the crisis merge,
// which merges a whole level at once, stays only as a guard against a fill that falls behind.
// FTS5's own values come back with the finished index.
constexpr const char* kFillMergeConfig =
    "INSERT INTO msg_fts(msg_fts, rank) VALUES('automerge', 0); "
    "INSERT INTO msg_fts(msg_fts, rank) VALUES('usermerge', 16); "
    "INSERT INTO msg_fts(msg_fts, rank) VALUES('crisismerge', 32);";
constexpr const char* kOwnMergeConfig =
    "INSERT INTO msg_fts(msg_fts, rank) VALUES('automerge', 4); "
    "INSERT INTO msg_fts(msg_fts, rank) VALUES('usermerge', 4); "
    "INSERT INTO msg_fts(msg_fts, rank) VALUES('crisismerge', 16);";
// Pages of merged output per merge command: a few milliseconds of work each.
constexpr int kMergePages = 64;
// 32 MiB of log at the store's 4 KiB pages.
constexpr int kFillLogPages = 8192;

// Pages in the log after the store connection's last commit, while the fill watches them.
std::atomic<int> log_pages{0};

int note_log_pages(void*, sqlite3*, const char*, int pages) {
  log_pages.store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

// The fill writes the whole index through the log. SQLite's automatic checkpoint would copy
// the log into the store inside a chunk's commit, under the store lock: tens of milliseconds,
// more than the chunk's own work. While the fill runs, the store's connection leaves
// checkpoints to a second connection of the fill's own, which runs them between chunks,
// outside the lock (a checkpoint does not stop the store's connection from reading or writing
// meanwhile), and only once the log has grown to kFillLogPages. Each time the log starts over,
// the store's size limit cuts the file back, and the next few commits, growing it again, stall
// for 60-300 ms; so the limit is lifted too while the fill runs, and the fill ends by cutting
// the log back to nothing. Sync passes during the fill are covered by the same checkpoints. A
// store that is not a file, or a second connection that cannot open, keeps the automatic
// checkpoint.
class LogCheckpointer {
 public:
  explicit LogCheckpointer(db::Db& db) : db_(db) {
    db::lock_db(db_, [&](db::Connection& conn) {
      const char* file = sqlite3_db_filename(conn.handle(), "main");
      if (!file || !*file) return;
      try {
        db::Connection own = db::Connection::open(file, db::kStoreOpenFlags);
        own.set_busy_timeout(0);
        own.prepare("PRAGMA synchronous=NORMAL").run();
        own.prepare(db::kCacheSizePragma).run();
        own.prepare(db::kMmapSizePragma).run();
        saved_limit_ = db::read_int(conn, "PRAGMA journal_size_limit");
        conn.prepare("PRAGMA journal_size_limit=-1").run();
        // A store whose checkpoints already run outside the lock keeps them: only the limit is
        // lifted, and the merges' commits on the fill's connection checkpoint there, also
        // outside the lock.
        store_checkpoints_ = db_.checkpoints_outside_lock();
        if (!store_checkpoints_) {
          // The fill's merges commit on this connection too; its log pages are watched alike,
          // and its own automatic checkpoint gives way to the fill's.
          sqlite3_wal_hook(own.handle(), note_log_pages, nullptr);
          saved_pages_ = db::read_int(conn, "PRAGMA wal_autocheckpoint");
          // Replaces the automatic checkpoint, which is a log hook of its own.
          log_pages.store(0, std::memory_order_relaxed);
          sqlite3_wal_hook(conn.handle(), note_log_pages, nullptr);
        }
        own_.emplace(std::move(own));
      } catch (const core::AppError& e) {
        core::append_debug_log("fts backfill: checkpoints stay in the store's commits: " + e.text());
      }
    });
  }
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  ~LogCheckpointer() {
    if (!own_) return;
    own_.reset();
    try {
      // Puts the automatic checkpoint's own hook back in place of the fill's, and the limit.
      db::lock_db(db_, [&](db::Connection& conn) {
        if (!store_checkpoints_)
          conn.prepare("PRAGMA wal_autocheckpoint=" + std::to_string(saved_pages_)).run();
        conn.prepare("PRAGMA journal_size_limit=" + std::to_string(saved_limit_)).run();
      });
    } catch (const core::AppError& e) {
      // A poisoned lock ends the process's use of the store: nothing is left to restore.
      if (!is_poisoned(e))
        core::append_debug_log("fts backfill: the automatic checkpoint was not restored: " + e.text());
    }
  }

  // Cuts the log back to nothing at the end of the fill: on the fill's own connection, outside
  // the store lock (cutting back tens of megabytes takes about 100 ms), or under the lock where
  // there is no second connection.
  void cut_back() {
    if (own_) {
      // Waits, as the store's own commands do, for a command still reading or writing.
      own_->set_busy_timeout(db::kBusyTimeoutMillis);
      truncate_log(*own_);
      return;
    }
    db::lock_db(db_, [](db::Connection& conn) {
      conn.set_busy_timeout(0);
      truncate_log(conn);
      conn.set_busy_timeout(db::kBusyTimeoutMillis);
    });
  }

  // The fill's own connection to the store, or none where the store is not a file or a second
  // connection could not open.
  db::Connection* own() { return own_ ? &*own_ : nullptr; }

  // Copies the log into the store once it has grown to kFillLogPages, as far as no reader's
  // snapshot still needs it.
  void run() {
    if (!own_ || store_checkpoints_ || log_pages.load(std::memory_order_relaxed) < kFillLogPages) return;
    try {
      own_->prepare("PRAGMA wal_checkpoint(PASSIVE)").run();
    } catch (const core::AppError& e) {
      core::log_throttled("fts_checkpoint", "fts backfill: checkpoint failed: " + e.text());
    }
  }

 private:
  db::Db& db_;
  std::optional<db::Connection> own_;
  std::int64_t saved_pages_ = 0;
  std::int64_t saved_limit_ = -1;
  bool store_checkpoints_ = false;
};

enum class MergeSlice { Nothing, More, AllMerged, Failed };

// What the run's log line reports of its longest pieces of work, in milliseconds.
struct FillTimes {
  std::int64_t chunk_rows = 0;    // the rows of the chunk whose commit took longest
  std::int64_t chunk_commit = 0;  // that commit
  std::int64_t merge_slice = 0;   // a slice of merging, which holds the store's write lock
};

// Merges the index's parts on `conn` for at most the chunk budget, in one transaction. FTS5
// reports a merge command that found nothing to merge by changing fewer than two rows.
MergeSlice merge_on(db::Connection& conn, core::Clock& clock) {
  const std::int64_t started = clock.monotonic_millis();
  try {
    db::Transaction tx(conn);
    db::Statement merge = conn.prepare("INSERT INTO msg_fts(msg_fts, rank) VALUES('merge', ?1)");
    int merged = 0;
    bool more = true;
    while (more && clock.monotonic_millis() - started < kFtsChunkBudgetMillis) {
      const std::int64_t before = conn.total_changes();
      merge.reset();
      merge.bind(1, kMergePages);
      merge.run();
      more = conn.total_changes() - before >= 2;
      if (more) ++merged;
    }
    merge.reset();
    tx.commit();
    if (merged == 0) return MergeSlice::Nothing;
    return more ? MergeSlice::More : MergeSlice::AllMerged;
  } catch (const core::AppError& e) {
    core::append_debug_log("fts backfill: merging the index failed: " + e.text());
    return MergeSlice::Failed;
  }
}

// One slice of merging. A merge step writes a whole term's list of rows at once, and a common
// trigram's list at the upper levels spans most of the store: hundreds of milliseconds that no
// page budget can cut. So the merges run on the fill's own connection, which WAL lets write
// beside the store's connection without the store lock: commands reading the store never wait
// for them, and one that writes waits only in SQLite's busy wait for the step under way. A
// store without a second connection merges under the store lock.
MergeSlice merge_slice(db::Db& db, core::Clock& clock, LogCheckpointer& checkpointer, FillTimes& times) {
  const std::int64_t started = clock.monotonic_millis();
  MergeSlice slice = MergeSlice::Failed;
  if (db::Connection* own = checkpointer.own()) {
    // Waits, as the store's own commands do, for a command still writing.
    own->set_busy_timeout(db::kBusyTimeoutMillis);
    slice = merge_on(*own, clock);
    own->set_busy_timeout(0);
  } else {
    slice = db::lock_db(db, [&](db::Connection& conn) { return merge_on(conn, clock); });
  }
  times.merge_slice = std::max(times.merge_slice, clock.monotonic_millis() - started);
  return slice;
}

// Merges slice by slice, with a short pause after each, until FTS5 finds nothing more to
// merge; false when merging failed.
bool merge_until_done(db::Db& db, core::Clock& clock, LogCheckpointer& checkpointer, FillTimes& times) {
  for (;;) {
    const MergeSlice slice = merge_slice(db, clock, checkpointer, times);
    if (slice == MergeSlice::Failed) return false;
    if (slice == MergeSlice::Nothing) return true;
    checkpointer.run();
    clock.sleep_for(std::chrono::milliseconds(kFtsMergePauseMillis));
    if (slice == MergeSlice::AllMerged) return true;
  }
}

}  // namespace

void fts_backfill_task(db::Db& db) {
  core::Clock& clock = core::clock();
  clock.sleep_for(std::chrono::milliseconds(kFtsStartDelayMillis));
  if (db::read_setting(db, "fts_ready") == std::optional<std::string>("1")) {
    fts_index_ready.store(true, std::memory_order_relaxed);
    return;
  }
  std::optional<std::string> saved = db::read_setting(db, "fts_cursor");
  std::optional<std::int64_t> parsed = saved ? parse_cursor(*saved) : std::nullopt;
  std::int64_t cursor = parsed.value_or(std::numeric_limits<std::int64_t>::max());
  std::int64_t indexed = 0;
  const std::int64_t started = clock.monotonic_millis();
  FillTimes times;
  // Milliseconds of commit for each millisecond of rows, as the last chunk's commit took; before
  // the first chunk, as long again.
  double commit_per_row_ms = 1.0;
  // Milliseconds a row took in the last group of rows; none before the first, a row alone.
  std::optional<double> row_ms;

  try {
    LogCheckpointer checkpointer(db);
    // The guarded triggers, and a clean index when the saved progress cannot be trusted.
    bool ok = db::lock_db(db, [&](db::Connection& conn) {
      try {
        db::Transaction tx(conn);
        if (saved && !parsed) {
          conn.exec(
              "INSERT INTO msg_fts(msg_fts) VALUES('delete-all'); DELETE FROM settings WHERE "
              "key='fts_cursor'");
        }
        conn.exec(kDropTriggers);
        conn.exec(guarded_triggers());
        conn.exec(kFillMergeConfig);
        tx.commit();
        return true;
      } catch (const core::AppError& e) {
        core::append_debug_log("fts trigger creation failed: " + e.text());
        return false;
      }
    });
    if (!ok) return;
    checkpointer.run();

    for (;;) {
      enum class Step { Chunk, Done, Failed };
      Step step = db::lock_db(db, [&](db::Connection& conn) {
        const std::int64_t locked_at = clock.monotonic_millis();
        std::optional<std::int64_t> bottom;
        try {
          // A failure here is not the end of the walk: declaring a partial index ready would
          // hide the rows below the cursor from every later search, and the unguarded update
          // and delete triggers would then remove tokens those rows never had.
          {
            db::Statement bound = conn.prepare(
                "SELECT MIN(id) FROM (SELECT id FROM messages WHERE id < ?1 ORDER BY id DESC LIMIT ?2)");
            bound.bind_all(cursor, kFtsChunkSize);
            if (bound.step()) bottom = bound.column_optional_int(0);
          }
          if (!bottom) return Step::Done;
          db::Transaction tx(conn);
          std::vector<std::int64_t> ids;
          {
            db::Statement range =
                conn.prepare("SELECT id FROM messages WHERE id < ?1 AND id >= ?2 ORDER BY id DESC");
            range.bind_all(cursor, *bottom);
            while (range.step()) ids.push_back(range.column_int(0));
          }
          // A group of rows at a time, the groups newest first, so the chunk can stop at its time
          // budget with every row above the new cursor indexed and none below it. Each group is
          // one statement in ascending id order: FTS5 writes out what it holds as a new part of
          // the index at the start of every statement and before every row whose id is below the
          // last one's, so a statement per row, newest first, cost a part per row (three records
          // of the index a row), and a level that reaches 32 parts is merged inside the insert
          // that writes the 32nd: among rows of 2 ms, single rows took 15-30 ms of the processor,
          // which no check between rows could cut. A group takes the rows that fit in what is
          // left of the chunk's budgets, by the time the last group took per row.
          db::Statement insert =
              conn.prepare(std::string("INSERT INTO msg_fts(rowid, ") + kCols + ") SELECT id, " + kCols +
                           " FROM messages WHERE id >= ?1 AND id <= ?2 ORDER BY id");
          std::int64_t reached = *bottom;
          std::int64_t added = 0;
          const std::int64_t rows_from = clock.monotonic_millis();
          std::int64_t rows_ms = 0;
          for (std::size_t at = 0; at < ids.size();) {
            const std::int64_t group_from = clock.monotonic_millis();
            std::size_t rows = 1;
            if (row_ms) {
              const double held = static_cast<double>(group_from - locked_at);
              const double fit = std::min((static_cast<double>(kFtsChunkBudgetMillis) - held) / *row_ms,
                                          (static_cast<double>(kFtsHoldBudgetMillis) - held -
                                           static_cast<double>(rows_ms) * commit_per_row_ms) /
                                              (*row_ms * (1.0 + commit_per_row_ms)));
              // Sizes by powers of two, so a chunk compiles few statements.
              if (fit >= 2.0)
                rows = std::bit_floor(std::min(static_cast<std::size_t>(fit), kFtsRowsPerStatement));
            }
            rows = std::min(rows, ids.size() - at);
            insert.reset();
            insert.bind_all(ids[at + rows - 1], ids[at]);
            insert.run();
            at += rows;
            added += static_cast<std::int64_t>(rows);
            reached = ids[at - 1];
            const std::int64_t now = clock.monotonic_millis();
            // A group quicker than the clock's millisecond is taken to have lasted one.
            row_ms = static_cast<double>(now - group_from + 1) / static_cast<double>(rows);
            rows_ms = now - rows_from;
            const std::int64_t held = now - locked_at;
            if (held >= kFtsChunkBudgetMillis ||
                static_cast<double>(held) + static_cast<double>(rows_ms) * commit_per_row_ms >=
                    static_cast<double>(kFtsHoldBudgetMillis))
              break;
          }
          insert.reset();
          put_setting(conn, "fts_cursor", std::to_string(reached));
          const std::int64_t commit_from = clock.monotonic_millis();
          tx.commit();
          const std::int64_t commit_ms = clock.monotonic_millis() - commit_from;
          // A chunk of rows too quick to time foretells little; one millisecond stands for it.
          commit_per_row_ms =
              static_cast<double>(commit_ms) / static_cast<double>(std::max<std::int64_t>(rows_ms, 1));
          if (commit_ms >= times.chunk_commit) times = FillTimes{rows_ms, commit_ms, times.merge_slice};
          indexed += added;
          cursor = reached;
          return Step::Chunk;
        } catch (const core::AppError& e) {
          core::append_debug_log("fts backfill failed at id<" + std::to_string(cursor) + ": " + e.text());
          return Step::Failed;
        }
      });
      if (step == Step::Failed) return;
      if (step == Step::Done) break;
      checkpointer.run();
      clock.sleep_for(std::chrono::milliseconds(kFtsChunkPauseMillis));
      // Once sixteen parts stand on one level, they are merged before the next chunk.
      if (!merge_until_done(db, clock, checkpointer, times)) return;
    }

    // The finished index is merged four parts at a time, as FTS5 itself keeps it: a search
    // reads every part, and a rare word's search takes twice as long over thirty parts as over
    // five. This last merging takes about a second for 20,000 messages.
    bool four = db::lock_db(db, [&](db::Connection& conn) {
      try {
        db::Transaction tx(conn);
        conn.exec("INSERT INTO msg_fts(msg_fts, rank) VALUES('usermerge', 4)");
        tx.commit();
        return true;
      } catch (const core::AppError& e) {
        core::append_debug_log("fts backfill: merging the index failed: " + e.text());
        return false;
      }
    });
    if (!four || !merge_until_done(db, clock, checkpointer, times)) return;

    bool ready = db::lock_db(db, [&](db::Connection& conn) {
      try {
        db::Transaction tx(conn);
        conn.exec(kDropTriggers);
        conn.exec(final_triggers());
        conn.exec(kOwnMergeConfig);
        put_setting(conn, "fts_ready", "1");
        tx.commit();
        return true;
      } catch (const core::AppError& e) {
        core::append_debug_log("fts trigger creation failed: " + e.text());
        return false;
      }
    });
    if (!ready) return;
    checkpointer.cut_back();
  } catch (const core::AppError& e) {
    if (is_poisoned(e)) return;
    throw;
  }
  fts_index_ready.store(true, std::memory_order_relaxed);
  core::append_debug_log("fts backfill: indexed " + std::to_string(indexed) + " messages in " +
                         std::to_string(clock.monotonic_millis() - started) + "ms; longest chunk commit " +
                         std::to_string(times.chunk_commit) + " ms after " +
                         std::to_string(times.chunk_rows) + " ms of rows; longest merge slice " +
                         std::to_string(times.merge_slice) + " ms");
}

}  // namespace taveno::mail::search
