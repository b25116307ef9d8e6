/*
 * Stands in for Google's token endpoint and Calendar API on one local HTTPS server, to which both
 * Google hosts are routed. Each request is classified by path and method, then meets any planted
 * fault, then goes to the token exchange or, with a bearer token issued there, to the calendars
 * held in memory. The browser half plays the consent page: it takes the sign-in address, obtains a
 * code tied to its PKCE challenge and delivers it to the app's loopback port from a thread. Each
 * class guards its state with its own mutex, which the private helpers expect to be held or take
 * themselves.
 */
#include "calendar/fake_google.hpp"

#include <stdexcept>

#include "accounts/build_settings.hpp"
#include "accounts/microsoft_fakes.hpp"
#include "net/http_client.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "net/trust.hpp"
#include "support/test_ca.hpp"

namespace taveno::testkit {
namespace {

constexpr const char* kOAuthHost = "oauth2.googleapis.com";
constexpr const char* kApiHost = "www.googleapis.com";
constexpr const char* kApiPath = "/calendar/v3";

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Empty segments are dropped, so the leading slash of "/calendar/v3" yields no part and a trailing
// or doubled slash changes nothing.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

// The form body has the syntax of a query string, so a leading "?" lets the query parser read it.
// A missing field comes back as an empty string, the same as an empty one.
std::string form_value(const std::string& body, const char* name) {
  return net::query_param("?" + body, name).value_or("");
}

// The token endpoint's errors are flat, with error as a string; the API's, built by api_error,
// nest an object under error. A client has to read both shapes.
HttpReply oauth_error(int status, const std::string& error, const std::string& description) {
  return HttpReply::json(status, nlohmann::json{{"error", error}, {"error_description", description}}.dump());
}

}  // namespace

FakeGoogle::FakeGoogle()
    : server_(FakeHttpsServer::Mode::Https, TestCa::instance().issue({kOAuthHost, kApiHost})) {
  // The server's certificate comes from the test CA, so the CA has to be trusted before any client
  // connects.
  TestCa::instance().install_trust();
  net::set_http_test_route(kOAuthHost, server_.port());
  net::set_http_test_route(kApiHost, server_.port());
  accounts::set_google_client_for_tests(kGoogleClientId, kGoogleClientSecret);
  server_.set_fallback([this](const RecordedRequest& request) {
    HttpReply reply = answer(request);
    // Taken only after answer() has returned, because answer() locks m_ itself and a std::mutex
    // cannot be locked twice by one thread. The latency is added to whatever delay a planted reply
    // already carries.
    std::lock_guard<std::mutex> g(m_);
    reply.delay += latency_;
    return reply;
  });
}

// Clears all test routes and trust anchors, not just the two hosts set up here, so a test that
// added its own loses those as well.
FakeGoogle::~FakeGoogle() {
  net::clear_http_test_routes();
  net::clear_trust_anchors();
}

void FakeGoogle::add_calendar(const nlohmann::json& entry) {
  std::lock_guard<std::mutex> g(m_);
  list_.push_back(entry);
  // Creates the empty calendar, so listing its events gives an empty page rather than 404.
  calendars_[entry.value("id", "")];
}

// The quotes are part of the value, as in an HTTP entity tag. Callers hold m_. The counter is
// shared with event ids, codes and access tokens, so no etag made here repeats.
std::string FakeGoogle::next_etag() {
  return "\"" + std::to_string(++counter_) + "\"";
}

std::string FakeGoogle::add_event(const std::string& calendar_id, nlohmann::json event) {
  std::lock_guard<std::mutex> g(m_);
  // Uses the number next_etag() is about to take: with the counter at 4, an event given neither
  // field becomes gev5 with etag "5".
  if (!event.contains("id")) event["id"] = "gev" + std::to_string(counter_ + 1);
  if (!event.contains("etag")) event["etag"] = next_etag();
  // An unknown calendar is created on the spot, but only add_calendar() puts one in the calendar
  // list; its events can then be fetched by id without the list naming it.
  calendars_[calendar_id].events.push_back(event);
  return event["id"].get<std::string>();
}

// Callers hold m_ and must not keep the pointer past it: it points into the calendar's vector,
// which adding or erasing an event can move.
nlohmann::json* FakeGoogle::find_event(const std::string& calendar_id, const std::string& event_id) {
  auto cal = calendars_.find(calendar_id);
  if (cal == calendars_.end()) return nullptr;
  for (nlohmann::json& e : cal->second.events) {
    if (e.value("id", "") == event_id) return &e;
  }
  return nullptr;
}

std::optional<nlohmann::json> FakeGoogle::event(const std::string& calendar_id,
                                                const std::string& event_id) const {
  std::lock_guard<std::mutex> g(m_);
  // The cast lets this const reader share the lookup; it changes nothing, and the result is copied
  // before the lock goes.
  const nlohmann::json* found = const_cast<FakeGoogle*>(this)->find_event(calendar_id, event_id);
  if (!found) return std::nullopt;
  return *found;
}

std::vector<nlohmann::json> FakeGoogle::events(const std::string& calendar_id) const {
  std::lock_guard<std::mutex> g(m_);
  auto cal = calendars_.find(calendar_id);
  return cal == calendars_.end() ? std::vector<nlohmann::json>{} : cal->second.events;
}

// The event vanishes without being noted as deleted, so a later DELETE for it gets 404. One
// removed through the API gets 410 the second time.
void FakeGoogle::remove_event(const std::string& calendar_id, const std::string& event_id) {
  std::lock_guard<std::mutex> g(m_);
  auto& events = calendars_[calendar_id].events;
  std::erase_if(events, [&](const nlohmann::json& e) { return e.value("id", "") == event_id; });
}

void FakeGoogle::accept_refresh_token(const std::string& token) {
  std::lock_guard<std::mutex> g(m_);
  refresh_tokens_.insert(token);
}

// Plays the user's consent: the code works only with the verifier behind this challenge and with
// the same redirect address. Without a refresh token here, the token reply carries none either.
std::string FakeGoogle::authorize(const std::string& challenge, const std::string& redirect_uri,
                                  std::optional<std::string> refresh_token) {
  std::lock_guard<std::mutex> g(m_);
  const std::string code = "4/code-" + std::to_string(++counter_);
  grants_[code] = {challenge, redirect_uri, std::move(refresh_token)};
  return code;
}

// Plants a reply for one endpoint; an empty calendar_id matches any calendar and a negative times
// never runs out. With skip 1 and times 2, the first matching request passes, the second and third
// get the reply, and the fourth passes again.
void FakeGoogle::fail(Endpoint endpoint, HttpReply reply, const std::string& calendar_id, int skip,
                      int times) {
  std::lock_guard<std::mutex> g(m_);
  faults_.push_back({endpoint, calendar_id, skip, times, 0, std::move(reply)});
}

void FakeGoogle::clear_faults() {
  std::lock_guard<std::mutex> g(m_);
  faults_.clear();
}

void FakeGoogle::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> g(m_);
  latency_ = latency;
}

