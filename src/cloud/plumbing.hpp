#pragma once
// What every call of the vendor cloud client shares: the vendor site's address, one request to a
// hosted backend project or to the vendor's app API, the status and body pieces of the texts
// built from a cloud reply, and the guard on ids that go into a request path.
//
// Each call makes a new HTTP request and answers its status and body whatever the status; a
// request that cannot be sent or gets no answer throws the client's AppError Http, whose detail()
// is the client's own error text. Every call ends within its limit (120 s unless it names its
// own), a server that trickles its answer included. Never call them under the store lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/vendor_replies.hpp"

namespace taveno::cloud {

// The vendor site: "https://" and its host, without a trailing "/".
std::string app_api_base();

// What the Parts call the HTTP client's decoding error: a reply body that is not the JSON
// record expected.
inline constexpr const char* kDecodingErrorText = "error decoding response body";

struct CloudCall {
  std::string method = "GET";
  std::string path;                      // appended to the base, query included
  std::optional<std::string> bearer;     // sent as "Authorization: Bearer " + it
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  std::string prefer;                    // the Prefer header of a project write, when not empty
  // The call's total limit (scaled in tests); without one it is the cloud calls' own 120 s.
  std::optional<std::chrono::milliseconds> limit;
  // An end the call must not pass, whatever its limit: the deadline of a caller that waited.
  std::optional<std::chrono::steady_clock::time_point> until;
  // A reply whose body breaks off after its headers is answered (cut_short set) instead of
  // failing, for callers that treat an unreadable body as an answer of its own.
  bool cut_short_is_answer = false;
};

struct CloudReply {
  int status = 0;
  std::string body;
  bool cut_short = false;  // only with cut_short_is_answer: the body did not come whole
  bool success() const { return status >= 200 && status <= 299; }
};

// To trim_base_url(project_url) + path, with apikey = anon_key first.
CloudReply project_request(std::string_view project_url, std::string_view anon_key, const CloudCall& call);
// The same for the project of a stored sign-in.
CloudReply project_request(const db::Conn& conn, const CloudCall& call);
// To app_api_base() + path; never sends apikey.
CloudReply app_api_request(const CloudCall& call);

// Rows per page of a listing, until a page too large to read asks for fewer.
inline constexpr std::size_t kListingPageRows = 1000;
// Requests one reading of a listing makes at most, the ones asking again with fewer rows
// included: a server that answers full pages for ever still lets the reading end.
inline constexpr std::size_t kListingPageLimit = 32;

struct ListingStart {
  std::size_t offset = 0;  // the first row to read, where an earlier reading stopped
};
struct ListingEnd {
  bool complete = true;         // false when kListingPageLimit stopped the reading
  std::size_t next_offset = 0;  // the row a stopped reading goes on from
};

// A REST listing of a project's table, read in pages ("&limit=" and "&offset=" appended to the
// call's path, which must already carry a query and an order), so no one answer has to pass the
// HTTP client's size limit: a page too large to read is asked for again with half as many rows,
// and a single row too large to read is skipped with one log line naming its place. `on_page`
// gets each reply in turn, a refusal included, and answers how many rows it held; a page of any
// other number of rows than asked for is the last, and one that repeats the page before it (a
// server that ignores the paging) ends the listing unread. After kListingPageLimit requests the
// reading stops with one log line and answers where it stopped. A failure to send is thrown as by
// project_request.
ListingEnd project_listing(const db::Conn& conn, CloudCall call,
                           const std::function<std::size_t(const CloudReply&)>& on_page,
                           ListingStart start = {});

// "404 Not Found": the number, a blank and the reason phrase, or "<unknown status code>".
std::string status_text(int status);
// At most `max_chars` characters of the body, each byte that is not UTF-8 read as U+FFFD.
std::string body_excerpt(std::string_view body, std::size_t max_chars);

// An id from the page bound for a request path: not empty, and only "-", 0-9, a-f, A-F.
bool is_hex_id(std::string_view id);
// AppError Other "refusing a malformed agent id" unless is_hex_id(id).
void check_agent_id(std::string_view id);

}  // namespace taveno::cloud
