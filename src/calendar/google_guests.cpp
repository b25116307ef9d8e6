/*
 * Reads the guest list of one Google event and writes the user's own answer back into it. Each of
 * the two operations gets an access token, then the whole event; the reading one maps the
 * attendees to a flat list, the answering one edits them in place and patches them back. Nothing
 * is kept here between calls, and the command functions just unpack the arguments.
 */
#include "calendar/google_guests.hpp"

#include "calendar/google_client.hpp"
#include "core/app_error.hpp"
#include "core/command_args.hpp"

namespace taveno::calendar {
namespace {

std::string event_url(const std::string& calendar_id, const std::string& event_id) {
  return gcal_events_url(calendar_id, event_id);
}

// A missing member, or one that is not a JSON boolean, counts as false, so get<bool>() cannot
// throw on an odd reply.
bool member_true(const nlohmann::json& value, const char* member) {
  if (!value.is_object()) return false;
  auto it = value.find(member);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

nlohmann::ordered_json gcal_event_guests(const std::string& calendar_id, const std::string& event_id) {
  const std::string token = gcal_refresh_access_token();
  const nlohmann::json event = gcal_get_json(event_url(calendar_id, event_id), token);
  // value() throws on anything but an object, hence the is_object() test here and for the
  // attendees below.
  const std::string organizer =
      gcal_text(event.is_object() ? event.value("organizer", nlohmann::json()) : nlohmann::json(), "email")
          .value_or("");
  nlohmann::ordered_json guests = nlohmann::ordered_json::array();
  const nlohmann::json attendees =
      event.is_object() ? event.value("attendees", nlohmann::json()) : nlohmann::json();
  if (!attendees.is_array()) return guests;
  for (const nlohmann::json& attendee : attendees) {
    const std::string email = gcal_text(attendee, "email").value_or("");
    nlohmann::ordered_json guest = nlohmann::ordered_json::object();
    guest["email"] = email;
    guest["name"] = gcal_text(attendee, "displayName").value_or("");
    guest["organizer"] = member_true(attendee, "organizer") || email == organizer;
    guest["response"] = gcal_text(attendee, "responseStatus").value_or("needsAction");
    guest["self"] = member_true(attendee, "self");
    guests.push_back(std::move(guest));
  }
  return guests;
}

void gcal_rsvp(const std::string& calendar_id, const std::string& event_id, const std::string& response) {
  // Checked before the token and the event are asked for, so a wrong answer costs no request.
  if (response != "accepted" && response != "declined" && response != "tentative")
    throw core::AppError::calendar("'" + response + "' is not an answer this calendar understands.");
  const std::string token = gcal_refresh_access_token();
  const std::string url = event_url(calendar_id, event_id);
  const nlohmann::json event = gcal_get_json(url, token);
  nlohmann::json attendees =
      event.is_object() ? event.value("attendees", nlohmann::json()) : nlohmann::json();
  if (!attendees.is_array() || attendees.empty())
    throw core::AppError::calendar("This event has no guest list, so there is nothing to reply to.");
  bool answered = false;
  // The entries are changed inside the array as read, because a patch replaces the attendees as a
  // whole: a guest left out here would be gone on Google.
  for (nlohmann::json& attendee : attendees) {
    if (!member_true(attendee, "self")) continue;
    attendee["responseStatus"] = response;
    answered = true;
  }
  if (!answered)
    throw core::AppError::calendar(
        "You are not on the guest list for this event, so there is no invitation to answer.");
  net::HttpHeaders guard;
  // Without an etag in the reply `guard` stays empty and the patch carries no condition.
  if (const std::optional<std::string> etag = gcal_text(event, "etag")) guard.emplace_back("If-Match", *etag);
  gcal_send("PATCH", gcal_events_url(calendar_id, event_id, {{"sendUpdates", "all"}}), token,
            nlohmann::json{{"attendees", std::move(attendees)}}, guard);
}

nlohmann::ordered_json gcal_event_guests_command(const core::Args& args, core::Ctx&) {
  return gcal_event_guests(args.text("calendarId"), args.text("eventId"));
}

nlohmann::ordered_json gcal_rsvp_command(const core::Args& args, core::Ctx&) {
  gcal_rsvp(args.text("calendarId"), args.text("eventId"), args.text("response"));
  return nullptr;
}

}  // namespace taveno::calendar
