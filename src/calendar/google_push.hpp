#pragma once
// Copying the desk's own current and future events (imported files, Thunderbird, invites,
// CalDAV) into the user's primary Google calendar, so they show on the phone too.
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

// A dry run answers how many events wait. A real run creates them on Google one after the
// other, records each Google id as soon as Google gave it (so an interrupted run repeats at most
// the event in flight), logs each failure and a summary line, and answers how many reached
// Google. Not being signed in to Google (or a refused sign-in) ends the run at the first event
// with that error and one log line; the events stay pending. Two real runs never overlap: the
// second waits and then finds only what is left.
std::int64_t push_local_events_to_google(db::Db& db, bool dry_run);

nlohmann::ordered_json push_local_events_to_google_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
