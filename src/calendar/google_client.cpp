/*
 * Turns Google Calendar operations into HTTP calls and gives back parsed JSON or a thrown
 * AppError. An operation trades the stored refresh token for an access token, builds its URL from
 * escaped path segments and sends the request. Replies from the token endpoint and from the
 * Calendar API pass through one reader; the token path then re-marks refusals as sign-in failures.
 * Times are handled by integer arithmetic on UTC seconds, with no time zone data involved. The
 * endpoints and client credentials come from the build settings.
 */
#include "calendar/google_client.hpp"

#include <cstdio>

#include "accounts/build_settings.hpp"
#include "accounts/microsoft_tokens.hpp"
#include "accounts/secrets.hpp"
#include "calendar/google_secrets.hpp"
#include "core/app_error.hpp"
#include "core/integers.hpp"
#include "db/json_reader.hpp"

namespace taveno::calendar {
namespace {

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian, any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls last. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted down first: y = -1 lands
  // in era -1 with yoe 399. That keeps yoe within 0 to 399, as the unsigned cast needs.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era this is (146096 -
  // 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year the era does not have.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their civil year is one higher.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

const std::int64_t kEarliest = days_from_civil(-9999, 1, 1) * 86400;
const std::int64_t kLatest = days_from_civil(10000, 1, 1) * 86400 - 1;

std::string date_part(std::int64_t seconds) {
  // Checked before the date arithmetic, so extreme values cannot overflow here or in
  // gcal_time_text, which calls this first.
  if (seconds < kEarliest || seconds > kLatest) {
    throw core::AppError::calendar("the time " + std::to_string(seconds) +
                                   " is outside the years -9999 to 9999");
  }
  // Floor division keeps times before 1970 on the right day: -1 is day -1, 1969-12-31, where
  // truncation would give 1970-01-01.
  const Civil c = civil_from_days(core::floor_div(seconds, 86400));
  char buf[40];
  // The sign is written apart because %04 counts it in the width: year -5 has to read -0005, not
  // -005.
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u", c.year < 0 ? "-" : "",
                static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day);
  return buf;
}

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

// The same failure, marked as a sign-in that no longer holds: the user must connect Google again.
core::AppError as_sign_in_failure(const core::AppError& e) {
  return core::AppError(e.kind(), e.detail(), core::ErrorReason::SignIn);
}

}  // namespace

std::int64_t gcal_days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  return days_from_civil(year, month, day);
}

bool google_client_configured() {
  const accounts::BuildSettings& s = accounts::build_settings();
  return !s.google_client_id.empty() && !s.google_client_secret.empty();
}

std::string gcal_dump(const nlohmann::json& value) {
  // The library's default handler throws on invalid UTF-8; replacing it lets damaged text still be
  // sent or put in an error message.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> gcal_text(const nlohmann::json& value, const char* member) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(member);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json gcal_error_text(const net::HttpResponse& reply) {
  if (!is_2xx(reply.status)) {
    std::string detail = reply.body;
    // An error body need not be JSON. When it cannot be read as such, the raw body stays as the
    // detail.
    const std::optional<nlohmann::json> body = db::read_outside_json_or_none(reply.body);
    if (body && body->is_object()) {
      const nlohmann::json* found = nullptr;
      if (auto it = body->find("error_description"); it != body->end()) {
        found = &*it;
      } else if (auto error = body->find("error"); error != body->end()) {
        // The error member may be a plain string or an object with a message. For
        // {"error":"invalid_grant"} the iterator is set to end(), so the string itself is used,
        // and gcal_dump leaves its JSON quotes in the detail.
        auto message = error->is_object() ? error->find("message") : error->end();
        found = message != error->end() ? &*message : &*error;
      }
      if (found) detail = gcal_dump(*found);
    }
    // A 5xx is Google failing itself, marked Rejected: the same call a moment later meets it
    // too. A 4xx refuses this one request only.
    throw core::AppError(core::ErrorKind::Calendar, net::http_status_text(reply.status) + ": " + detail,
                         reply.status >= 500 ? core::ErrorReason::Rejected : core::ErrorReason::None);
  }
  try {
    return db::read_outside_json(reply.body);
  } catch (const db::JsonReadError& e) {
    throw core::AppError::calendar(std::string("bad response: ") + e.text());
  }
}

