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

// Reads every VEVENT of `content` before touching the store, then writes them under one hold of
// the store lock and answers how many were stored (dismissed uids are skipped and not counted).
// A failing write is AppError Db; the events written before it stay.
std::int64_t import_ics(db::Db& db, std::string_view content);

nlohmann::ordered_json import_ics_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
