#include "db/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"

namespace taveno::db {
namespace {

void run_pragma(Connection& conn, const char* sql) {
  // journal_mode answers with a row; every pragma runs to completion.
  conn.prepare(sql).run();
}

// Creates the store file 0600 when missing and narrows an existing store file, -wal or -shm of
// ours to 0600. Failures are left for SQLite's open to report in its own words (a missing
// folder, a write-protected file).
void make_store_files_private(const std::filesystem::path& file) {
  (void)core::open_private_file(file, O_RDWR);  // closed again at once
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = file.string() + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) != 0) (void)::chmod(name.c_str(), 0600);
  }
}

std::shared_ptr<Db> published_store(core::AppHandle& app) {
  std::shared_ptr<Db> db = app.state().get<Db>();
  if (!db) {
    core::append_debug_log("settings: the store was used before it was published");
    std::abort();
  }
  return db;
}

}  // namespace

Connection open_store(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kStoreFileName;
  make_store_files_private(file);
  Connection conn = Connection::open(file.string(), kStoreOpenFlags);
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

std::int64_t read_int(Connection& conn, const char* sql) {
  Statement stmt = conn.prepare(sql);
  return stmt.step() ? stmt.column_optional_int(0).value_or(0) : 0;
}

std::string describe_read_settings(Connection& conn) {
  const std::int64_t cache_kib = -read_int(conn, "PRAGMA cache_size");
  const std::int64_t map_bytes = read_int(conn, "PRAGMA mmap_size");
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

std::optional<std::string> read_setting(core::AppHandle& app, std::string_view key) {
  return read_setting(*published_store(app), key);
}

void save_setting(core::AppHandle& app, std::string_view key, std::string_view value) {
  save_setting(*published_store(app), key, value);
}

}  // namespace taveno::db
