#pragma once
// Bringing Thunderbird's local calendar into the desk: the newest profile calendar database on
// this computer is copied into a private folder (so the import works while Thunderbird holds its
// own file open), read, and upserted into the one "Thunderbird" calendar. Nothing is written back.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::calendar {

inline constexpr const char* kNoThunderbirdText =
    "No Thunderbird calendar found (is Thunderbird installed on this PC?)";
inline constexpr const char* kThunderbirdCopyName = "tavenomail_tb_calendar.sqlite";

// Answers the number of events stored. AppError Calendar kNoThunderbirdText, "couldn't read
// Thunderbird's calendar: …" or "open Thunderbird calendar: …"; query and write failures are
// AppError Db.
std::int64_t import_thunderbird_calendar(db::Db& db);

nlohmann::ordered_json import_thunderbird_calendar_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
