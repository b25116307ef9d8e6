#pragma once
// Loading a calendar file the user picked into the one read-only "Imported" calendar.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::calendar {

// Reads every VEVENT of `content` before touching the store, at most kMaxStoredInstances of them
// (the rest logged and noted on the Imported calendar's row), then makes what the calendar holds
// of each of the file's UIDs what the file holds, in short slices of the store lock, and answers
// how many were stored (dismissed uids are skipped and not counted). A failing write is AppError
// Db; the slices written before it stay.
std::int64_t import_ics(db::Db& db, std::string_view content);

nlohmann::ordered_json import_ics_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
