#include "services/maintenance.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

std::int64_t parse_seconds(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view v(*text);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
    v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

std::optional<std::string> stored_check_time(db::Connection& c) {
  try {
    db::Statement s = c.prepare("SELECT value FROM settings WHERE key='last_integrity_check'");
    if (!s.step()) return std::nullopt;
    return s.column_optional_text(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

// Runs `f` under the store lock; false when the lock is poisoned, which ends the task quietly.
template <class F>
bool under_lock(db::Db& db, F&& f) {
  try {
    db::lock_db(db, std::forward<F>(f));
    return true;
  } catch (const core::AppError& e) {
    if (e.kind() == core::ErrorKind::Other && e.detail() == core::kPoisonedLockText) return false;
    throw;
  }
}

void ignore_failure(db::Connection& c, const char* sql) {
  try {
    c.exec(sql);
  } catch (const core::AppError&) {
    // Upkeep failures only change what is logged.
  }
}

}  // namespace

std::optional<std::string> quick_check_blocking(const fs::path& store) {
  std::optional<db::Connection> conn;
  try {
    conn.emplace(db::Connection::open(store.string(), db::kReadOnlyOpenFlags));
  } catch (const core::AppError&) {
    return std::nullopt;
  }
  try {
    conn->set_busy_timeout(db::kBusyTimeoutMillis);
  } catch (const core::AppError&) {
    // The check runs without the wait all the same.
  }
  try {
    db::Statement s = conn->prepare("PRAGMA quick_check(1)");
    if (!s.step()) return std::string("error");
    return s.column_text(0);
  } catch (const core::AppError&) {
    return std::string("error");
  }
}

void run_maintenance(const MaintenanceDeps& d) {
  const auto log = d.log ? d.log : [](std::string_view l) { core::append_debug_log(l); };
  core::Clock& clock = core::clock();
  clock.sleep_for(d.start_delay);
  const std::int64_t now = clock.now_seconds();
  const std::shared_ptr<db::Db> shared = d.db ? d.db() : nullptr;
  if (!shared) return;
  db::Db& db = *shared;
  try {
    std::int64_t last = 0;
    if (!under_lock(db, [&](db::Connection& c) { last = parse_seconds(stored_check_time(c)); })) return;

    std::int64_t started = clock.monotonic_millis();
    if (!under_lock(db, [](db::Connection& c) {
          try {
            db::Statement s = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
            s.run();
          } catch (const core::AppError&) {
            // A checkpoint that cannot run now is tried again at the next start.
          }
        }))
      return;
    log("maintenance: wal checkpoint took " + std::to_string(clock.monotonic_millis() - started) + "ms");

    if (now - last > kIntegrityIntervalSeconds) {
      started = clock.monotonic_millis();
      std::string result = "skipped";
      try {
        const fs::path store = d.data_dir() / db::kStoreFileName;
        // This task is a pool task of its own: the check runs here, on a connection of its own,
        // while the store lock stays free for everyone else.
        if (auto answer = d.quick_check(store)) result = *answer;
      } catch (const std::exception&) {
        result = "skipped";
      }
      const bool damaged = result != "skipped" && result != "ok";
      const bool held = under_lock(db, [&](db::Connection& c) {
        if (result != "skipped") {
          if (damaged) ignore_failure(c, "REINDEX;");
          try {
            // Kept until a check finds the store sound again, so the page can say so at every start.
            db::Statement damage = damaged ? c.prepare(
                                                 "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                                           : c.prepare("DELETE FROM settings WHERE key = ?1");
            damage.bind(1, std::string(kStoreDamageKey));
            if (damaged) damage.bind(2, result);
            damage.run();
          } catch (const core::AppError&) {
            // The next check writes it again.
          }
          try {
            db::Statement s = c.prepare(
                "INSERT INTO settings (key, value) VALUES ('last_integrity_check', ?1) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
            s.bind(1, std::to_string(now));
            s.run();
          } catch (const core::AppError&) {
            // The next start checks again.
          }
        }
      });
      if (!held) return;
      log("maintenance: integrity check on its own connection (" + result + ") took " +
          std::to_string(clock.monotonic_millis() - started) + "ms, nothing waited");
      if (damaged && d.on_damage) d.on_damage(result);
    }

    std::int64_t marked = 0;
    std::int64_t changed = 0;
    // Both walk the store beside the lock and write in slices of their own.
    if (db.poisoned()) return;
    if (d.mark_replied_leads) marked = d.mark_replied_leads(db, core::clock().now_seconds());
    if (db.poisoned()) return;
    if (d.recompute_answered_leads) changed = d.recompute_answered_leads(db);
    if (marked > 0)
      log("outreach: marked " + std::to_string(marked) + " lead(s) as already-replied at startup");
    if (changed > 0)
      log("outreach: " + std::to_string(changed) + " lead(s) changed hands (answered / waiting on us)");
  } catch (const std::exception& e) {
    log(std::string("maintenance: stopped early \u2014 ") + e.what());
  }
}

nlohmann::ordered_json db_health(const core::Args&, core::Ctx& ctx) {
  return db::lock_db(ctx.db(), [](db::Connection& c) {
    db::Statement s = c.prepare("SELECT COUNT(*) FROM messages");
    s.step();
    return s.column_int(0);
  });
}

}  // namespace taveno::services
