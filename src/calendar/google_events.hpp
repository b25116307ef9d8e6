#pragma once
// Events written to Google Calendar: the one event body every write sends, and the create,
// update and delete of single events. None of them touches the local store; the next sync
// brings a change home.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::calendar {

// {"email": guest} for each guest text holding "@", in order, unchanged; others are dropped.
nlohmann::json gcal_attendee_emails(const std::vector<std::string>& guests);

// The event resource, members in name order. Timed events travel in UTC with `date` null; an
// all-day one carries the UTC date of each time with `dateTime` and `timeZone` null. With
// `include_empty`, an empty description, location and guest list are sent to clear Google's.
// A time out of range is AppError Calendar and nothing is built.
nlohmann::json gcal_event_json(const std::string& summary, const std::string& description,
                               const std::string& location, std::int64_t start_ts, std::int64_t end_ts,
                               const std::vector<std::string>& guests, bool add_meet,
                               const std::string& color_id, bool all_day, bool include_empty);

// Creates the event (Google e-mails the guests) and gives its Google id, "" when the reply
// names none.
std::string gcal_insert_event(const std::string& calendar_id, const std::string& summary,
                              const std::string& description, const std::string& location,
                              std::int64_t start_ts, std::int64_t end_ts,
                              const std::vector<std::string>& guests, bool add_meet,
                              const std::string& color_id, bool all_day);

// Replaces the event's state on Google with the one given (guests, description and location too).
void gcal_update_event(const std::string& calendar_id, const std::string& event_id,
                       const std::string& summary, const std::string& description,
                       const std::string& location, std::int64_t start_ts, std::int64_t end_ts,
                       const std::vector<std::string>& guests, bool add_meet, const std::string& color_id,
                       bool all_day);

// Deletes the event; one Google no longer has (404, 410) counts as deleted.
void gcal_delete_event(const std::string& calendar_id, const std::string& event_id);

nlohmann::ordered_json gcal_create_event_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json gcal_update_event_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json gcal_delete_event_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
