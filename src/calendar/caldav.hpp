#pragma once
// Reading a mail account's calendars from its CalDAV server into the calendar store. The sync
// only reads the server: it never writes there and never removes what vanished from it. The
// account's password goes only to the server the account names (https, the same host or the
// same registrable domain), never to a site a reply points at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/caldav_scan.hpp"
#include "net/http_client.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::calendar {

inline constexpr const char* kCaldavUserAgent = "TavenoDesk/0.1 CalDAV";
inline constexpr int kCaldavConnectSeconds = 6;
inline constexpr int kCaldavRequestSeconds = 15;
inline constexpr int kCaldavMaxRedirects = 5;
// Events from 30 days back to 120 days ahead.
inline constexpr std::int64_t kCaldavWindowBack = 2592000;
inline constexpr std::int64_t kCaldavWindowAhead = 10368000;
// A calendar whose events do not arrive in time is asked once more for a week back and 60 days
// ahead: the stretch the calendar screen opens on and its upcoming list.
inline constexpr std::int64_t kCaldavRetryBack = 7 * 86400;
inline constexpr std::int64_t kCaldavRetryAhead = 60 * 86400;
// A calendar's events may come in one answer of up to 64 MiB (some 60,000 events), which the
// store holds easily; the other requests keep the client's usual limit.
inline constexpr std::size_t kCaldavReportMaxBytes = std::size_t{64} * 1024 * 1024;

inline constexpr const char* kPrincipalBody =
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-principal/></d:prop></d:propfind>";
inline constexpr const char* kHomeSetBody =
    "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-home-set/>"
    "</d:prop></d:propfind>";
inline constexpr const char* kCollectionsBody =
    "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:resourcetype/>"
    "<d:displayname/><c:supported-calendar-component-set/></d:prop></d:propfind>";
// The calendar-query for the window [start, end], both written by caldav_time, asking the
// server to send repeating events as their instances in that window where it can.
std::string caldav_events_body(std::int64_t start, std::int64_t end);

struct CaldavRequest {
  std::string method;
  std::string url;
  std::string login;
  std::string password;
  std::string depth;
  std::string body;
  std::size_t max_response_bytes = net::HttpRequest{}.max_response_bytes;
};

// Sends the request with Basic credentials, Depth and the XML content type, following up to five
// same-site redirects itself, and answers the body of a 2xx reply. Everything else is AppError
// Calendar: "invalid HTTP method", the client's own text for a request without reply,
// "METHOD URL → HTTP 404 Not Found" for a refused one, or the other-site text. A time-out keeps
// its reason; `stop`, when given, tells where a failed request stopped.
std::string caldav_request(const CaldavRequest& request, net::HttpStop* stop = nullptr);

// Unix seconds as YYYYMMDDTHHMMSSZ; "20200101T000000Z" outside the years 0000 to 9999.
std::string caldav_time(std::int64_t seconds);

// True when the password may go from `from` to `to`: both https, and the same host, or for host
// names (not IP literals) the same registrable domain.
bool caldav_same_site(std::string_view from, std::string_view to);

// The whole sync of one account; answers the number of events stored. A calendar whose events
// cannot be read keeps its stored events and the reason on its row (calendars.sync_error); the
// other calendars sync on.
std::int64_t caldav_sync_account(db::Db& db, std::int64_t account_id);

nlohmann::ordered_json caldav_sync_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
