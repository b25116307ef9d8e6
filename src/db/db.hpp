#pragma once
// The shared store state: the one connection to tavenomail.db behind the one store lock, the
// opening of the store, and the settings table's key/value helpers.
#include <atomic>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_handle.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/store_lock_marker.hpp"
#include "db/lock_timing.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

inline constexpr const char* kStoreFileName = "tavenomail.db";
inline constexpr int kBusyTimeoutMillis = 5000;
// The store lock serialises all use, so SQLite adds no mutex of its own.
inline constexpr int kStoreOpenFlags = kOpenReadWrite | kOpenCreate | kOpenUri | kOpenNoMutex;
// For short-lived checking connections beside the store's own.
inline constexpr int kReadOnlyOpenFlags = kOpenReadOnly | kOpenUri | kOpenNoMutex;
// A store file that must already be there: opening never creates a new empty one.
inline constexpr int kExistingStoreOpenFlags = kOpenReadWrite | kOpenUri | kOpenNoMutex;

// Reading a search page or a list touches rows all over a store of a few gigabytes; SQLite's
// default 2 MB page cache makes nearly every one a read from the file. Sized for a desktop: the
// store mapped into memory up to 2 GiB (the kernel's cache then serves reads without a copy),
// sorts and temporary tables in memory, and a page cache of 64 MiB grown only as pages are read
// or written. With the store mapped, a search runs as fast over 16 MiB of page cache as over
// 256 MiB; what the page cache holds is mostly pages a transaction has changed, and a first
// sync of a large mailbox writes what does not fit into the log before its commit instead of
// holding all of it in memory.
inline constexpr const char* kCacheSizePragma = "PRAGMA cache_size=-65536";
inline constexpr const char* kMmapSizePragma = "PRAGMA mmap_size=2147418112";
inline constexpr const char* kTempStorePragma = "PRAGMA temp_store=MEMORY";

// Opens (creating when missing) <data_dir>/tavenomail.db for the desk's own connection. The store
// holds the user's mail: a missing file is created 0600 before SQLite sees it (SQLite gives its
// -wal and -shm files the store file's mode), and an existing store file, -wal or -shm open to
// group or others is narrowed to 0600, whatever the umask. Then busy
// timeout 5000 ms, then journal_mode WAL, synchronous NORMAL, foreign_keys ON and
// journal_size_limit 4 MiB, in that order, then the read settings above. A store that SQLite
// could open only read-only (a write-protected file) fails with "database error: attempt to write a readonly
// database" instead of running without a writable store. Runs on the start-up thread; no lock.
Connection open_store(const std::filesystem::path& data_dir);

// The first column of the first row of `sql` (a pragma's value), or 0 when it has no row or
// the value is NULL.
std::int64_t read_int(Connection& conn, const char* sql);

// "store: page cache 64 MiB, memory map 2047 MiB, temporary tables in memory": what SQLite took
// of the read settings (the map is capped by how SQLite was built), for the start-up log.
std::string describe_read_settings(Connection& conn);

// Opens `file` read-only with the same busy timeout, for the health check, the maintenance
// integrity check and the validation of a backup. taveno_word is not registered on it.
Connection open_store_readonly(const std::filesystem::path& file);

class Db;
template <class F>
decltype(auto) lock_db(Db& db, F&& f, std::source_location where = std::source_location::current());
template <class F>
decltype(auto) read_db(Db& db, F&& f, std::source_location where = std::source_location::current());

class StoreReaders;
class StoreCheckpointer;

// The one connection behind the one store lock. Created once at start-up after init_schema,
// then shared for the life of the process.
//
// Beside it, for a store that is a file: reading connections for the reads that must never wait
// for the lock nor hold it (read_db), and a checkpointer with a connection and a thread of its
// own. SQLite's automatic checkpoint would copy the log into the store inside whichever commit
// crosses its threshold, under the store lock, and on a disk busy with other writes that copy
// stalled a 33 ms commit for a second and more; so the desk's connection only notes how long
// the log has grown, and the checkpointer copies it between writes, outside the lock.
class Db {
 public:
  explicit Db(Connection conn);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool poisoned() const { return mutex_.poisoned(); }
  // Threads waiting for the store lock at this moment.
  int lock_waiters() const { return mutex_.waiting(); }

  // Log pages at which the checkpointer copies the log into the store (SQLite's own threshold).
  static constexpr int kCheckpointPages = 1000;
  // Whether checkpoints run outside the store lock (a store that is a file).
  bool checkpoints_outside_lock() const { return checkpointer_ != nullptr; }
  // Checkpoints the checkpointer has finished since the store was opened.
  std::int64_t checkpoints_done() const;
  // Waits until the checkpointer has finished `count` checkpoints, at most `limit`; false when
  // it has not by then or the store has no checkpointer. Needs no store lock.
  bool wait_for_checkpoints(std::int64_t count, std::chrono::milliseconds limit) const;