nlohmann::json google_token_endpoint(const GoogleForm& form) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = accounts::build_settings().google_token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = accounts::form_urlencode(form);
  const net::HttpResponse reply = net::http_request(request);
  try {
    return gcal_error_text(reply);
  } catch (const core::AppError& e) {
    // Google refuses a code or refresh token it no longer honours (revoked, expired) with a 4xx.
    if (reply.status >= 400 && reply.status <= 499) throw as_sign_in_failure(e);
    // A 5xx keeps its Rejected reason and a 2xx with unreadable JSON stays a plain calendar error,
    // so neither asks the user to connect again.
    throw;
  }
}

std::string gcal_refresh_access_token() {
  std::string refresh_token;
  try {
    refresh_token = read_google_secret(accounts::credential_store(), "refresh_token");
  } catch (const core::AppError& e) {
    // Whatever AppError the secret read raises, the caller sees a sign-in failure with the
    // original kind and detail.
    throw as_sign_in_failure(e);
  }
  const accounts::BuildSettings& s = accounts::build_settings();
  const nlohmann::json reply = google_token_endpoint({{"client_id", s.google_client_id},
                                                      {"client_secret", s.google_client_secret},
                                                      {"refresh_token", refresh_token},
                                                      {"grant_type", "refresh_token"}});
  std::optional<std::string> access = gcal_text(reply, "access_token");
  if (!access)
    throw as_sign_in_failure(
        core::AppError::calendar("Google didn't return an access token — reconnect Calendar"));
  return *access;
}

net::HttpHeaders gcal_bearer(const std::string& access_token) {
  return {{"Authorization", "Bearer " + access_token}};
}

nlohmann::json gcal_send(const std::string& method, const std::string& url, const std::string& access_token,
                         const std::optional<nlohmann::json>& body, const net::HttpHeaders& extra_headers) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = gcal_bearer(access_token);
  // Extra headers are appended, not merged, so passing Authorization here would add a second
  // entry.
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = gcal_dump(*body);
  }
  return gcal_error_text(net::http_request(request));
}

nlohmann::json gcal_get_json(const std::string& url, const std::string& access_token) {
  return gcal_send("GET", url, access_token);
}

std::string gcal_calendar_list_url() {
  return accounts::build_settings().google_calendar_api + "/users/me/calendarList";
}

std::string gcal_path_segment(std::string_view segment) {
  static constexpr std::string_view kEscaped = " \"#<>?`{}/\\%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would index kHex before its
    // start.
    const auto byte = static_cast<unsigned char>(ch);
    // The percent sign is escaped too, so ids must arrive unescaped: a/b becomes a%2Fb, but a%2Fb
    // becomes a%252Fb.
    if (byte < 0x20 || byte >= 0x7F || kEscaped.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string gcal_events_url(const std::string& calendar_id, const std::optional<std::string>& event_id,
                            const GoogleForm& query) {
  const std::string& base = accounts::build_settings().google_calendar_api;
  // The base is a build constant; one that could not take a path would make every URL wrong.
  const std::size_t scheme = base.find("://");
  // The slash search starts after "://", so a base of scheme and host alone is refused and one
  // with a path passes. A "?" or "#" in the base would pull the appended path into the query or
  // fragment.
  if (scheme == std::string::npos || base.find_first_of("?#") != std::string::npos ||
      base.find('/', scheme + 3) == std::string::npos) {
    throw core::AppError::calendar("bad API base");
  }
  std::string url = base + "/calendars/" + gcal_path_segment(calendar_id) + "/events";
  if (event_id) url += "/" + gcal_path_segment(*event_id);
  if (!query.empty()) url += "?" + accounts::form_urlencode(query);
  return url;
}

std::string gcal_time_text(std::int64_t seconds) {
  const std::string date = date_part(seconds);
  // Seconds since that day's midnight, 0 to 86399 before 1970 too: -1 gives -1 + 86400 = 86399, so
  // the text is 1969-12-31T23:59:59Z.
  const std::int64_t in_day = seconds - core::floor_div(seconds, 86400) * 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02dZ", static_cast<int>(in_day / 3600),
                static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
  return date + buf;
}

std::string gcal_date_text(std::int64_t seconds) {
  return date_part(seconds);
}

}  // namespace taveno::calendar
