#pragma once
// Reading a mail account's calendars from its CalDAV server into the calendar store. The sync
// only reads the server: it never writes there and never removes what vanished from it. The
// account's password goes only to the server the account names (https, the same host or the
// same registrable domain), never to a site a reply points at.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/caldav_scan.hpp"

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

inline constexpr const char* kPrincipalBody =
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-principal/></d:prop></d:propfind>";
inline constexpr const char* kHomeSetBody =
    "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-home-set/>"
    "</d:prop></d:propfind>";
inline constexpr const char* kCollectionsBody =
    "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:resourcetype/>"
    "<d:displayname/><c:supported-calendar-component-set/></d:prop></d:propfind>";
// The calendar-query for the window [start, end], both written by caldav_time.
std::string caldav_events_body(std::int64_t start, std::int64_t end);

struct CaldavRequest {
  std::string method;
  std::string url;
  std::string login;
  std::string password;
  std::string depth;
  std::string body;
};

// Sends the request with Basic credentials, Depth and the XML content type, following up to five
// same-site redirects itself, and answers the body of a 2xx reply. Everything else is AppError
// Calendar: "invalid HTTP method", the client's own text for a request without reply,
// "METHOD URL → HTTP 404 Not Found" for a refused one, or the other-site text.
std::string caldav_request(const CaldavRequest& request);

// Unix seconds as YYYYMMDDTHHMMSSZ; "20200101T000000Z" outside the years 0000 to 9999.
std::string caldav_time(std::int64_t seconds);

// True when the password may go from `from` to `to`: both https, and the same host, or for host
// names (not IP literals) the same registrable domain.
bool caldav_same_site(std::string_view from, std::string_view to);

// The whole sync of one account; answers the number of events stored.
std::int64_t caldav_sync_account(db::Db& db, std::int64_t account_id);

nlohmann::ordered_json caldav_sync_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
