#pragma once
// The thin client every Google Calendar feature shares: the token endpoint and the refresh of
// an access token (one per operation, never cached), the reader that turns each Google reply
// into JSON or one calendar error, the authorised requests, the Calendar API URLs and the
// RFC 3339 times of queries and event bodies. It keeps no state between operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace taveno::calendar {

using GoogleForm = std::vector<std::pair<std::string, std::string>>;

// The installed-app client of this build; an empty pair means Google was not set up here.
bool google_client_configured();

// POSTs the form (in its order) to Google's token endpoint and reads the reply with
// gcal_error_text; Google's 4xx refusal carries ErrorReason::SignIn. A request that cannot be
// sent is the client's AppError Http.
nlohmann::json google_token_endpoint(const GoogleForm& form);

// A fresh access token from the stored refresh token: one token request per call. Not being
// signed in, a refused refresh token and a reply without a token carry ErrorReason::SignIn.
std::string gcal_refresh_access_token();

// The body of a 2xx reply as JSON ("bad response: " + the parser's message when it is none);
// any other status is AppError Calendar "<status text>: <detail>", the detail being the
// compact JSON of error_description, error.message or error (the first present), else the
// body as sent.
nlohmann::json gcal_error_text(const net::HttpResponse& reply);

// The "Authorization: Bearer <token>" header of every Calendar API request.
net::HttpHeaders gcal_bearer(const std::string& access_token);

// One authorised request, its reply read by gcal_error_text. `body`, when given, is sent as
// compact JSON.
nlohmann::json gcal_send(const std::string& method, const std::string& url, const std::string& access_token,
                         const std::optional<nlohmann::json>& body = std::nullopt,
                         const net::HttpHeaders& extra_headers = {});
nlohmann::json gcal_get_json(const std::string& url, const std::string& access_token);

// The calendar list: the API base and "/users/me/calendarList".
std::string gcal_calendar_list_url();

// One path segment, percent-encoded so it never splits or ends the path: controls, the blank,
// " # < > ? ` { } / \ % and every byte of a non-ASCII character become %XX.
std::string gcal_path_segment(std::string_view segment);

// The API base, then "calendars", the calendar id, "events" and, when given, the event id, each
// as one segment; then the query pairs form-encoded in their order.
std::string gcal_events_url(const std::string& calendar_id, const std::optional<std::string>& event_id,
                            const GoogleForm& query = {});

// "YYYY-MM-DDTHH:MM:SSZ" in UTC (years -9999 to 9999, a year before 1 written "-YYYY"); other
// times are AppError Calendar "the time N is outside the years -9999 to 9999".
std::string gcal_time_text(std::int64_t seconds);
// The UTC date of the time, "YYYY-MM-DD", within the same years.
std::string gcal_date_text(std::int64_t seconds);

// Days from 1970-01-01 to the proleptic Gregorian date (negative before).
std::int64_t gcal_days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The compact JSON text of a value as Google's bodies are sent: invalid UTF-8 replaced.
std::string gcal_dump(const nlohmann::json& value);

// A member of an object as text, or none when absent, not a text, or the value is no object.
std::optional<std::string> gcal_text(const nlohmann::json& value, const char* member);

}  // namespace taveno::calendar