// Sorts recorded requests with the same classify() that answers them, so a request counts under
// its endpoint whatever reply it got. Paths that fit no endpoint are left out.
std::vector<RecordedRequest> FakeGoogle::requests(Endpoint endpoint) const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : server_.requests()) {
    const std::optional<Target> target = classify(r);
    if (target && target->endpoint == endpoint) out.push_back(r);
  }
  return out;
}

HttpReply FakeGoogle::api_error(int status, const std::string& message) {
  return HttpReply::json(status, nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump());
}

HttpReply FakeGoogle::html(int status) {
  return {status, {{"Content-Type", "text/html"}}, "<html><body>Server Error</body></html>"};
}

HttpReply FakeGoogle::empty(int status) {
  return {status, {}, ""};
}

std::optional<FakeGoogle::Target> FakeGoogle::classify(const RecordedRequest& request) {
  const std::string path = request.path();
  if (path == "/token") return Target{Endpoint::Token, "", ""};
  if (path == std::string(kApiPath) + "/users/me/calendarList") return Target{Endpoint::CalendarList, "", ""};
  const std::vector<std::string> parts = split_path(path);
  // calendar, v3, calendars, <id>, events[, <event id>]
  if (parts.size() < 5 || parts[0] != "calendar" || parts[1] != "v3" || parts[2] != "calendars" ||
      parts[4] != "events" || parts.size() > 6) {
    return std::nullopt;
  }
  Target t{Endpoint::Events, percent_decode(parts[3]), parts.size() == 6 ? percent_decode(parts[5]) : ""};
  if (parts.size() == 5) {
    // Without an event id, any method but POST counts as a listing; with one, any but PATCH and
    // DELETE counts as a read.
    t.endpoint = request.method == "POST" ? Endpoint::Insert : Endpoint::Events;
  } else if (request.method == "PATCH") {
    t.endpoint = Endpoint::Patch;
  } else if (request.method == "DELETE") {
    t.endpoint = Endpoint::Delete;
  } else {
    t.endpoint = Endpoint::Get;
  }
  return t;
}