  // The largest the store's log has been in this process, in bytes (0 before any store that is a
  // file has committed): how far the log grew between checkpoints, for the benchmarks.
  static std::int64_t largest_log_bytes();

  // At the desk's exit: closes the store file (its readers, its checkpointer, then the desk's
  // connection, in place of which an empty store in memory answers any task still running, so
  // such a task fails instead of writing). Takes the store lock.
  void close_file();

 private:
  template <class F>
  friend decltype(auto) lock_db(Db& db, F&& f, std::source_location where);
  template <class F>
  friend decltype(auto) read_db(Db& db, F&& f, std::source_location where);
  friend class ReaderLease;

  Connection conn_;
  core::PoisonableMutex mutex_;
  // Set as a fault leaves a holder of the lock: what the readers check instead of the lock.
  std::atomic<bool> fault_seen_{false};
  std::unique_ptr<StoreReaders> readers_;
  std::unique_ptr<StoreCheckpointer> checkpointer_;
};

// One reading connection of the store, taken from its idle ones (or newly opened) and given
// back when the lease ends; none where the store is not a file or a reader cannot open.
class ReaderLease {
 public:
  explicit ReaderLease(Db& db);
  ~ReaderLease();
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Connection* get() { return conn_ ? &*conn_ : nullptr; }

 private:
  Db& db_;
  std::optional<Connection> conn_;
};

// Runs f(Connection&) under the store lock and returns its result. An AppError leaving f (a
// constraint violation, a strict row-read failure, a refusal) passes through and leaves the lock
// usable; any other exception is a fault: it poisons the lock for the rest of the process and
// propagates. Once poisoned, every call throws AppError Other "poisoned lock: another task
// failed inside". Statements must be created and finished inside f. Not re-entrant: calling it
// again on the same thread would deadlock (asserted in debug builds). Never wait on the network,
// a timer or a dialog inside f. The wait and the hold are timed against the caller's line
// (lock_timing.hpp).
template <class F>
decltype(auto) lock_db(Db& db, F&& f, std::source_location where) {
  assert(!core::holds_store_lock() && "lock_db entered while this thread already holds the store lock");
  detail::LockTimer timer(where);
  return db.mutex_.with_lock([&]() -> decltype(auto) {
    detail::HoldEnd hold(timer);
    core::StoreLockMarker marker;
    try {
      return std::forward<F>(f)(db.conn_);
    } catch (const core::AppError&) {
      throw;
    } catch (...) {
      db.fault_seen_.store(true, std::memory_order_relaxed);  // the lock poisons as this leaves
      throw;
    }
  });
}

// Runs f(Connection&) on a reading connection of the store inside one read transaction, without
// the store lock: WAL gives it one consistent state of the store, as of its first read, while
// the desk's connection goes on writing, and it neither waits for nor stops any holder of the
// lock. For reads that may take long over a large store (the search and its count). The
// connection is read-only and knows taveno_word and taveno_lower. A poisoned store lock still
// refuses, as every use of the store does; a store that is not a file, or whose reader cannot
// open, is read under the store lock instead.
template <class F>
decltype(auto) read_db(Db& db, F&& f, std::source_location where) {
  // Not db.poisoned(), which waits for the store lock.
  if (db.fault_seen_.load(std::memory_order_relaxed))
    throw core::AppError::other(core::kPoisonedLockText, core::ErrorReason::PoisonedLock);
  ReaderLease lease(db);
  Connection* conn = lease.get();
  if (!conn) return lock_db(db, std::forward<F>(f), where);
  conn->exec("BEGIN");
  struct EndRead {
    Connection& c;
    ~EndRead() { c.rollback_if_open(); }
  } end{*conn};
  return std::forward<F>(f)(*conn);
}

// The value of `key` in settings, or nothing when the key is absent, its value is NULL, the
// statement fails or the lock is poisoned (failures are logged, throttled, under "settings").
// Takes the store lock; the caller must not hold it.
std::optional<std::string> read_setting(Db& db, std::string_view key);

// Upserts `value` under `key`. A poisoned lock or a failing statement is logged (throttled,
// under "settings") and otherwise ignored. Takes the store lock; the caller must not hold it.
void save_setting(Db& db, std::string_view key, std::string_view value);

// The same two over the Db published on the application handle, for code that holds only the
// handle. The store is published before any command or task runs, so a call before that is a
// programming error: it is logged and stops the process.
std::optional<std::string> read_setting(core::AppHandle& app, std::string_view key);
void save_setting(core::AppHandle& app, std::string_view key, std::string_view value);

}  // namespace taveno::db
