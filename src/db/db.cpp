#include "db/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "db/taveno_word.hpp"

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

// The log's longest length seen by any store's commit hook, in pages, and the page size.
std::atomic<std::int64_t> largest_log_pages{0};
std::atomic<std::int64_t> log_page_bytes{4096};

void note_log_length(int pages) {
  std::int64_t seen = largest_log_pages.load(std::memory_order_relaxed);
  while (pages > seen && !largest_log_pages.compare_exchange_weak(seen, pages, std::memory_order_relaxed)) {
  }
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

// The reading connections of one store file: opened as they are first needed, kept idle up to
// kIdleReaders, so the search box's keystrokes do not open a file each.
class StoreReaders {
 public:
  explicit StoreReaders(std::string file) : file_(std::move(file)) {}

  std::optional<Connection> take() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_) return std::nullopt;
      if (!idle_.empty()) {
        Connection c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    try {
      Connection c = open_store_readonly(file_);
      // The reader's pages come from the memory map, which shares the kernel's file cache with
      // the desk's connection; its own page cache stays at SQLite's small default.
      run_pragma(c, kMmapSizePragma);
      run_pragma(c, kTempStorePragma);
      register_taveno_word(c);
      register_taveno_lower(c);
      return c;
    } catch (const core::AppError& e) {
      core::log_throttled(
          "store-reader",
          "store: a reading connection did not open, the read takes the store lock: " + e.text());
      return std::nullopt;
    }
  }

  void give_back(Connection c) {
    c.rollback_if_open();
    std::lock_guard<std::mutex> g(m_);
    if (!closed_ && idle_.size() < kIdleReaders) idle_.push_back(std::move(c));
  }

  // Closes the idle connections; later reads take the store lock.
  void close() {
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    idle_.clear();
  }

 private:
  static constexpr std::size_t kIdleReaders = 4;
  std::string file_;
  std::mutex m_;
  bool closed_ = false;
  std::vector<Connection> idle_;
};

// Copies the log into the store on a connection and thread of its own. The desk's connection
// calls note() from inside each commit, under the store lock: it only records the log's length
// and wakes the thread, which runs a passive checkpoint (it copies what no reader still needs
// and never waits for the writer or a reader) while the desk goes on.
class StoreCheckpointer {
 public:
  explicit StoreCheckpointer(Connection own) : own_(std::move(own)), thread_([this] { run(); }) {}
  ~StoreCheckpointer() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  StoreCheckpointer(const StoreCheckpointer&) = delete;
  StoreCheckpointer& operator=(const StoreCheckpointer&) = delete;

  static int note(void* self, sqlite3*, const char*, int pages) {
    auto* me = static_cast<StoreCheckpointer*>(self);
    note_log_length(pages);
    if (pages < Db::kCheckpointPages) return SQLITE_OK;
    {
      std::lock_guard<std::mutex> g(me->m_);
      me->due_ = true;
    }
    me->cv_.notify_all();
    return SQLITE_OK;
  }

  std::int64_t done() const {
    std::lock_guard<std::mutex> g(m_);
    return done_;
  }

  bool wait_for(std::int64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return done_ >= count; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lk.unlock();
      try {
        own_.prepare("PRAGMA wal_checkpoint(PASSIVE)").run();
      } catch (const core::AppError& e) {
        // Another checkpoint under way (a backup's, the index fill's): the next commit past the
        // threshold asks again.
        core::log_throttled("store-checkpoint", "store: checkpoint failed: " + e.text());
      }
      lk.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  Connection own_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::int64_t done_ = 0;
  std::thread thread_;
};

Db::Db(Connection conn) : conn_(std::move(conn)) {
  const char* name = sqlite3_db_filename(conn_.handle(), "main");
  if (!name || !*name) return;  // a store in memory: no second connection can see it
  const std::string file(name);
  readers_ = std::make_unique<StoreReaders>(file);
  if (read_int(conn_, "PRAGMA wal_autocheckpoint") <= 0 || conn_.is_readonly()) return;
  log_page_bytes.store(read_int(conn_, "PRAGMA page_size"), std::memory_order_relaxed);
  try {
    Connection own = Connection::open(file, kExistingStoreOpenFlags);
    own.set_busy_timeout(0);
    run_pragma(own, "PRAGMA synchronous=NORMAL");
    checkpointer_ = std::make_unique<StoreCheckpointer>(std::move(own));
    // Takes the place of the automatic checkpoint, which is a log hook of its own.
    sqlite3_wal_hook(conn_.handle(), &StoreCheckpointer::note, checkpointer_.get());
  } catch (const core::AppError& e) {
    core::append_debug_log("store: checkpoints stay in the store's commits: " + e.text());
  }
}

Db::~Db() {
  if (checkpointer_) sqlite3_wal_hook(conn_.handle(), nullptr, nullptr);
}

void Db::close_file() {
  lock_db(*this, [&](Connection& c) {
    // The file is closed by its last connection, which is the one that copies the log back and
    // removes it: the readers and the checkpointer go first, the desk's own connection last.
    if (readers_) readers_->close();
    if (checkpointer_) sqlite3_wal_hook(c.handle(), nullptr, nullptr);
    checkpointer_.reset();
    c = Connection::open(":memory:", kStoreOpenFlags);
  });
}

std::int64_t Db::largest_log_bytes() {
  const std::int64_t pages = largest_log_pages.load(std::memory_order_relaxed);
  // Each frame of the log is a page and its 24-byte header, after the log's own 32 bytes.
  return pages == 0 ? 0 : 32 + pages * (log_page_bytes.load(std::memory_order_relaxed) + 24);
}

std::int64_t Db::checkpoints_done() const {
  return checkpointer_ ? checkpointer_->done() : 0;
}

bool Db::wait_for_checkpoints(std::int64_t count, std::chrono::milliseconds limit) const {
  return checkpointer_ && checkpointer_->wait_for(count, limit);
}

ReaderLease::ReaderLease(Db& db) : db_(db) {
  if (db_.readers_) conn_ = db_.readers_->take();
}

ReaderLease::~ReaderLease() {
  if (conn_) db_.readers_->give_back(std::move(*conn_));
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
