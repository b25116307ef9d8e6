/*
 * Creates, changes and deletes events directly in Google Calendar, for three commands that unpack
 * their arguments and answer null. Insert and update share one body builder and one query builder;
 * a flag tells the builder whether empty fields are left out or sent to clear what Google holds.
 * Both build the body and URL before asking for an access token, so bad input costs no request.
 * Delete has no body and judges the reply by its status alone. Failures leave as AppError, and
 * nothing here writes to the local calendar store.
 */
#include "calendar/google_events.hpp"

#include "calendar/google_client.hpp"
#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "net/http_client.hpp"
#include "net/pkce.hpp"

namespace taveno::calendar {
namespace {

// A fresh version-4 UUID in its 36-character hyphenated form, so each Meet request is new.
std::string request_id() {
  const std::string hex = net::random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Gives one end of an event in Google's two forms, a date or a dateTime. The unused form is sent
// as null so that a PATCH switching between timed and all-day clears the old one; otherwise the
// event would hold both. Google reads an all-day end date as exclusive, so an event on the 5th
// alone needs an end_ts that falls on the 6th.
nlohmann::json event_time(std::int64_t ts, bool all_day) {
  nlohmann::json out = nlohmann::json::object();
  if (all_day) {
    out["date"] = gcal_date_text(ts);
    out["dateTime"] = nullptr;
    out["timeZone"] = nullptr;
  } else {
    out["dateTime"] = gcal_time_text(ts);
    out["date"] = nullptr;
  }
  return out;
}

GoogleForm write_query(bool add_meet) {
  // Has Google notify the guests of the change. Without conferenceDataVersion=1 Google ignores the
  // conferenceData in the body and no Meet link is made.
  GoogleForm query = {{"sendUpdates", "all"}};
  if (add_meet) query.emplace_back("conferenceDataVersion", "1");
  return query;
}

}  // namespace

nlohmann::json gcal_attendee_emails(const std::vector<std::string>& guests) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& guest : guests) {
    // An entry without "@", such as a bare name, is dropped silently; duplicates are kept.
    if (guest.find('@') != std::string::npos) out.push_back({{"email", guest}});
  }
  return out;
}

nlohmann::json gcal_event_json(const std::string& summary, const std::string& description,
                               const std::string& location, std::int64_t start_ts, std::int64_t end_ts,
                               const std::vector<std::string>& guests, bool add_meet,
                               const std::string& color_id, bool all_day, bool include_empty) {
  nlohmann::json body = nlohmann::json::object();
  body["start"] = event_time(start_ts, all_day);
  body["end"] = event_time(end_ts, all_day);
  body["summary"] = summary;
  // An insert leaves empty fields out. An update sends them, because PATCH keeps whatever is
  // absent: a description the user emptied must go as "" and a cleared guest list as [], or the
  // old values would stay.
  if (!description.empty() || include_empty) body["description"] = description;
  if (!location.empty() || include_empty) body["location"] = location;
  nlohmann::json attendees = gcal_attendee_emails(guests);
  if (!attendees.empty() || include_empty) body["attendees"] = std::move(attendees);
  // When false, conferenceData is absent, so an update leaves an existing Meet link alone.
  if (add_meet) {
    body["conferenceData"] = {
        {"createRequest",
         {{"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}, {"requestId", request_id()}}}};
  }
  // Left out when empty even on an update, so a PATCH without a colour id keeps the event's
  // present colour.
  if (!color_id.empty()) body["colorId"] = color_id;
  return body;
}

std::string gcal_insert_event(const std::string& calendar_id, const std::string& summary,
                              const std::string& description, const std::string& location,
                              std::int64_t start_ts, std::int64_t end_ts,
                              const std::vector<std::string>& guests, bool add_meet,
                              const std::string& color_id, bool all_day) {
  // The body first: a time that can't be written sends nothing at all, not even a token request.
  const nlohmann::json body = gcal_event_json(summary, description, location, start_ts, end_ts, guests,
                                              add_meet, color_id, all_day, false);
  const std::string url = gcal_events_url(calendar_id, std::nullopt, write_query(add_meet));
  const std::string token = gcal_refresh_access_token();
  // A 2xx reply without a text id gives "" and not an error, since Google has accepted the event
  // by then.
  return gcal_text(gcal_send("POST", url, token, body), "id").value_or("");
}

void gcal_update_event(const std::string& calendar_id, const std::string& event_id,
                       const std::string& summary, const std::string& description,
                       const std::string& location, std::int64_t start_ts, std::int64_t end_ts,
                       const std::vector<std::string>& guests, bool add_meet, const std::string& color_id,
                       bool all_day) {
  // Passes include_empty as true, so the caller must supply the event's full text and guest list;
  // an empty argument erases the stored value.
  const nlohmann::json body = gcal_event_json(summary, description, location, start_ts, end_ts, guests,
                                              add_meet, color_id, all_day, true);
  const std::string url = gcal_events_url(calendar_id, event_id, write_query(add_meet));
  const std::string token = gcal_refresh_access_token();
  // The reply is not used, but gcal_send still throws on a status outside 2xx or a body that is
  // not JSON.
  gcal_send("PATCH", url, token, body);
}

void gcal_delete_event(const std::string& calendar_id, const std::string& event_id) {
  const std::string token = gcal_refresh_access_token();
  net::HttpRequest request;
  request.method = "DELETE";
  request.url = gcal_events_url(calendar_id, event_id, {{"sendUpdates", "all"}});
  request.headers = gcal_bearer(token);
  const net::HttpResponse reply = net::http_request(request);
  // 404 and 410 count as done because the event is already gone, so deleting twice succeeds. The
  // request bypasses gcal_send, which would try to parse the body of a successful delete as JSON.
  if ((reply.status >= 200 && reply.status <= 299) || reply.status == 404 || reply.status == 410) return;
  // Google's error body is carried whole, so the page shows exactly what Google said.
  throw core::AppError::calendar(net::http_status_text(reply.status) + ": " + reply.body);
}

nlohmann::ordered_json gcal_create_event_command(const core::Args& args, core::Ctx&) {
  // The new event's id is discarded; the caller learns only that the insert did not throw.
  gcal_insert_event(args.text("calendarId"), args.text("summary"), args.text("description"),
                    args.text("location"), args.integer("startTs"), args.integer("endTs"),
                    args.texts("attendees"), args.boolean("addMeet"), args.text("colorId"),
                    args.boolean("allDay"));
  return nullptr;
}

nlohmann::ordered_json gcal_update_event_command(const core::Args& args, core::Ctx&) {
  gcal_update_event(args.text("calendarId"), args.text("eventId"), args.text("summary"),
                    args.text("description"), args.text("location"), args.integer("startTs"),
                    args.integer("endTs"), args.texts("attendees"), args.boolean("addMeet"),
                    args.text("colorId"), args.boolean("allDay"));
  return nullptr;
}

nlohmann::ordered_json gcal_delete_event_command(const core::Args& args, core::Ctx&) {
  gcal_delete_event(args.text("calendarId"), args.text("eventId"));
  return nullptr;
}

}  // namespace taveno::calendar
