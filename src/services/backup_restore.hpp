#pragma once
// The one check a backup must pass before the desk uses it, and the swap that puts a staged
// backup in place of the store at start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_args.hpp"

namespace taveno::db {
class Connection;
}
namespace taveno::platform {
class Dialogs;
class ProcessControl;
}  // namespace taveno::platform

namespace taveno::services {

inline constexpr const char* kStagedRestoreFileName = "tavenomail.restore-pending.db";
// The copy being staged; renamed to the staged name only once it is whole and on disk.
inline constexpr const char* kStagingFileName = "tavenomail.restore-pending.db.part";

// What a valid backup holds, as the page sees it.
struct BackupInfo {
  std::string path;
  std::string fileName;
  double sizeMb = 0;
  std::int64_t messages = 0;
  std::int64_t accounts = 0;
  std::int64_t leads = 0;
  std::optional<std::int64_t> newestMessage;
};

// {path, fileName, sizeMb, messages, accounts, leads, newestMessage} in that order.
nlohmann::ordered_json backup_info_json(const BackupInfo& info);

// Database code (a trigger or a view) as the store keeps it: its type, name and SQL text.
struct SchemaCode {
  std::string type;
  std::string name;
  std::string sql;
  bool operator==(const SchemaCode&) const = default;
};

// The triggers and views the desk itself creates; a backup holding any other is refused. Empty
// until the desk installs its list at start.
void install_desk_schema_code(std::vector<SchemaCode> code);

// Checks `file` (an absolute path) on a read-only connection of its own (size, quick check, the
// four tables and their columns, no database code the desk did not write) and reads its
// counts. The file is opened as an immutable URI, so exactly its bytes are read: nothing is
// created beside it and a -wal or -journal there is ignored. Never changes the file and never
// takes the store lock. A refusal is AppError Other with the sentence the page shows.
BackupInfo validate_backup_file(const std::filesystem::path& file);

// The file operations of the swap, replaceable so that a test can make one of them fail.
class SwapFiles {
 public:
  virtual ~SwapFiles() = default;
  virtual bool exists(const std::filesystem::path& p);
  // nullopt on success, else the system's error text.
  virtual std::optional<std::string> rename(const std::filesystem::path& from,
                                            const std::filesystem::path& to);
  virtual void remove_quietly(const std::filesystem::path& p);
  // The writes of a staged copy, each nullopt on success, else the system's error text.
  virtual std::optional<std::string> write(int fd, const char* data, std::size_t size);
  virtual std::optional<std::string> sync(int fd);
  virtual std::optional<std::string> sync_folder(const std::filesystem::path& dir);
  // Folds the store's write-ahead log into the main file (PRAGMA wal_checkpoint(TRUNCATE)) on a
  // connection of its own; nullopt on success, else the reason it could not.
  virtual std::optional<std::string> checkpoint(const std::filesystem::path& store);
};

struct RestoreResult {
  // The path the previous store was moved to when a backup was swapped in.
  std::optional<std::filesystem::path> moved_aside;
  // Set when the swap failed and the previous store could not be put back either: start-up
  // must stop rather than open an empty store while the user's mail sits under another name.
  std::optional<std::string> fatal;
};

// "tavenomail.replaced-YYYYMMDD-HHMMSS.db" for the UTC time `unix_seconds`, or
// "tavenomail.replaced-previous.db" when that time cannot be written as a date.
std::string replaced_store_name(std::int64_t unix_seconds);

// Swaps a staged backup in place of <data_dir>/tavenomail.db when one waits there and passes
// validate_backup_file. Logs each outcome through `log`; the time comes from core::clock().
RestoreResult apply_staged_restore(const std::filesystem::path& data_dir, SwapFiles& files,
                                   const std::function<void(std::string_view)>& log);

inline constexpr const char* kPausedAfterRestore =
    "Paused after restoring a backup \u2014 check what was already sent, then resume.";

// Written beside the store before a swap moves anything, removed once a start has held back
// what the restored store would otherwise send again.
inline constexpr const char* kRestoreMarkFileName = "tavenomail.restore-unreconciled";

// What hold_restored_sends held back.
struct RestoreHolds {
  std::int64_t sequences = 0;
  std::int64_t batches = 0;
  std::int64_t outbox = 0;
};

// A restored backup brings back, as they stood when it was saved, sequences whose touches have
// gone out since, approved send batches whose drafts have gone, and scheduled mail sent since:
// all of it looks unsent. In one transaction: every active sequence is paused and every approved
// batch paused (the person resumes them once they have checked), and every unsent outbox row is
// held (released by a Sent sync that does not find it, or cancelled by the person). Running it
// twice holds nothing twice. Throws the store's AppError.
RestoreHolds hold_restored_sends(db::Connection& conn);

// When the restore's mark is in `dir`: hold_restored_sends on the start-up connection (before
// any task can send), then the mark removed. False, the mark kept for the next start, when the
// store refused; the caller then starts nothing that sends.
bool finish_restore(const std::filesystem::path& dir, db::Connection& conn, SwapFiles& files,
                    const std::function<void(std::string_view)>& log);

// Copies the backup at `path` into <data_dir>/tavenomail.restore-pending.db for the swap at the
// next start and answers what it holds. The copy goes to a private temporary file first and is
// renamed into place once it is on disk; a failed copy or check leaves no staged file.
BackupInfo stage_backup(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                        SwapFiles& files);

// Asks for a backup file and checks it; none when the user cancelled.
std::optional<BackupInfo> pick_backup_with(platform::Dialogs& dialogs);

// Commands `pick_backup`, `stage_restore` and `relaunch`.
nlohmann::ordered_json pick_backup(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json stage_restore(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json relaunch(const core::Args& args, core::Ctx& ctx);

// Restarts in place with the same arguments; answers only when that failed, with the page's text.
[[nodiscard]] std::string relaunch_with(platform::ProcessControl& process);

}  // namespace taveno::services
