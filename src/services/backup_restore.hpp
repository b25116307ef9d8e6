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

namespace taveno::services {

inline constexpr const char* kStagedRestoreFileName = "tavenomail.restore-pending.db";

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

// Checks `file` on a read-only connection of its own (size, SQLite header, quick check, the four
// tables and their columns) and reads its counts. Never changes the file and never takes the
// store lock. A refusal is AppError Other with the sentence the page shows.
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

}  // namespace taveno::services
