/*
 * Writes a backup of the store into a folder and keeps the setting that names that folder. An
 * export reads the setting, picks the folder, reserves a locked ".part" file under the store lock,
 * fills it through a separate read-only connection and renames it to its final name. The order
 * matters: the data is synced before the rename and the folder after it. The lock on the ".part"
 * file tells other exports that it is still being written. The page commands at the end are thin
 * wrappers that turn the results into JSON.
 */
#include "services/backup_export.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "platform/data_dirs.hpp"
#include "platform/shell.hpp"
#include "services/store_busy.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPrefix = "TavenoDesk-backup-";
constexpr const char* kSuffix = ".tavenodesk";
constexpr const char* kPart = ".part";
constexpr const char* kSelectFolder = "SELECT value FROM settings WHERE key='backup_folder'";

core::AppError same_minute(const fs::path& folder) {
  return core::AppError::other("A backup from this minute already exists in " + path_text(folder) +
                               ". Try again in a moment.");
}

core::AppError write_failed(const std::string& why) {
  return core::AppError::other("Couldn't write the backup (" + why +
                               "). Check there is enough free space \u2014 the file is about the size of "
                               "your mail archive.");
}

// Appends to the whole name and replaces no extension: "a.tavenodesk" with ".part" gives
// "a.tavenodesk.part".
fs::path with_suffix(const fs::path& p, const char* suffix) {
  return fs::path(p.string() + suffix);
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Temporary files of exports that were killed or failed part-way. A file whose lock another
// export still holds is that export's work in progress and stays.
void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  // The error_code overloads keep clean-up from throwing: a folder that cannot be listed ends the
  // loop and the export goes on.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    if (ends_with(name, kPart)) {
      // O_NOFOLLOW refuses a symbolic link of that name, and O_NONBLOCK keeps a FIFO from blocking
      // the open while the store lock is held.
      core::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      // Getting the lock proves that no running export holds the file. The lock lasts until `fd`
      // closes at the end of this pass, after the removals.
      if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      std::error_code rm;
      fs::remove(it->path(), rm);
      fs::remove(with_suffix(it->path(), "-journal"), rm);
    } else if (ends_with(name, std::string(kPart) + "-journal")) {
      // "X.part-journal" belongs to "X.part". The journal is removed only when that file is gone,
      // because otherwise it may belong to an export still running.
      const fs::path part = name.substr(0, name.size() - std::strlen("-journal"));
      std::error_code st;
      if (!fs::exists(fs::symlink_status(folder / part, st))) fs::remove(it->path(), st);
    }
  }
}

// Answers none for a missing row and for a NULL value as well.
std::optional<std::string> folder_setting(db::Connection& c) {
  try {
    db::Statement s = c.prepare(kSelectFolder);
    if (!s.step()) return std::nullopt;
    return s.column_optional_text(0);
  } catch (const core::AppError&) {
    return std::nullopt;  // an unreadable setting counts as none
  }
}

// Tries the setting, then the Desktop, then the data folder. A chosen folder that no longer
// exists, such as one on an unplugged drive, is passed over without an error, and the setting
// itself is left as it is.
fs::path choose_folder(const std::optional<std::string>& setting, const BackupPlaces& places) {
  if (setting && !setting->empty()) {
    const fs::path chosen(*setting);
    std::error_code ec;
    // Only an absolute folder: a relative one would depend on where the desk was started.
    if (chosen.is_absolute() && fs::is_directory(chosen, ec)) return chosen;
  }
  if (places.desktop) {
    if (auto desktop = places.desktop()) return *desktop;
  }
  return places.data_dir();
}

}  // namespace

BackupPlaces default_backup_places() {
  return {[] { return platform::desktop_dir(); }, [] { return platform::shell_data_dir(); }};
}

std::string utc_file_stamp(std::int64_t unix_seconds, const char* format, std::string_view fallback) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  // Room for 31 characters and the terminator. strftime answers 0 when the text does not fit,
  // which leads to the fallback.
  char stamp[32];
  // Four-digit years only, so every stamp of one format has one length and sorts by time.
  if (gmtime_r(&t, &tm) && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999 &&
      std::strftime(stamp, sizeof stamp, format, &tm) > 0)
    return stamp;
  return std::string(fallback);
}

// For 0 the name is "TavenoDesk-backup-19700101-0000.tavenodesk". Seconds are left out, so two
// exports within one minute get the same name and the second is refused.
std::string backup_file_name(std::int64_t unix_seconds) {
  return kPrefix + utc_file_stamp(unix_seconds, "%Y%m%d-%H%M", "export") + kSuffix;
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (core::is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(bytes, i);
    core::append_utf8(out, ch.code_point);
    // A reported length of 0 still moves on by one byte, otherwise the loop would never end.
    i += ch.length ? ch.length : 1;
  }
  return out;
}