HttpReply FakeGoogle::answer(const RecordedRequest& request) {
  const std::optional<Target> target = classify(request);
  if (!target) return api_error(404, "Not Found");
  {
    // The lock ends with this block because token() and answer_api() take m_ themselves. Faults
    // come before the login check, so a planted reply reaches a client whose token would be
    // refused.
    std::lock_guard<std::mutex> g(m_);
    for (Fault& fault : faults_) {
      if (fault.endpoint != target->endpoint) continue;
      if (!fault.calendar_id.empty() && fault.calendar_id != target->calendar_id) continue;
      // Counts each matching request that gets this far, even when the fault lets it pass. The
      // first fault that fires returns at once, so later ones for the same endpoint do not count
      // that request.
      const int index = fault.seen++;
      if (index < fault.skip || (fault.times >= 0 && index >= fault.skip + fault.times)) continue;
      return fault.reply;
    }
  }
  if (target->endpoint == Endpoint::Token) return token(request);
  {
    std::lock_guard<std::mutex> g(m_);
    const std::string auth = request.header("Authorization").value_or("");
    // The 7 is the length of "Bearer ". Only membership is checked, not age, so the expires_in
    // that token() hands out is not enforced here.
    if (auth.rfind("Bearer ", 0) != 0 || !access_tokens_.count(auth.substr(7)))
      return api_error(401, "Request had invalid authentication credentials.");
  }
  return answer_api(request, *target);
}

HttpReply FakeGoogle::token(const RecordedRequest& request) {
  std::lock_guard<std::mutex> g(m_);
  const std::string& form = request.body;
  if (request.method != "POST" || request.header("Content-Type") != "application/x-www-form-urlencoded")
    return oauth_error(400, "invalid_request", "Bad Request");
  if (form_value(form, "client_id") != kGoogleClientId ||
      form_value(form, "client_secret") != kGoogleClientSecret)
    return oauth_error(401, "invalid_client", "The OAuth client was not found.");
  // Stays empty for a refresh, so that reply has no refresh_token and the client must keep the one
  // it has.
  std::optional<std::string> refresh_token;
  const std::string grant = form_value(form, "grant_type");
  if (grant == "refresh_token") {
    if (!refresh_tokens_.count(form_value(form, "refresh_token")))
      return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
  } else if (grant == "authorization_code") {
    auto it = grants_.find(form_value(form, "code"));
    // The PKCE check: hashing the verifier sent now must give the challenge stored by authorize().
    // An unknown or already used code gets the same error.
    if (it == grants_.end() || net::code_challenge(form_value(form, "code_verifier")) != it->second.challenge)
      return oauth_error(400, "invalid_grant", "Malformed auth code.");
    if (form_value(form, "redirect_uri") != it->second.redirect_uri)
      return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
    // Copied before the erase, which invalidates the iterator. A code works once; a failed check
    // above returns earlier and leaves it usable.
    refresh_token = it->second.refresh_token;
    grants_.erase(it);
    if (refresh_token) refresh_tokens_.insert(*refresh_token);
  } else {
    return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
  }
  const std::string access = "ya29.access-" + std::to_string(++counter_);
  access_tokens_.insert(access);
  nlohmann::json reply = {{"access_token", access},
                          {"expires_in", 3599},
                          {"scope", "https://www.googleapis.com/auth/calendar"},
                          {"token_type", "Bearer"}};
  if (refresh_token) reply["refresh_token"] = *refresh_token;
  return HttpReply::json(200, reply.dump());
}

