/*
 * Replaces the mail store with a backup in two stages, split by a restart. While the desk runs, a
 * chosen file is checked, copied into the data folder, checked again and left under a staged name.
 * At a later start apply_staged_restore writes a mark, moves the current store aside and renames
 * the staged file into its place. Then finish_restore reads the mark, carries over what it can
 * from the old store, holds back unsent mail and removes the mark. Disk changes go through
 * SwapFiles, whose operations report errors as text, and the mark is what links the two start-up
 * steps.
 */
#include "services/backup_restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "core/step_probe.hpp"
#include "db/db.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "platform/data_dirs.hpp"
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"
#include "services/backup_export.hpp"
#include "services/quit_restart.hpp"
#include "services/restore_carry.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNotOurs =
    "That file isn't an TavenoDesk backup. Choose the .tavenodesk file you saved with \"Save a backup\".";

struct Signature {
  const char* table;
  const char* columns;
};
// The least a file must have to count as a backup. validate_backup_file compiles one SELECT per
// row, so a table lacking one of these columns is refused by name.
constexpr Signature kSignature[] = {
    {"messages", "account_id, folder, uid, message_id"},
    {"accounts", "id, email"},
    {"leads", "id, email"},
    {"sequences", "id, lead_id, status"},
};

// A query that fails, finds no row or yields NULL counts as 0. For the table count in
// validate_backup_file this means refusal; for the figures shown to the user it only means a 0.
std::int64_t count_or_zero(db::Connection& c, const char* sql) {
  try {
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_optional_int(0).value_or(0) : 0;
  } catch (const core::AppError&) {
    return 0;
  }
}

