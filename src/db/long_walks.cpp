#include "db/long_walks.hpp"

#include <sqlite3.h>

#include <mutex>

namespace taveno::db {
namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> f;
  return f;
}

}  // namespace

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

void slice_ended(std::string_view walk) {
  std::function<void(std::string_view)> f;
  {
    const std::lock_guard<std::mutex> hold(observer_mutex());
    f = observer();
  }
  if (f) f(walk);
}

void set_slice_observer(std::function<void(std::string_view walk)> f) {
  const std::lock_guard<std::mutex> hold(observer_mutex());
  observer() = std::move(f);
}

}  // namespace taveno::db
