#pragma once
// "Save diagnostics" and "Ask for help": a plain-text report of the build, the system, a few
// counts and the end of the debug log with every e-mail address replaced by a numbered
// placeholder, saved on the Desktop or posted to the vendor's support service.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/command_args.hpp"
#include "services/backup_export.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::services {

// The most of the debug log's end a report carries.
inline constexpr std::size_t kLogTailBytes = 524288;
inline constexpr const char* kNoLogYet = "(no log file yet)";

// The end of a log's bytes as the report carries it: everything when the log is at most
// kLogTailBytes long, else the part after the first line feed at or after the cut (or, with no
// line feed there, from the next character boundary on). Bytes that are no UTF-8 become U+FFFD.
std::string log_tail_text(std::string_view bytes);

// The log part of the report from the file at `log`: only its last kLogTailBytes are read, so a
// log of any size costs the same. A file that cannot be opened gives kNoLogYet.
std::string read_log_tail(const std::filesystem::path& log);

// The text with the user and password part of every URL in it ("https://anna:secret@host/")
// written as "[hidden]@": a CalDAV or server address typed with its login reaches the log whole,
// and the report promises to hold no passwords. A URL whose login part holds a "/" or a blank
// (no valid host follows its "://") is hidden up to its last "@" on that line.
std::string mask_url_credentials(std::string_view text);

struct DiagnosticsReport {
  std::string text;
  std::int64_t unix_time = 0;  // the time written into the report and its file name
};

// The fifteen-line report. AppError Other "environment variable not found" when the data
// folder does not resolve; the poisoned-lock text when the store lock is poisoned.
DiagnosticsReport build_diagnostics_report(db::Db& db);

// "TavenoDesk-diagnostics-<unix seconds>.txt".
std::string diagnostics_file_name(std::int64_t unix_seconds);

// Writes the report on the Desktop, else in the data folder, replacing a file of that name, and
// answers its path.
std::filesystem::path save_diagnostics_report(db::Db& db, const BackupPlaces& places);

// Posts the report with the reply address and note (both trimmed) to the support service.
// Answers normally when support took it; AppError Other with the sentence for the page otherwise.
void send_diagnostics_report(db::Db& db, std::string_view email, std::string_view note);

nlohmann::ordered_json save_diagnostics(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json send_diagnostics(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
