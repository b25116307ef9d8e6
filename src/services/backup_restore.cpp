#include "services/backup_restore.hpp"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNotOurs =
    "That file isn't an TavenoDesk backup. Choose the .tavenodesk file you saved with \"Save a backup\".";

struct Signature {
  const char* table;
  const char* columns;
};
constexpr Signature kSignature[] = {
    {"messages", "account_id, folder, uid, message_id"},
    {"accounts", "id, email"},
    {"leads", "id, email"},
    {"sequences", "id, lead_id, status"},
};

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
    return s.step() ? s.column_optional_int(0) : std::nullopt;
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

fs::path companion(const fs::path& file, const char* suffix) {
  return fs::path(file.string() + suffix);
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
  j["newestMessage"] =
      i.newestMessage ? nlohmann::ordered_json(*i.newestMessage) : nlohmann::ordered_json(nullptr);
  return j;
}

BackupInfo validate_backup_file(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw core::AppError::other("Couldn't read that file \u2014 " + ec.message());
  if (size < 4096)
    throw core::AppError::other(
        "That file is too small to be an TavenoDesk backup. It may not have finished downloading.");

  std::optional<db::Connection> conn;
  try {
    conn.emplace(db::open_store_readonly(file));
  } catch (const core::AppError&) {
    throw core::AppError::other(kNotOurs);
  }
  db::Connection& c = *conn;

  std::string check;
  try {
    db::Statement s = c.prepare("PRAGMA quick_check");
    if (s.step()) check = s.column_optional_text(0).value_or("");
  } catch (const core::AppError& e) {
    throw core::AppError::other("Couldn't read that backup \u2014 " + e.detail());
  }
  if (check != "ok")
    throw core::AppError::other(
        "That backup is damaged, so it hasn't been used. Keep it, and try another copy if you have one "
        "\u2014 "
        "nothing on this computer has been changed.");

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
      c.prepare(std::string("SELECT ") + sig.columns + " FROM " + sig.table + " LIMIT 0");
    } catch (const core::AppError&) {
      throw core::AppError::other(
          std::string("That file looks like a database but not like an TavenoDesk backup: its \"") +
          sig.table +
          "\" is missing something TavenoDesk needs. Nothing has been changed. Choose the "
          ".tavenodesk file you saved with \"Save a backup\".");
    }
  }

  BackupInfo info;
  info.path = file.string();
  info.fileName = file.filename().string();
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

std::optional<std::string> SwapFiles::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

void SwapFiles::remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<std::string> SwapFiles::checkpoint(const fs::path& store) {
  try {
    // READWRITE | URI | NOMUTEX: an existing store only, never a new empty one.
    db::Connection c = db::Connection::open(store.string(), 0x8042);
    c.set_busy_timeout(db::kBusyTimeoutMillis);
    db::Statement s = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (s.step() && s.column_int(0) != 0) return std::string("the write-ahead log is busy");
    return std::nullopt;
  } catch (const core::AppError& e) {
    return e.text();
  }
}

std::string replaced_store_name(std::int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  char stamp[32];
  std::string s = "previous";
  if (gmtime_r(&t, &tm) && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999 &&
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm) == 15)
    s = stamp;
  return "tavenomail.replaced-" + s + ".db";
}

RestoreResult apply_staged_restore(const fs::path& dir, SwapFiles& files,
                                   const std::function<void(std::string_view)>& log) {
  RestoreResult result;
  const fs::path staged = dir / kStagedRestoreFileName;
  const fs::path store = dir / db::kStoreFileName;
  if (!files.exists(staged)) return result;

  try {
    validate_backup_file(staged);
  } catch (const core::AppError& e) {
    log(std::string("restore: staged backup failed its final check (") + e.what() +
        ") \u2014 left the current mail alone.");
    files.remove_quietly(staged);
    return result;
  }

  const fs::path aside = dir / replaced_store_name(core::clock().now_seconds());
  const bool had_store = files.exists(store);
  // The desk never closes its store connection, so the write-ahead log normally still holds
  // committed transactions. Fold it into the main file first; when that is impossible, the log
  // and its index travel with the store instead of being thrown away.
  bool wal_travels = false;
  if (had_store && files.exists(companion(store, "-wal")) && files.checkpoint(store)) wal_travels = true;
  if (had_store) {
    if (auto err = files.rename(store, aside)) {
      log("restore: could not move the current mail aside (" + *err + ") \u2014 nothing was changed.");
      return result;
    }
    if (wal_travels) {
      files.rename(companion(store, "-wal"), companion(aside, "-wal"));
      files.rename(companion(store, "-shm"), companion(aside, "-shm"));
    }
  }
  if (auto err = files.rename(staged, store)) {
    log("restore: swap failed (" + *err + ") \u2014 putting the original back.");
    if (had_store) {
      if (auto back = files.rename(aside, store)) {
        result.fatal = "restore: the swap failed and the current mail could not be put back (" + *back +
                       "). It is kept at " + aside.string() + ".";
        return result;
      }
      if (wal_travels) {
        files.rename(companion(aside, "-wal"), companion(store, "-wal"));
        files.rename(companion(aside, "-shm"), companion(store, "-shm"));
      }
    }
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
