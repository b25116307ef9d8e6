#include "db/db.hpp"

#include "core/debug_log.hpp"

namespace taveno::db {
namespace {

void run_pragma(Connection& conn, const char* sql) {
  // journal_mode answers with a row; every pragma runs to completion.
  conn.prepare(sql).run();
}

}  // namespace

Connection open_store(const std::filesystem::path& data_dir) {
  Connection conn = Connection::open((data_dir / kStoreFileName).string(), kStoreOpenFlags);
  // SQLite falls back to read-only without a word when the file refuses writing; a desk that
  // cannot write its store must not start as if it could.
  if (conn.is_readonly()) throw core::AppError::db("attempt to write a readonly database");
  conn.set_busy_timeout(kBusyTimeoutMillis);
  run_pragma(conn, "PRAGMA journal_mode=WAL");
  run_pragma(conn, "PRAGMA synchronous=NORMAL");
  run_pragma(conn, "PRAGMA foreign_keys=ON");
  run_pragma(conn, "PRAGMA journal_size_limit=4194304");
  run_pragma(conn, kCacheSizePragma);
  run_pragma(conn, kMmapSizePragma);
  run_pragma(conn, kTempStorePragma);
  return conn;
}

std::string describe_read_settings(Connection& conn) {
  auto read = [&](const char* sql) {
    Statement stmt = conn.prepare(sql);
    return stmt.step() ? stmt.column_optional_int(0).value_or(0) : 0;
  };
  const std::int64_t cache_kib = -read("PRAGMA cache_size");
  const std::int64_t map_bytes = read("PRAGMA mmap_size");
  return "store: page cache " + std::to_string(cache_kib / 1024) + " MiB, memory map " +
         std::to_string(map_bytes >> 20) + " MiB, temporary tables in memory";
}

Connection open_store_readonly(const std::filesystem::path& file) {
  Connection conn = Connection::open(file.string(), kReadOnlyOpenFlags);
  conn.set_busy_timeout(kBusyTimeoutMillis);
  return conn;
}

std::optional<std::string> read_setting(Db& db, std::string_view key) {
  try {
    return lock_db(db, [&](Connection& c) -> std::optional<std::string> {
      Statement stmt = c.prepare("SELECT value FROM settings WHERE key = ?1");
      stmt.bind(1, key);
      if (!stmt.step()) return std::nullopt;
      return stmt.column_optional_text(0);
    });
  } catch (const core::AppError& e) {
    core::log_throttled("settings", "settings: could not read \"" + std::string(key) + "\": " + e.text());
    return std::nullopt;
  }
}

void save_setting(Db& db, std::string_view key, std::string_view value) {
  try {
    lock_db(db, [&](Connection& c) {
      Statement stmt = c.prepare(
          "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
          "excluded.value");
      stmt.bind(1, key);
      stmt.bind(2, value);
      stmt.run();
    });
  } catch (const core::AppError& e) {
    core::log_throttled("settings", "settings: could not save \"" + std::string(key) + "\": " + e.text());
  }
}

}  // namespace taveno::db