HttpReply FakeGoogle::answer_api(const RecordedRequest& request, const Target& target) {
  std::lock_guard<std::mutex> g(m_);
  switch (target.endpoint) {
    case Endpoint::CalendarList:
      return HttpReply::json(200, nlohmann::json{{"kind", "calendar#calendarList"}, {"items", list_}}.dump());
    case Endpoint::Events: {
      auto cal = calendars_.find(target.calendar_id);
      if (cal == calendars_.end()) return api_error(404, "Not Found");
      // The page token is simply the offset of the next event. With 5 events and maxResults=2 the
      // pages start at 0, 2 and 4, carrying the tokens "2" and "4" and then none, which ends the
      // listing. Other query parameters, such as a time range, are not applied.
      const std::size_t per_page =
          static_cast<std::size_t>(std::stoi(net::query_param(request.target, "maxResults").value_or("250")));
      const std::size_t offset =
          static_cast<std::size_t>(std::stoul(net::query_param(request.target, "pageToken").value_or("0")));
      const auto& all = cal->second.events;
      nlohmann::json items = nlohmann::json::array();
      for (std::size_t i = offset; i < all.size() && i < offset + per_page; ++i) items.push_back(all[i]);
      nlohmann::json reply = {{"kind", "calendar#events"}, {"items", items}};
      if (offset + per_page < all.size()) reply["nextPageToken"] = std::to_string(offset + per_page);
      return HttpReply::json(200, reply.dump());
    }
    case Endpoint::Insert: {
      // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
      // gets the 400.
      nlohmann::json event = nlohmann::json::parse(request.body, nullptr, false);
      if (!event.is_object()) return api_error(400, "Parse Error");
      // Overwrites any id, etag or status the client sent. As in add_event(), the id takes the
      // number that next_etag() uses on the next line.
      event["id"] = "gev" + std::to_string(counter_ + 1);
      event["etag"] = next_etag();
      event["status"] = "confirmed";
      calendars_[target.calendar_id].events.push_back(event);
      return HttpReply::json(200, event.dump());
    }
    case Endpoint::Get: {
      const nlohmann::json* event = find_event(target.calendar_id, target.event_id);
      return event ? HttpReply::json(200, event->dump()) : api_error(404, "Not Found");
    }
    case Endpoint::Patch: {
      nlohmann::json* event = find_event(target.calendar_id, target.event_id);
      if (!event) return api_error(404, "Not Found");
      // Without If-Match the patch is unconditional. With it, the stored etag must match exactly,
      // so a client holding an older copy gets 412 and the event stays unchanged.
      const std::optional<std::string> if_match = request.header("If-Match");
      if (if_match && *if_match != event->value("etag", "")) return api_error(412, "Precondition Failed");
      const nlohmann::json patch = nlohmann::json::parse(request.body, nullptr, false);
      if (!patch.is_object()) return api_error(400, "Parse Error");
      // Merges top-level fields only: a patch with a start object replaces the whole start, and a
      // null is stored as null. The new etag afterwards makes earlier copies stale.
      for (auto it = patch.begin(); it != patch.end(); ++it) (*event)[it.key()] = it.value();
      (*event)["etag"] = next_etag();
      return HttpReply::json(200, event->dump());
    }
    case Endpoint::Delete: {
      Calendar& cal = calendars_[target.calendar_id];
      // Looked up before the events, so that a repeated delete gets 410 while an id never seen
      // gets 404.
      if (cal.deleted.count(target.event_id)) return api_error(410, "Resource has been deleted");
      const auto before = cal.events.size();
      std::erase_if(cal.events,
                    [&](const nlohmann::json& e) { return e.value("id", "") == target.event_id; });
      if (cal.events.size() == before) return api_error(404, "Not Found");
      cal.deleted.insert(target.event_id);
      return empty(204);
    }
    // answer() sends token requests to token() before coming here; the case completes the switch.
    case Endpoint::Token:
      break;
  }
  return api_error(404, "Not Found");
}

// The address is recorded first, so urls() has it even when opening throws or no browser is there.
// The code is obtained before the thread starts, and the call returns without waiting for the
// exchange.
void GoogleBrowser::open(const std::string& uri) {
  std::lock_guard<std::mutex> g(m_);
  urls_.push_back(uri);
  if (!fail_with.empty()) throw std::runtime_error(fail_with);
  if (absent) return;
  const std::string redirect = net::query_param(uri, "redirect_uri").value_or("");
  const std::string state = net::query_param(uri, "state").value_or("");
  const std::string code =
      google_.authorize(net::query_param(uri, "code_challenge").value_or(""), redirect, refresh_token);
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  std::vector<std::string> writes;
  // A silent browser still connects, but with nothing to write. Otherwise request, when set,
  // builds the bytes in place of the normal redirect.
  if (!silent) {
    writes.push_back(
        request ? request(state, code)
                : "GET /?state=" + state + "&code=" + code +
                      "&scope=https://www.googleapis.com/auth/calendar HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // port and writes are captured by value because they are locals of open(). The lock is taken
  // only once the exchange is over, to store the page, so pages are in order of completion.
  threads_.emplace_back([this, port, writes] {
    std::string page = loopback_exchange(port, writes);
    std::lock_guard<std::mutex> lock(m_);
    pages_.push_back(std::move(page));
  });
}

// The threads are moved out under the lock and joined without it: each needs m_ to store its page,
// so joining while holding it would deadlock. Call this before pages(), which otherwise may lack
// replies still under way.
void GoogleBrowser::join() {
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> g(m_);
    running.swap(threads_);
  }
  for (auto& t : running) t.join();
}

std::vector<std::string> GoogleBrowser::urls() {
  std::lock_guard<std::mutex> g(m_);
  return urls_;
}

std::vector<std::string> GoogleBrowser::pages() {
  std::lock_guard<std::mutex> g(m_);
  return pages_;
}

}  // namespace taveno::testkit
