/*
 * Synchronises one account's CalDAV calendars into the store. The path runs from the account's
 * address and password, through discovery or the configured address, to the list of calendars, one
 * REPORT for each, the expansion of the replies and the final writes. Network and credential work
 * happens outside the store lock, which is held only for short reads and writes. The password goes
 * out over https only, and redirects and discovered addresses must pass caldav_same_site before it
 * follows them. A calendar whose events cannot be read carries its own error, while a failed
 * discovery or listing ends the sync.
 */
#include "calendar/caldav.hpp"

#include <arpa/inet.h>

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/discovery.hpp"
#include "accounts/secrets.hpp"
#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"
#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "mail/mail_account.hpp"
#include "net/http_client.hpp"
#include "net/resolve_href.hpp"
#include "net/tls_stream.hpp"
#include "net/url_parts.hpp"

namespace taveno::calendar {

namespace {

bool starts_with_https(std::string_view url) {
  return url.size() >= 8 && core::ascii_lower(url.substr(0, 8)) == "https://";
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms; only the success of the parse
// matters, not the bytes.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

core::AppError other_site(std::string_view url) {
  return core::AppError::calendar("The CalDAV server sent TavenoDesk to another site (" + net::url_host(url) +
                                  "), so your password was not sent there.");
}

// The method is written into the request line, where a space or line break would change the
// meaning of the request, so only the characters HTTP allows in a token pass.
bool is_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// 303 is left out because it asks for a GET of another address, which would lose the method and
// body. Such a reply goes back to the caller as it is.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// One CalDAV exchange: the request and up to five same-site redirects, each re-sent with the
// method, Depth, body and (when given) the credentials. A transport failure leaves as the HTTP
// client's AppError Http, with `stop` (when given) telling where it stopped.
net::HttpResponse exchange(const CaldavRequest& request, bool with_credentials,
                           net::HttpStop* stop = nullptr) {
  std::string url = request.url;
  // Hop 0 is the original request, so five redirects make six requests at most. A redirect
  // answered on the last hop is returned as the response, and caldav_request then reports its 3xx
  // status as a failure.
  for (int hop = 0;; ++hop) {
    net::HttpRequest http;
    http.method = request.method;
    http.url = url;
    http.headers.emplace_back("User-Agent", kCaldavUserAgent);
    if (with_credentials)
      http.headers.emplace_back("Authorization",
                                "Basic " + core::base64_encode(request.login + ":" + request.password));
    if (!request.depth.empty()) http.headers.emplace_back("Depth", request.depth);
    // The request without credentials is the OPTIONS probe, which has no body to describe.
    if (with_credentials) http.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    http.body = request.body;
    http.connect_limit = std::chrono::seconds(kCaldavConnectSeconds);
    // Set anew for each hop, so a chain of redirects may take longer in total than one request's
    // limit.
    http.deadline = net::scaled_deadline(std::chrono::seconds(kCaldavRequestSeconds));
    http.max_response_bytes = request.max_response_bytes;
    http.refuse_declared_over_limit = true;
    net::HttpStop stopped = net::HttpStop::None;
    net::HttpResponse response;
    try {
      response = net::http_request(http, stopped);
    } catch (const core::AppError&) {
      if (stop) *stop = stopped;
      throw;
    }
    if (!is_followed_redirect(response.status) || hop >= kCaldavMaxRedirects) return response;
    const std::optional<std::string> location = response.header("Location");
    // A redirect that names no target cannot be followed, so it is handed back as the answer.
    if (!location || core::trim_white_space(*location).empty()) return response;
    // A relative Location is resolved against the address just asked, not the first one: "/dav/"
    // belongs to the host that sent it.
    std::string next = net::resolve_href(url, core::trim_white_space(*location));
    // Compared with the original address rather than the previous hop, so a chain cannot drift
    // away from the first site step by step. The check comes before the next request is built, and
    // with it the Authorization header.
    if (!caldav_same_site(request.url, next)) throw other_site(next);
    url = std::move(next);
  }
}

// The OPTIONS probe of discovery: no credentials, no body. Nothing when no reply came at all.
std::optional<net::HttpResponse> probe(const std::string& url) {
  try {
    return exchange({"OPTIONS", url, {}, {}, {}, {}}, false);
  } catch (const core::AppError& e) {
    // Only a transport failure means "no reply". A redirect to another site is a calendar error
    // and passes through to the caller.
    if (e.kind() == core::ErrorKind::Http) return std::nullopt;
    throw;
  }
}

bool speaks_caldav(const net::HttpResponse& response) {
  // The probe carries no credentials, so a server that demands them may refuse it before showing
  // its DAV header. Such a refusal is taken as a possible calendar server.
  if (response.status == 401 || response.status == 403) return true;
  for (const auto& [name, value] : response.headers) {
    // The header may occur several times, so the loop goes on past a DAV line that lacks the
    // token. Names and values are compared in lower case.
    if (core::ascii_lower(name) == "dav" &&
        core::ascii_lower(value).find("calendar-access") != std::string::npos)
      return true;
  }
  return false;
}

// Either error is set or texts holds what was read, which may be nothing. The window has to be the
// range that was last asked for, because expansion uses it later.
struct FoundCalendar {
  std::string name;
  std::string url;
  std::vector<std::string> texts;
  IcsWindow window;                  // the stretch of time its texts cover
  std::optional<std::string> error;  // why its events could not be read
};

// An empty base means the server has to be discovered. from_caldav_entry records where the
// password came from and serves the log line only.
struct SyncInputs {
  mail::MailAccount account;
  std::string login;
  std::string password;
  std::string base;
  bool from_caldav_entry = false;
};

std::string log_prefix(std::int64_t account_id) {
  return "caldav_sync[" + std::to_string(account_id) + "]: ";
}

// The principal's URL from the first candidate that answers as a CalDAV server.
std::string discover_principal(const SyncInputs& in) {
  std::vector<std::string> hosts;
  if (!in.account.imap_host.empty()) hosts.push_back(in.account.imap_host);
  if (const std::size_t at = in.login.find('@'); at != std::string::npos) {
    const std::string domain = in.login.substr(at + 1, in.login.find('@', at + 1) - at - 1);
    if (!domain.empty()) hosts.push_back(domain);
  }
  // Keeps the latest candidate's failure, which is thrown only after every candidate has failed.
  // This first value is what remains when there is no host to try.
  core::AppError last = core::AppError::calendar("no CalDAV server reachable for this account");
  for (const std::string& host : hosts) {
    // The well-known path is tried before the root on each host, and the mail host comes before
    // the login's domain, so at most four candidates are asked.
    for (const char* path : {"/.well-known/caldav", "/"}) {
      const std::string candidate = "https://" + host + path;
      try {
        const std::optional<net::HttpResponse> answer = probe(candidate);
        // Only a reply without signs of CalDAV rules the candidate out, and it does so before the
        // password is sent. A probe with no reply at all does not, so the PROPFIND is still tried.
        if (answer && !speaks_caldav(*answer)) {
          last = core::AppError::calendar(candidate + " is not a calendar server");
          continue;
        }
        const std::string reply =
            caldav_request({"PROPFIND", candidate, in.login, in.password, "0", kPrincipalBody});
        // The reply also names the resource that was asked, in an href of its own. Searching from
        // the principal element onward keeps that href from being taken for the principal when it
        // stands first. The text is matched without a namespace prefix, since servers choose their
        // own.
        const std::size_t mark = reply.find("current-user-principal>");
        std::vector<std::string> hrefs;
        if (mark != std::string::npos) hrefs = caldav_hrefs(std::string_view(reply).substr(mark), "href");
        if (hrefs.empty()) {
          last = core::AppError::calendar("no principal returned by " + candidate);
          continue;
        }
        std::string principal = net::resolve_href(candidate, hrefs.front());
        if (!caldav_same_site(candidate, principal)) throw other_site(principal);
        return principal;
      } catch (const core::AppError& e) {
        // The other-site error thrown just above lands here as well, so discovery moves on to the
        // next candidate instead of ending.
        last = e.kind() == core::ErrorKind::Http ? core::AppError::calendar(e.detail()) : e;
      }
    }
  }
  throw last;
}

std::string calendar_home(const SyncInputs& in) {
  const std::string principal = discover_principal(in);
  const std::string reply = caldav_request({"PROPFIND", principal, in.login, in.password, "0", kHomeSetBody});
  // The reply can repeat the principal's own address, which is passed over; the first different
  // one is the home. When there is none, the principal itself serves as the home.
  for (const std::string& href : caldav_hrefs(reply, "href")) {
    std::string home = net::resolve_href(principal, href);
    if (home == principal) continue;
    if (!caldav_same_site(principal, home)) throw other_site(home);
    return home;
  }
  return principal;
}

std::vector<FoundCalendar> collections(const SyncInputs& in, const std::string& home) {
  // Depth 1 asks for the home and its direct children, which is where the calendars are listed.
  const std::string reply = caldav_request({"PROPFIND", home, in.login, in.password, "1", kCollectionsBody});
  std::vector<FoundCalendar> found;
  for (const std::string_view part : caldav_response_parts(reply)) {
    if (!caldav_is_calendar(part)) continue;
    const std::vector<std::string> hrefs = caldav_hrefs(part, "href");
    if (hrefs.empty()) continue;
    std::string url = net::resolve_href(home, hrefs.front());
    // After discovery the home is a container and not a calendar of its own. A configured address
    // may point straight at one calendar, so there the same entry is kept.
    if (url == home && in.base.empty()) continue;
    // A collection on another site is left out: the password stays with the account's server.
    if (!caldav_same_site(home, url)) continue;
    const std::vector<std::string> names = caldav_hrefs(part, "displayname");
    found.push_back({names.empty() ? "Calendar" : names.front(), std::move(url), {}, {}, {}});
  }
  // When a configured address lists no calendar, it is treated as a single calendar and asked for
  // events directly. After discovery an empty list stays empty, and the sync stores nothing.
  if (found.empty() && !in.base.empty()) found.push_back({"Calendar", in.base, {}, {}, {}});
  return found;
}

std::string report(const SyncInputs& in, const std::string& url, IcsWindow window, net::HttpStop& stop) {
  CaldavRequest request{"REPORT",    url, in.login,
                        in.password, "1", caldav_events_body(window.start, window.end)};
  request.max_response_bytes = kCaldavReportMaxBytes;
  return caldav_request(request, &stop);
}

// What the calendar's row tells the page when its events could not be read.
std::string report_failure_text(const core::AppError& e, net::HttpStop stop) {
  // The wording about the shorter stretch holds because fetch_events retries after a first timeout
  // and builds this text only for the second. The seconds are divided by 86400 to give days.
  if (e.reason() == core::ErrorReason::Timeout)
    return "The server did not send this calendar's events within " + std::to_string(kCaldavRequestSeconds) +
           " seconds, not even for the next " + std::to_string(kCaldavRetryAhead / 86400) + " days.";
  if (stop == net::HttpStop::DeclaredTooLarge || stop == net::HttpStop::BodyTooLarge)
    return "The server's answer for this calendar was larger than " +
           std::to_string(kCaldavReportMaxBytes / (1024 * 1024)) + " MiB, more than the desk reads at once.";
  return "The server's answer for this calendar could not be read: " + core::scrub_error_urls(e.detail());
}

// The calendar's events of the window; a REPORT that times out is asked once more for a shorter
// stretch. A failure stays with this calendar, so the others still sync.
void fetch_events(const SyncInputs& in, FoundCalendar& cal, std::int64_t now, const std::string& prefix) {
  cal.window = {now - kCaldavWindowBack, now + kCaldavWindowAhead};
  std::string reply;
  net::HttpStop stop = net::HttpStop::None;
  try {
    reply = report(in, cal.url, cal.window, stop);
  } catch (const core::AppError& first) {
    // Only a timeout is worth a smaller question. After any other failure the calendar takes its
    // error at once.
    if (first.reason() != core::ErrorReason::Timeout) {
      cal.error = report_failure_text(first, stop);
      return;
    }
    core::append_debug_log(prefix + "  • \"" + cal.name + "\" timed out; asking again for " +
                           std::to_string(kCaldavRetryBack / 86400) + " days back and " +
                           std::to_string(kCaldavRetryAhead / 86400) + " days ahead");
    // The window is replaced along with the request. Expansion reads it later and would otherwise
    // treat the longer range as covered by the reply.
    cal.window = {now - kCaldavRetryBack, now + kCaldavRetryAhead};
    try {
      reply = report(in, cal.url, cal.window, stop);
    } catch (const core::AppError& second) {
      cal.error = report_failure_text(second, stop);
      return;
    }
  }
  for (std::string& data : caldav_hrefs(reply, "calendar-data")) {
    std::string decoded = caldav_decode_calendar_data(std::move(data));
    // Calendar data without an event, such as one holding only a task, is dropped here and does
    // not count towards the logged number.
    if (decoded.find("BEGIN:VEVENT") != std::string::npos) cal.texts.push_back(std::move(decoded));
  }
}

SyncInputs read_inputs(db::Db& db, std::int64_t account_id) {
  SyncInputs in;
  std::string caldav_user;
  db::lock_db(db, [&](db::Connection& conn) {
    in.account = mail::load_account(conn, account_id);
    // An account that does not load ends the sync, but unreadable CalDAV columns only mean
    // discovery with the mail login. Both values are cleared because the address may already be
    // set when reading the user fails.
    try {
      db::Statement stmt =
          conn.prepare("SELECT COALESCE(caldav_url,''), COALESCE(caldav_user,'') FROM accounts WHERE id=?1");
      stmt.bind(1, account_id);
      if (stmt.step()) {
        in.base = std::string(core::trim_white_space(stmt.column_text(0)));
        caldav_user = stmt.column_text(1);
      }
    } catch (const core::AppError&) {
      in.base.clear();
      caldav_user.clear();
    }
  });
  in.login = std::string(core::trim_white_space(caldav_user));
  if (in.login.empty()) in.login = in.account.email;
  // The credential store is read after the store lock is released: it may block on the system.
  try {
    // A password stored for CalDAV alone is preferred. When that read fails, the mail account's
    // secret is used, and a failure there reaches the caller.
    in.password = accounts::read_account_secret("caldav-" + std::to_string(account_id));
    in.from_caldav_entry = true;
  } catch (const core::AppError&) {
    in.password = accounts::read_account_secret(in.account.secret_ref);
  }
  return in;
}

std::vector<FoundCalendar> fetch_calendars(const SyncInputs& in, std::int64_t now,
                                           const std::string& prefix) {
  // Checked before the first request, because the configured address goes straight to a PROPFIND
  // that carries the password, without discovery's comparison of sites.
  if (!in.base.empty() && !starts_with_https(in.base))
    throw core::AppError::calendar("The CalDAV address must use a secure (https) connection.");
  const std::string home = in.base.empty() ? calendar_home(in) : in.base;
  std::vector<FoundCalendar> found = collections(in, home);
  for (FoundCalendar& cal : found) fetch_events(in, cal, now, prefix);
  return found;
}

}  // namespace

std::string caldav_events_body(std::int64_t start, std::int64_t end) {
  // The same range appears twice for two purposes: time-range selects the events that touch it,
  // and expand asks the server to return repeating events as single occurrences within it.
  return "<c:calendar-query xmlns:d=\"DAV:\" "
         "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data><c:expand start=\"" +
         caldav_time(start) + "\" end=\"" + caldav_time(end) +
         "\"/></c:calendar-data></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\"><c:comp-filter "
         "name=\"VEVENT\"><c:time-range start=\"" +
         caldav_time(start) + "\" end=\"" + caldav_time(end) +
         "\"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>";
}

std::string caldav_request(const CaldavRequest& request, net::HttpStop* stop) {
  if (!is_token(request.method)) throw core::AppError::calendar("invalid HTTP method");
  net::HttpResponse response;
  try {
    response = exchange(request, true, stop);
  } catch (const core::AppError& e) {
    // The error becomes a calendar error but keeps its reason, which fetch_events needs to
    // recognise a timeout and ask again.
    if (e.kind() == core::ErrorKind::Http)
      throw core::AppError(core::ErrorKind::Calendar, e.detail(), e.reason());
    throw;
  }
  if (response.status < 200 || response.status > 299)
    throw core::AppError::calendar(request.method + " " + request.url + " → HTTP " +
                                   net::http_status_text(response.status));
  // Moved explicitly, because returning a member of a local object would otherwise copy the whole
  // body, which can be large for a REPORT.
  return std::move(response.body);
}

std::string caldav_time(std::int64_t seconds) {
  return ics_utc_stamp(seconds);
}

// Equal hosts match directly. Different ones match only if both are names and registrable_domain
// gives the same result for both. An IP address therefore matches only itself, and a host whose
// domain cannot be determined matches no other.
bool caldav_same_site(std::string_view from, std::string_view to) {
  if (!starts_with_https(from) || !starts_with_https(to)) return false;
  const std::string a = net::url_host(from);
  const std::string b = net::url_host(to);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  if (is_ip_literal(a) || is_ip_literal(b)) return false;
  const std::optional<std::string> da = accounts::registrable_domain(a);
  const std::optional<std::string> db = accounts::registrable_domain(b);
  return da && db && *da == *db;
}

std::int64_t caldav_sync_account(db::Db& db, std::int64_t account_id) {
  const SyncInputs in = read_inputs(db, account_id);
  const std::string prefix = log_prefix(account_id);
  core::append_debug_log(prefix + "login=" + in.login + " imap_host=" + in.account.imap_host +
                         " base=" + (in.base.empty() ? "<auto-discover>" : in.base) + " (password from " +
                         (in.from_caldav_entry ? "caldav keychain" : "email login") + ")");
  // Taken once, so that every calendar's window and the stored rows are based on the same moment.
  const std::int64_t now = core::clock().now_seconds();
  std::vector<FoundCalendar> found;
  try {
    found = fetch_calendars(in, now, prefix);
  } catch (const core::AppError& e) {
    const std::string text = e.text();
    // Recognised by the wording that discover_principal uses, so changing that text changes this
    // log line. The error is thrown on in both cases.
    if (text.find("is not a calendar server") != std::string::npos)
      core::append_debug_log(prefix + "no calendar service at this provider (expected) - " + text);
    else
      core::append_debug_log(prefix + "fetch_calendars ERROR: " + text);
    throw;
  }
  core::append_debug_log(prefix + "fetch_calendars OK — " + std::to_string(found.size()) + " calendar(s)");
  std::size_t failed = 0;
  for (const FoundCalendar& cal : found) {
    if (cal.error) ++failed;
    core::append_debug_log(
        prefix + "  • \"" + cal.name + "\" href=" + cal.url +
        (cal.error ? " failed: " + *cal.error : " events=" + std::to_string(cal.texts.size())));
  }
  // Read and expanded before the lock is taken; one sync stores at most the bound, its calendars
  // taking their share in the order the server listed them.
  std::vector<ExpandedEvents> events;
  events.reserve(found.size());
  // With a bound of 100, a first calendar that yields 70 events leaves 30 for the next one, and
  // what does not fit is counted as skipped. The value is unsigned, so the subtraction relies on
  // the expansion returning no more than it was allowed.
  std::size_t budget = kMaxStoredInstances;
  for (const FoundCalendar& cal : found) {
    std::string joined;
    // The line feed keeps the last line of one text from running into the first line of the next.
    for (const std::string& text : cal.texts) joined.append(text).append("\n");
    // A failed calendar is expanded too, from empty text and with no budget, so that events[i] and
    // found[i] keep describing the same calendar in the write step.
    events.push_back(expand_ics_events(joined, cal.window, cal.error ? 0 : budget));
    ExpandedEvents& read = events.back();
    log_cut_series(prefix, read);
    if (cal.error) continue;
    budget -= read.events.size();
    if (read.skipped > 0)
      core::append_debug_log(prefix + "  • \"" + cal.name + "\" holds more events than one sync stores (" +
                             std::to_string(kMaxStoredInstances) + "); " + std::to_string(read.skipped) +
                             " left out");
  }
  const std::vector<CalendarRead> writes = db::lock_db(db, [&](db::Connection& conn) {
    std::vector<CalendarRead> calendars;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const std::int64_t calendar_id =
          upsert_calendar(conn,
                          {caldav_calendar_url(account_id, caldav_url_tail(found[i].url)), account_id,
                           found[i].name, std::string(kCaldavColor), false},
                          CalendarRefresh::AccountAndName, now);
      // Called for good reads as well, with no error, and not just after a failure.
      set_calendar_sync_error(conn, calendar_id, found[i].error);
      // A calendar that could not be read keeps the events and the note of its last good sync.
      if (found[i].error) continue;
      std::optional<std::string> note;
      if (events[i].skipped > 0) note = bound_note("This calendar's sync window held", events[i].skipped);
      set_calendar_sync_note(conn, calendar_id, note);
      // Keeps a pointer into events, so that vector must stay alive and unchanged until
      // store_reads has finished.
      calendars.push_back({calendar_id, &events[i]});
    }
    return calendars;
  });
  const std::int64_t count = store_reads(db, "caldav sync", writes);
  core::append_debug_log(prefix + "upserted " + std::to_string(count) + " event(s) across " +
                         std::to_string(found.size()) + " calendar(s)" +
                         (failed ? "; " + std::to_string(failed) + " calendar(s) failed" : ""));
  return count;
}

nlohmann::ordered_json caldav_sync_command(const core::Args& args, core::Ctx& ctx) {
  return caldav_sync_account(ctx.db(), args.integer("accountId"));
}

}  // namespace taveno::calendar