std::optional<std::int64_t> newest_or_null(db::Connection& c) {
  try {
    db::Statement s = c.prepare("SELECT MAX(date_ts) FROM messages");
    // MAX over an empty table still gives one row, holding NULL, so a backup without messages
    // answers none.
    return s.step() ? s.column_optional_int(0) : std::nullopt;
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

fs::path companion(const fs::path& file, const char* suffix) {
  return fs::path(file.string() + suffix);
}

// Longest text or blob a value read from a backup may grow to: the counts and the newest date
// never need more, and a crafted column cannot make the check allocate without bound.
constexpr int kOutsideValueLimit = 1 << 20;
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr unsigned long long kFreeSpaceMargin = 64ULL << 20;

// Guards g_desk_code, which is written by install_desk_schema_code and copied by foreign_code.
std::mutex g_code_mutex;
std::vector<SchemaCode> g_desk_code;

// A file from outside, opened so that nothing in its name or beside it steers SQLite: a file
// URI with every unsafe byte escaped, immutable (no -wal, -shm or -journal is read or made),
// read-only, with schema code untrusted.
db::Connection open_outside_file(const fs::path& file) {
  const std::string uri = platform::file_uri(file);
  if (uri.empty()) throw core::AppError::other(kNotOurs);
  db::Connection c = db::Connection::open(uri + "?immutable=1", db::kReadOnlyOpenFlags);
  c.exec("PRAGMA trusted_schema=OFF");
  sqlite3_limit(c.handle(), SQLITE_LIMIT_LENGTH, kOutsideValueLimit);
  return c;
}

// True when the file has a trigger or view that does not match a known one in type, name and SQL
// text. One changed character in the SQL is enough, and with an empty list every trigger or view
// is foreign.
bool foreign_code(db::Connection& c) {
  std::vector<SchemaCode> allowed;
  {
    std::lock_guard<std::mutex> g(g_code_mutex);
    // Works on a copy, so the mutex is not held while the outside file is being read.
    allowed = g_desk_code;
  }
  try {
    db::Statement s = c.prepare("SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger','view')");
    while (s.step()) {
      SchemaCode code{s.column_text(0), s.column_text(1), s.column_optional_text(2).value_or("")};
      bool known = false;
      for (const auto& a : allowed) known = known || a == code;
      if (!known) return true;
    }
  } catch (const core::AppError&) {
    return true;  // a schema that cannot be listed is not one the desk wrote
  }
  return false;
}

}  // namespace

nlohmann::ordered_json backup_info_json(const BackupInfo& i) {
  nlohmann::ordered_json j;
  j["path"] = i.path;
  j["fileName"] = i.fileName;
  j["sizeMb"] = i.sizeMb;
  j["messages"] = i.messages;
  j["accounts"] = i.accounts;
  j["leads"] = i.leads;
  // The key is present even without a date, with null as its value.
  j["newestMessage"] =
      i.newestMessage ? nlohmann::ordered_json(*i.newestMessage) : nlohmann::ordered_json(nullptr);
  return j;
}

// Replaces the whole list. It must run before the first check of a backup, or the desk's own
// triggers and views are taken for foreign code.
void install_desk_schema_code(std::vector<SchemaCode> code) {
  std::lock_guard<std::mutex> g(g_code_mutex);
  g_desk_code = std::move(code);
}

// Goes from cheap to costly: path and size, opening, integrity, table names, columns, foreign
// code, then the figures. It writes nothing, and each refusal is an AppError with a sentence for
// the user. It runs on the user's file and again on the staged copy.
BackupInfo validate_backup_file(const fs::path& file) {
  if (!file.is_absolute())
    throw core::AppError::other("Couldn't read that file \u2014 the path is not absolute");
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw core::AppError::other("Couldn't read that file \u2014 " + ec.message());
  if (size < 4096)
    throw core::AppError::other(
        "That file is too small to be an TavenoDesk backup. It may not have finished downloading.");

  std::optional<db::Connection> conn;
  try {
    conn.emplace(open_outside_file(file));
  } catch (const core::AppError&) {
    throw core::AppError::other(kNotOurs);
  }
  db::Connection& c = *conn;

  std::string check;
  try {
    db::Statement s = c.prepare("PRAGMA quick_check");
    // A sound database gives the single row "ok". The first row is enough: other text is a
    // description of damage, and no row leaves `check` empty, which is refused as well.
    if (s.step()) check = s.column_optional_text(0).value_or("");
  } catch (const core::AppError& e) {
    throw core::AppError::other("Couldn't read that backup \u2014 " + e.detail());
  }
  if (check != "ok")
    throw core::AppError::other(
        "That backup is damaged, so it hasn't been used. Keep it, and try another copy if you have one "
        "\u2014 "
        "nothing on this computer has been changed.");

  // Counts only real tables, so a view called "messages" does not pass. All four names are needed:
  // a count of 3 is refused.
  const std::int64_t tables =
      count_or_zero(c,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                    "('messages','accounts','leads','sequences')");
  if (tables <= 3)
    throw core::AppError::other(
        "That's a database, but not an TavenoDesk one. Choose the .tavenodesk file you saved with \"Save a "
        "backup\".");

  for (const auto& sig : kSignature) {
    try {
      // Preparing is enough, as SQLite resolves table and column names when it compiles the
      // statement. It is never stepped, so no row is read.
      c.prepare(std::string("SELECT ") + sig.columns + " FROM " + sig.table + " LIMIT 0");
    } catch (const core::AppError&) {
      throw core::AppError::other(
          std::string("That file looks like a database but not like an TavenoDesk backup: its \"") +
          sig.table +
          "\" is missing something TavenoDesk needs. Nothing has been changed. Choose the "
          ".tavenodesk file you saved with \"Save a backup\".");
    }
  }

  if (foreign_code(c))
    throw core::AppError::other(
        "This backup holds database code TavenoDesk did not write, so it was not restored.");

  BackupInfo info;
  info.path = path_text(file);
  info.fileName = path_text(file.filename());
  // Mebibytes to one decimal: 5,000,000 bytes are 4.768, times ten and rounded 48, so 4.8.
  info.sizeMb = std::round(static_cast<double>(size) / 1048576.0 * 10.0) / 10.0;
  info.messages = count_or_zero(c, "SELECT COUNT(*) FROM messages");
  info.accounts = count_or_zero(c, "SELECT COUNT(*) FROM accounts");
  info.leads = count_or_zero(c, "SELECT COUNT(*) FROM leads");
  info.newestMessage = newest_or_null(c);
  return info;
}

bool SwapFiles::exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Like the other operations that change the disk through this class, it announces the step to the
// step probe first, then answers nullopt on success or the system's text. An existing target file
// is replaced.
std::optional<std::string> SwapFiles::rename(const fs::path& from, const fs::path& to) {
  core::reach_step(core::StepKind::StoreWrite);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

void SwapFiles::remove_quietly(const fs::path& p) {
  core::reach_step(core::StepKind::StoreWrite);
  std::error_code ec;
  fs::remove(p, ec);
}

// write may take fewer bytes than it was given, so the loop moves on by what was taken: of 100
// bytes with 60 written, the next call offers the last 40. A result of 0 is reported as a full
// disk, since retrying could go on forever.
std::optional<std::string> SwapFiles::write(int fd, const char* data, std::size_t size) {
  core::reach_step(core::StepKind::StoreWrite);
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) return std::string(std::strerror(ENOSPC));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> SwapFiles::sync(int fd) {
  core::reach_step(core::StepKind::StoreWrite);
  if (::fsync(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::optional<std::string> SwapFiles::sync_folder(const fs::path& dir) {
  core::reach_step(core::StepKind::StoreWrite);
  if (const std::error_code err = core::fsync_folder(dir)) return std::string(std::strerror(err.value()));
  return std::nullopt;
}

std::optional<std::string> SwapFiles::checkpoint(const fs::path& store) {
  try {
    db::Connection c = db::Connection::open(store.string(), db::kExistingStoreOpenFlags);
    c.set_busy_timeout(db::kBusyTimeoutMillis);
    db::Statement s = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (s.step() && s.column_int(0) != 0) return std::string("the write-ahead log is busy");
    return std::nullopt;
  } catch (const core::AppError& e) {
    return e.text();
  }
}

namespace {
// Writes the restore's mark, on disk (file and folder) when it answers nullopt.
std::optional<std::string> write_mark(const fs::path& mark, const std::string& text, SwapFiles& files) {
  // No O_EXCL here: a mark left by an earlier start is cut to nothing and written again.
  core::UniqueFd fd = core::open_private_file(mark, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (!fd) return std::string(std::strerror(errno));
  if (auto err = files.write(fd.get(), text.data(), text.size())) return err;
  if (auto err = files.sync(fd.get())) return err;
  // Syncing the file alone does not make its name last; the folder entry needs its own sync.
  return files.sync_folder(mark.parent_path());
}
}  // namespace

// For 0 this gives "tavenomail.replaced-19700101-000000.db".
std::string replaced_store_name(std::int64_t unix_seconds) {
  return "tavenomail.replaced-" + utc_file_stamp(unix_seconds, "%Y%m%d-%H%M%S", "previous") + ".db";
}

// Its refusals come back as log lines, not exceptions, and leave the current store in place. An
// invalid staged file is deleted, while one whose mark or rename failed stays staged for another
// start. `moved_aside` is set only after a completed swap, and `fatal` only when the old store
// could not be put back.
RestoreResult apply_staged_restore(const fs::path& dir, SwapFiles& files,
                                   const std::function<void(std::string_view)>& log) {
  RestoreResult result;
  const fs::path staged = dir / kStagedRestoreFileName;
  const fs::path store = dir / db::kStoreFileName;
  // A staging copy that never reached its name was cut off part-way; it is no backup.
  if (files.exists(dir / kStagingFileName)) files.remove_quietly(dir / kStagingFileName);
  if (!files.exists(staged)) return result;

  try {
    // The file has lain on disk since it was staged, so it is checked once more before the current
    // store is touched.
    validate_backup_file(staged);
  } catch (const core::AppError& e) {
    log(std::string("restore: staged backup failed its final check (") + e.what() +
        ") \u2014 left the current mail alone.");
    files.remove_quietly(staged);
    return result;
  }

  const fs::path aside = dir / replaced_store_name(core::clock().now_seconds());
  // The restored store holds sends that have gone out since the backup was made as not sent
  // yet. The mark is on disk before anything moves, and it stays until a start has held them
  // all back, however often a start is cut off in between.
  const fs::path mark = dir / kRestoreMarkFileName;
  if (auto err = write_mark(mark, aside.string(), files)) {
    log("restore: could not note the restore on disk (" + *err + ") \u2014 nothing was changed.");
    // The mark may be partly written. Left behind, it would make finish_restore hold back the
    // sends of a store that was never replaced.
    files.remove_quietly(mark);
    return result;
  }
  const bool had_store = files.exists(store);
  // The desk never closes its store connection, so the write-ahead log normally still holds
  // committed transactions. Fold it into the main file first; when that is impossible, the log
  // and its index travel with the store instead of being thrown away.
  bool wal_travels = false;
  // `checkpoint` answers a value on failure, so the log travels only when folding it in did not
  // work.
  if (had_store && files.exists(companion(store, "-wal")) && files.checkpoint(store)) wal_travels = true;
  if (had_store) {
    if (auto err = files.rename(store, aside)) {
      log("restore: could not move the current mail aside (" + *err + ") \u2014 nothing was changed.");
      files.remove_quietly(mark);
      return result;
    }
    if (wal_travels) {
      // SQLite finds a log by the database's own name plus "-wal", so both companions must take
      // the new name with the store.
      files.rename(companion(store, "-wal"), companion(aside, "-wal"));
      files.rename(companion(store, "-shm"), companion(aside, "-shm"));
    }
  }
  // At this moment no file carries the store's name. If this rename fails, the steps above are
  // undone in reverse order.
  if (auto err = files.rename(staged, store)) {
    log("restore: swap failed (" + *err + ") \u2014 putting the original back.");
    if (had_store) {
      if (auto back = files.rename(aside, store)) {
        // The old store is intact under its new name but nothing stands in its place, so the
        // caller gets a text that says where to find it.
        result.fatal = "restore: the swap failed and the current mail could not be put back (" + *back +
                       "). It is kept at " + aside.string() + ".";
        return result;
      }
      if (wal_travels) {
        files.rename(companion(aside, "-wal"), companion(store, "-wal"));
        files.rename(companion(aside, "-shm"), companion(store, "-shm"));
      }
    }
    // The original store is back, so its sequences must not be paused by a mark of a restore that
    // did not happen.
    files.remove_quietly(mark);
    return result;
  }
  // No write-ahead log of the old store may be applied to the restored one.
  files.remove_quietly(companion(store, "-wal"));
  files.remove_quietly(companion(store, "-shm"));
  log("restore: swapped in the backup. Previous mail kept at " + aside.string());
  result.moved_aside = aside;
  return result;
}

}  // namespace taveno::services

namespace taveno::services {
namespace {

constexpr const char* kLiveStore =
    "That is the mail on this computer, not a backup. Choose the .tavenodesk file you saved with \"Save a "
    "backup\".";

core::AppError copy_failed(const std::string& why, double size_mb) {
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.0f", size_mb);
  return core::AppError::other("Couldn't copy the backup into place (" + why +
                               "). Check there is enough free space \u2014 it needs about " + mb + " MB.");
}

bool is_live_store(const fs::path& path, const fs::path& live) {
  if (path == live) return true;
  // "./", "//" or a link name the same file under another spelling.
  std::error_code ec;
  // When one of the files does not exist, as on a first start without a store, the comparison
  // fails and the answer is false.
  return fs::equivalent(path, live, ec) && !ec;
}

// Copies `from` into `part`; nullopt on success, else the system's text.
std::optional<std::string> copy_into(const fs::path& from, const fs::path& part, SwapFiles& files) {
  // Opening a FIFO would normally wait for a writer; O_NONBLOCK returns at once and the file type
  // check then refuses it.
  core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  core::UniqueFd out = core::open_private_file(part, O_WRONLY | O_EXCL | O_NOFOLLOW);
  if (!out) return std::string(std::strerror(errno));
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    if (auto err = files.write(out.get(), buf.data(), static_cast<std::size_t>(n))) return err;
  }
  // On disk before the caller renames it, so the staged name does not stand for half-written data.
  return files.sync(out.get());
}

}  // namespace

BackupInfo stage_backup(const fs::path& path, const fs::path& dir, SwapFiles& files) {
  // The live store is named before it is read: its newest work is in its write-ahead log,
  // which the check does not read, so the check alone would call it no backup at all.
  if (!path.is_absolute())
    throw core::AppError::other("Couldn't read that file \u2014 the path is not absolute");
  if (const std::error_code ec = core::ensure_private_dir(dir)) throw core::AppError::other(ec.message());
  if (is_live_store(path, dir / db::kStoreFileName)) throw core::AppError::other(kLiveStore);
  const BackupInfo info = validate_backup_file(path);

  const fs::path staged = dir / kStagedRestoreFileName;
  const fs::path part = dir / kStagingFileName;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  struct statvfs vfs {};
  // Asks for the file's size plus a 64 MiB margin: a 100 MiB backup needs 164 MiB available. When
  // the size or the free space cannot be read, the test is skipped and a full disk shows up as a
  // write error.
  if (!ec && ::statvfs(dir.c_str(), &vfs) == 0 &&
      static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < size + kFreeSpaceMargin)
    throw copy_failed(std::strerror(ENOSPC), info.sizeMb);

  // Clears the staged name as well, so once the copy has begun, a failure leaves nothing for the
  // next start to swap in, not even a backup staged earlier.
  auto discard = [&] {
    files.remove_quietly(part);
    files.remove_quietly(staged);
  };
  // A leftover of a copy cut off part-way; the exclusive creation below needs the name free.
  if (files.exists(part)) files.remove_quietly(part);
  std::optional<std::string> err = copy_into(path, part, files);
  // The copy gets the staged name only when complete, so a start after a cut-off copy finds just
  // the staging name, which apply_staged_restore deletes.
  if (!err) err = files.rename(part, staged);  // a link planted at the staged name is replaced
  if (!err) err = files.sync_folder(dir);
  if (err) {
    discard();
    throw copy_failed(*err, info.sizeMb);
  }
  try {
    // The first check read the user's file, which may have changed before or during the copy. This
    // one reads the bytes that will really be swapped in.
    validate_backup_file(staged);
  } catch (const core::AppError&) {
    discard();
    throw;
  }
  core::append_debug_log("restore: staged " + info.fileName + " (" + std::to_string(info.messages) +
                         " messages, " + std::to_string(info.accounts) +
                         " accounts) \u2014 swaps on next launch");
  return info;
}

namespace {

// The holds of hold_restored_sends, in the caller's transaction. `why` is the reason a held
// row and a paused sequence give, when it is not the usual one.
RestoreHolds hold_in(db::Connection& conn, const char* why) {
  RestoreHolds held;
  const auto has_table = [&](const char* name) {
    db::Statement s = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    s.bind_all(std::string(name));
    return s.step();
  };
  // Binds `text` as ?1 and answers how many rows the statement changed.
  const auto run = [&](const char* sql, const std::string& text) {
    db::Statement s = conn.prepare(sql);
    s.bind_all(text);
    s.run();
    return conn.changes();
  };
  // With no `why` the bound text is empty, NULLIF makes it NULL and COALESCE keeps the old
  // stop_reason. With one, the reason is overwritten.
  held.sequences =
      run("UPDATE sequences SET status='paused', stop_reason=COALESCE(NULLIF(?1,''), stop_reason) WHERE "
          "status='active'",
          why ? why : "");
  // Also reaches sequences that were already paused in the backup. It runs after the counted
  // update, so held.sequences still counts just those that were active.
  if (why) run("UPDATE sequences SET stop_reason=?1 WHERE status='paused'", why);
  // The backup check does not require this table, so its absence is no error and the count stays
  // 0.
  if (has_table("send_batches")) {
    db::Statement s = conn.prepare(
        "UPDATE send_batches SET state='paused', updated_at=strftime('%s','now') WHERE state='approved'");
    s.run();
    held.batches = conn.changes();
  }
  if (has_table("outbox"))
    held.outbox = run("UPDATE outbox SET status='held', error=?1 WHERE status IN ('pending','sending')",
                      why ? why : db::sql::kOutboxHeldAfterRestoreText);
  if (why) run("UPDATE outbox SET error=?1 WHERE status='held'", why);
  return held;
}

}  // namespace

// The holds alone, without carrying anything over. An exception before the commit leaves the store
// unchanged.
RestoreHolds hold_restored_sends(db::Connection& conn) {
  db::Transaction tx(conn);
  RestoreHolds held = hold_in(conn, nullptr);
  tx.commit();
  return held;
}

// Answers true when there is no mark or the holds are committed, and false when they could not be
// made. On false the mark stays, so the next start tries again.
bool finish_restore(const fs::path& dir, db::Connection& conn, SwapFiles& files,
                    const std::function<void(std::string_view)>& log) {
  const fs::path mark = dir / kRestoreMarkFileName;
  if (!files.exists(mark)) return true;
  // The mark names the store the swap moved aside: what happened after the backup is known there.
  std::string replaced;
  {
    std::ifstream in(mark);
    std::getline(in, replaced);
  }
  // Set when anything about the old store fails. That does not stop the restore: the holds are
  // still made, with a text saying that nothing was carried over.
  std::optional<std::string> not_carried;
  // Declared outside the transaction's block, so the old store stays attached until the
  // transaction has ended, on the error path too.
  std::optional<AttachedReplacedStore> attached;
  try {
    if (replaced.empty())
      throw core::AppError::other("the restore did not note where the previous mail went");
    attached.emplace(conn, fs::path(replaced));
  } catch (const core::AppError& e) {
    not_carried = e.text();
  }
  RestoreHolds held;
  CarriedOver carried;
  try {
    db::Transaction tx(conn);
    if (attached) {
      // The savepoint lets a failed carry-over be undone by itself, while the surrounding
      // transaction lives on for the holds.
      conn.exec("SAVEPOINT carry_over");
      try {
        carried = carry_over_replaced_store(conn);
        conn.exec("RELEASE carry_over");
      } catch (const core::AppError& e) {
        conn.exec("ROLLBACK TO carry_over");
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it.
        conn.exec("RELEASE carry_over");
        not_carried = e.text();
      }
    }
    // Runs after the carry-over and in the same transaction, so the commit stores both together.
    // Rows the carry-over has already settled are no longer active or pending and are not counted
    // as held.
    held = hold_in(conn, not_carried ? db::sql::kNotCarriedOverText : nullptr);
    tx.commit();
  } catch (const core::AppError& e) {
    log(std::string("restore: could not hold back what the backup would send again \u2014 ") + e.what());
    return false;
  }
  attached.reset();
  if (not_carried) {
    log("restore: nothing could be carried over from the previous mail (" + *not_carried + ") \u2014 " +
        db::sql::kNotCarriedOverText);
  } else {
    log("restore: carried over from the previous mail: " + std::to_string(carried.do_not_contact) +
        " do-not-contact entries, " + std::to_string(carried.leads_closed) + " sequence(s) closed, " +
        std::to_string(carried.sent) + " email(s) already sent, " + std::to_string(carried.cancelled) +
        " scheduled email(s) cancelled, " + std::to_string(carried.copies_owed) + " Sent copies owed");
  }
  if (held.sequences > 0)
    log("restore: " + std::to_string(held.sequences) + " active sequence(s) paused \u2014 " +
        kPausedAfterRestore);
  if (held.batches > 0)
    log("restore: " + std::to_string(held.batches) + " send batch(es) paused until you resume them");
  if (held.outbox > 0)
    log("restore: " + std::to_string(held.outbox) +
        " scheduled email(s) held until the Sent folder shows they have not gone out yet");
  // Only after the commit. A start cut off before this line finds the mark again and repeats the
  // step.
  files.remove_quietly(mark);
  (void)files.sync_folder(dir);
  return true;
}

// Checks the chosen file and describes it, but stages nothing; stage_backup checks it again when
// the user goes on.
std::optional<BackupInfo> pick_backup_with(platform::Dialogs& dialogs) {
  const platform::DialogAnswer answer =
      dialogs.choose_file("Choose the backup to restore", "TavenoDesk backup", {"tavenodesk", "db"});
  if (answer.kind == platform::DialogAnswer::Kind::Cancelled) return std::nullopt;
  if (answer.kind == platform::DialogAnswer::Kind::Error)
    throw core::AppError::other("Couldn't read that file \u2014 " + answer.text);
  return validate_backup_file(answer.text);
}

// A successful restart does not come back here, so any return is worded as a failure with the text
// that `restart` gave.
std::string relaunch_with(platform::ProcessControl& process) {
  core::append_debug_log("restore: relaunching to swap in the staged backup");
  return "Couldn't start the relauncher: " + process.restart(true);
}

nlohmann::ordered_json pick_backup(const core::Args&, core::Ctx& ctx) {
  const std::optional<BackupInfo> info = pick_backup_with(published_dialogs(ctx));
  return info ? backup_info_json(*info) : nlohmann::ordered_json(nullptr);
}

// Changes only the staged copy; the running desk keeps its store until the next start.
nlohmann::ordered_json stage_restore(const core::Args& args, core::Ctx& ctx) {
  (void)ctx;
  SwapFiles files;
  stage_backup(fs::path(args.text("path")), platform::shell_data_dir(), files);
  return nullptr;
}

nlohmann::ordered_json relaunch(const core::Args&, core::Ctx& ctx) {
  // Throws whenever relaunch_with returns, so the page gets an error and never a normal answer.
  throw core::AppError::other(relaunch_with(published_process_control(ctx)));
}

}  // namespace taveno::services
