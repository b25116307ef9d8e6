#pragma once
// The guests of one Google event, and the user's own answer to its invitation.
#include <string>

#include <nlohmann/json.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::calendar {

// The event's attendees in Google's order, each a GcalGuest {email, name, organizer, response,
// self}; an event without attendees gives [].
nlohmann::ordered_json gcal_event_guests(const std::string& calendar_id, const std::string& event_id);

// Sets the responseStatus of every attendee marked self to `response` ("accepted", "declined"
// or "tentative") and writes the whole guest list back, Google telling the organizer. The write
// carries the etag of the event it read, so a list changed on Google in between is refused
// (412) rather than overwritten.
void gcal_rsvp(const std::string& calendar_id, const std::string& event_id, const std::string& response);

nlohmann::ordered_json gcal_event_guests_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json gcal_rsvp_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