fs::path export_backup(db::Db& db, const BackupPlaces& places) {
  const std::optional<std::string> setting =
      with_store(db, [](db::Connection& c) { return folder_setting(c); });
  const fs::path folder = choose_folder(setting, places);
  // The name is fixed here once, so a copy that runs past the minute keeps the time at which it
  // started.
  const fs::path target = folder / backup_file_name(core::clock().now_seconds());
  const fs::path part = with_suffix(target, kPart);
  std::error_code ec;
  // symlink_status looks at the name itself, so even a dangling link counts as taken. This is an
  // early answer only; the rename below makes the binding check.
  if (fs::exists(fs::symlink_status(target, ec))) throw same_minute(folder);

  // Under the store lock only the clean-up and the creation of the temporary file, so two
  // exports of one minute cannot both start; the copy itself reads a snapshot of its own.
  core::UniqueFd held;
  const std::string store_file = with_store(db, [&](db::Connection& c) {
    remove_leftovers(folder);
    // O_EXCL makes creation the test: of two exports with the same name, one creates the file and
    // the other gets EEXIST. The file stays empty until the copy, as VACUUM INTO accepts an
    // existing target only when it is empty.
    held = core::open_private_file(part, O_RDWR | O_EXCL | O_NOFOLLOW);
    if (!held) {
      // errno is saved first, because building the message may change it.
      const int err = errno;
      if (err == EEXIST) throw same_minute(folder);
      throw write_failed(std::strerror(err));
    }
    // Held until the rename, so another export's clean-up leaves this file alone.
    ::flock(held.get(), LOCK_EX | LOCK_NB);
    // The reader opens the path SQLite reports for the desk's own connection, so both work on the
    // same file.
    const char* name = sqlite3_db_filename(c.handle(), "main");
    return std::string(name ? name : "");
  });

  // Used on each failure after the ".part" file exists, so a failed export leaves neither it nor
  // its journal behind.
  auto discard = [&] {
    std::error_code rm;
    fs::remove(part, rm);
    fs::remove(with_suffix(part, "-journal"), rm);
  };
  try {
    // WAL gives this connection one consistent snapshot for the whole statement while the
    // desk's own connection goes on writing.
    db::Connection reader = db::open_store_readonly(store_file);
    db::Statement vacuum = reader.prepare("VACUUM INTO ?1");
    vacuum.bind(1, part.native());
    vacuum.run();
  } catch (const core::AppError& e) {
    discard();
    throw write_failed(e.detail());
  }
  // `held` refers to the same file that SQLite just filled by name, so syncing it flushes the
  // copy. This comes before the rename, so that after a power cut the final name does not stand
  // for data that never reached the disk.
  if (::fsync(held.get()) != 0) {
    const int err = errno;
    discard();
    throw write_failed(std::strerror(err));
  }
  // RENAME_NOREPLACE makes the check and the rename one step: a backup that appeared under this
  // name during the copy is kept, and this export fails with EEXIST.
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    discard();
    if (err == EEXIST) throw same_minute(folder);
    throw write_failed(std::strerror(err));
  }
  std::error_code rm;
  fs::remove(with_suffix(part, "-journal"), rm);
  // The rename is a change to the folder, so the folder needs a sync of its own to survive a power
  // cut.
  core::fsync_folder(folder);
  return target;
}

std::optional<std::string> read_backup_folder(db::Db& db) {
  return with_store(db, [](db::Connection& c) { return folder_setting(c); });
}

std::optional<std::string> pick_backup_folder_with(db::Db& db, platform::Dialogs& dialogs) {
  const platform::DialogAnswer answer = dialogs.choose_folder("Where should TavenoDesk save your backups?");
  if (answer.kind == platform::DialogAnswer::Kind::Cancelled) return std::nullopt;
  if (answer.kind == platform::DialogAnswer::Kind::Error)
    throw core::AppError::other("Couldn't use that folder \u2014 " + answer.text);
  std::error_code ec;
  const fs::path chosen(answer.text);
  // The same two conditions as in choose_folder, so a folder that would later be passed over is
  // refused while the user can still pick another.
  if (!chosen.is_absolute() || !fs::is_directory(chosen, ec))
    throw core::AppError::other("That is not a folder TavenoDesk can write to.");
  const std::string text = path_text(chosen);
  with_store(db, [&](db::Connection& c) {
    // The upsert keeps one row for the key, whether or not a folder was set before.
    db::Statement s = c.prepare(
        "INSERT INTO settings (key, value) VALUES ('backup_folder', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, text);
    s.run();
  });
  return text;
}

void clear_backup_folder_setting(db::Db& db) {
  with_store(db, [](db::Connection& c) { c.exec("DELETE FROM settings WHERE key='backup_folder'"); });
}

platform::Dialogs& published_dialogs(core::Ctx& ctx) {
  // The caller gets a plain reference while this pointer ends with the function, so the registry
  // must go on holding the dialogs while they are in use.
  const std::shared_ptr<platform::Dialogs> dialogs = ctx.app().state().get<platform::Dialogs>();
  if (!dialogs) throw core::AppError::other("this desk has no file dialogs");
  return *dialogs;
}

nlohmann::ordered_json export_data(const core::Args&, core::Ctx& ctx) {
  return path_text(export_backup(ctx.db(), default_backup_places()));
}

nlohmann::ordered_json backup_folder(const core::Args&, core::Ctx& ctx) {
  const std::optional<std::string> folder = read_backup_folder(ctx.db());
  // No folder is passed to the page as JSON null, not as an empty string.
  return folder ? nlohmann::ordered_json(*folder) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json pick_backup_folder(const core::Args&, core::Ctx& ctx) {
  const std::optional<std::string> folder = pick_backup_folder_with(ctx.db(), published_dialogs(ctx));
  return folder ? nlohmann::ordered_json(*folder) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json clear_backup_folder(const core::Args&, core::Ctx& ctx) {
  clear_backup_folder_setting(ctx.db());
  return nullptr;
}

}  // namespace taveno::services
