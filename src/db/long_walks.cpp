/*
 * Holds the parts of the sliced and snapshot walks that need no template. Between slices it lets
 * waiting threads in and then calls the hooks, and for a snapshot it finds the store's file and
 * opens a second connection on it. The slice observer is shared by the whole process and has a
 * mutex of its own.
 */
#include "db/long_walks.hpp"

#include <sqlite3.h>

#include <mutex>
#include <thread>

namespace taveno::db {
namespace {

constexpr std::chrono::milliseconds kYieldBound{200};

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> f;
  return f;
}

}  // namespace

void slice_ended(Db& db, std::string_view walk, const StoreSlices& slices, bool more) {
  if (more) {
    const auto until = std::chrono::steady_clock::now() + kYieldBound;
    while (db.lock_waiters() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  if (slices.between) slices.between();
  std::function<void(std::string_view)> f;
  {
    const std::lock_guard<std::mutex> hold(observer_mutex());
    // Copied under the mutex and called outside it, so an observer may replace itself without
    // deadlocking.
    f = observer();
  }
  if (f) f(walk);
}

void set_slice_observer(std::function<void(std::string_view walk)> f) {
  const std::lock_guard<std::mutex> hold(observer_mutex());
  observer() = std::move(f);
}

std::string with_tail(const char* query, const char* tail) {
  const std::string_view text(query);
  // Searching from the end leaves an earlier ORDER BY, as in a subquery, in place: "SELECT id FROM
  // t ORDER BY d" with the tail "LIMIT 5" becomes "SELECT id FROM t LIMIT 5".
  const std::size_t order = text.rfind(" ORDER BY");
  if (order == std::string_view::npos) throw core::AppError::other("a listing query has no order");
  return std::string(text.substr(0, order)) + " " + tail;
}

std::optional<std::string> store_file(Db& db) {
  return lock_db(db, [](Connection& conn) -> std::optional<std::string> {
    const char* name = sqlite3_db_filename(conn.handle(), "main");
    if (!name || !*name) return std::nullopt;
    return std::string(name);
  });
}

Connection open_snapshot(const std::string& file) {
  Connection conn = open_store_readonly(file);
  conn.prepare(kMmapSizePragma).run();
  conn.prepare(kTempStorePragma).run();
  conn.exec("BEGIN");
  // A deferred transaction takes its snapshot at its first read; this one, so that the walk's
  // first statement already reads the same state as its last.
  conn.prepare("SELECT 1 FROM sqlite_master LIMIT 1").run();
  return conn;
}

}  // namespace taveno::db
