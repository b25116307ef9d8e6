#include "mail/search/fts_backfill.hpp"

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
// is cut back to nothing. A reader on another connection (the health check) is not waited for:
// the checkpoint then does what it can and the log is reused from its start later.
void truncate_log(db::Db& db) {
  db::lock_db(db, [](db::Connection& conn) {
    conn.set_busy_timeout(0);
    try {
      conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
    } catch (const core::AppError& e) {
      core::append_debug_log("fts backfill: the log was not cut back: " + e.text());
    }
    conn.set_busy_timeout(db::kBusyTimeoutMillis);
  });
}

bool is_poisoned(const core::AppError& e) {
  return e.reason() == core::ErrorReason::PoisonedLock;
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

  try {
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
        tx.commit();
        return true;
      } catch (const core::AppError& e) {
        core::append_debug_log("fts trigger creation failed: " + e.text());
        return false;
      }
    });
    if (!ok) return;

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
          // Row by row, newest first, so the chunk can stop at its time budget with every row
          // above the new cursor indexed and none below it.
          db::Statement insert = conn.prepare(std::string("INSERT INTO msg_fts(rowid, ") + kCols +
                                              ") SELECT id, " + kCols + " FROM messages WHERE id = ?1");
          std::int64_t reached = *bottom;
          std::int64_t added = 0;
          for (std::int64_t id : ids) {
            insert.reset();
            insert.bind(1, id);
            insert.run();
            ++added;
            reached = id;
            if (clock.monotonic_millis() - locked_at >= kFtsChunkBudgetMillis) break;
          }
          insert.reset();
          put_setting(conn, "fts_cursor", std::to_string(reached));
          tx.commit();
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
      clock.sleep_for(std::chrono::milliseconds(kFtsChunkPauseMillis));
    }

    bool ready = db::lock_db(db, [&](db::Connection& conn) {
      try {
        db::Transaction tx(conn);
        conn.exec(kDropTriggers);
        conn.exec(final_triggers());
        put_setting(conn, "fts_ready", "1");
        tx.commit();
        return true;
      } catch (const core::AppError& e) {
        core::append_debug_log("fts trigger creation failed: " + e.text());
        return false;
      }
    });
    if (!ready) return;
    truncate_log(db);
  } catch (const core::AppError& e) {
    if (is_poisoned(e)) return;
    throw;
  }
  fts_index_ready.store(true, std::memory_order_relaxed);
  core::append_debug_log("fts backfill: indexed " + std::to_string(indexed) + " messages in " +
                         std::to_string(clock.monotonic_millis() - started) + "ms");
}

}  // namespace taveno::mail::search
