#pragma once
// "Save a backup": a complete, compacted copy of the store written with VACUUM INTO into the
// folder the user chose once (setting `backup_folder`) or onto the Desktop, and the commands
// that show, pick and clear that folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_args.hpp"

namespace taveno::db {
class Db;
}
namespace taveno::platform {
class Dialogs;
}

namespace taveno::services {

// What every backup command answers when the store lock is poisoned.
inline constexpr const char* kStoreBusy = "store busy";

// Where a backup may go when no usable folder is set, asked in this order.
struct BackupPlaces {
  // The user's Desktop when it is an existing folder, else none.
  std::function<std::optional<std::filesystem::path>()> desktop;
  // The data folder; throws AppError with the path service's text when it does not resolve.
  std::function<std::filesystem::path()> data_dir;
};

// The Desktop and the data folder of this desktop session.
BackupPlaces default_backup_places();

// The UTC time `unix_seconds` written with strftime's `format`, or `fallback` when it cannot be
// written as a date.
std::string utc_file_stamp(std::int64_t unix_seconds, const char* format, std::string_view fallback);

// "TavenoDesk-backup-YYYYMMDD-HHMM.tavenodesk" for the UTC time `unix_seconds`, or
// "TavenoDesk-backup-export.tavenodesk" when that time cannot be written as a date.
std::string backup_file_name(std::int64_t unix_seconds);

// A path as the page is shown it: bytes that are no UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Writes a backup of the store and answers its path. The copy is made on a read-only
// connection of its own into a private temporary file beside the backup, then renamed to its
// final name, so no partial file ever carries a backup's name; the store lock is held only to
// read the setting, clear leftovers of killed exports and create the temporary file. Refusals
// and failures are AppError Other with the sentence the page shows.
std::filesystem::path export_backup(db::Db& db, const BackupPlaces& places);

// The setting `backup_folder`, or none when unset or unreadable ("store busy" when poisoned).
std::optional<std::string> read_backup_folder(db::Db& db);

// Asks for a folder; stores and answers it, or none when the user cancelled.
std::optional<std::string> pick_backup_folder_with(db::Db& db, platform::Dialogs& dialogs);

// Removes the setting; an absent one is no error.
void clear_backup_folder_setting(db::Db& db);

// The four commands.
nlohmann::ordered_json export_data(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json backup_folder(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json pick_backup_folder(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json clear_backup_folder(const core::Args& args, core::Ctx& ctx);

// The dialogs published in the application's registry; AppError Other when there are none.
platform::Dialogs& published_dialogs(core::Ctx& ctx);

}  // namespace taveno::services
