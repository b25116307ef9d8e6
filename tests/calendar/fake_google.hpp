#pragma once
// Google on loopback for the calendar tests: the OAuth token endpoint (refresh and
// authorization-code grants, checking the client, the refresh token, and the code with its
// verifier and redirect URI) and the Calendar API v3 the desk uses (calendar list, event lists
// paged by nextPageToken, insert, get, patch with etags, delete), over an in-memory model of
// calendars, events and attendees. Both host names are served by one FakeHttpsServer with a
// test-CA leaf for them, reached through the HTTP client's route seam, and every request is
// recorded. Faults can be set per endpoint or per calendar.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/test_google_client.hpp"
#include "platform/shell.hpp"
#include "support/fake_https_server.hpp"

namespace taveno::testkit {

// An installed-app client in Google's form, given to the build for the tests.
inline constexpr const char* kGoogleClientId = app::kTestGoogleClientId.data();
inline constexpr const char* kGoogleClientSecret = app::kTestGoogleClientSecret.data();

class FakeGoogle {
 public:
  enum class Endpoint { Token, CalendarList, Events, Insert, Get, Patch, Delete };

  // Serves both hosts, trusts the test CA and gives the build the test client.
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // The calendar list entry (with its "id") goes into the list, in call order.
  void add_calendar(const nlohmann::json& entry);
  // Stores the event in the calendar (its "id" and "etag" kept, else fresh ones are given);
  // answers the id. The calendar need not be listed.
  std::string add_event(const std::string& calendar_id, nlohmann::json event);
  std::optional<nlohmann::json> event(const std::string& calendar_id, const std::string& event_id) const;
  std::vector<nlohmann::json> events(const std::string& calendar_id) const;
  void remove_event(const std::string& calendar_id, const std::string& event_id);

  // A refresh token the token endpoint honours.
  void accept_refresh_token(const std::string& token);
  // What Google does when the user approves a sign-in: remembers the challenge and redirect URI
  // and answers the code it sends back; the exchange of that code gives `refresh_token`.
  std::string authorize(const std::string& challenge, const std::string& redirect_uri,
                        std::optional<std::string> refresh_token);

  // From now on, requests to `endpoint` (of `calendar_id` only, when not empty) after the first
  // `skip` such requests get `reply` instead of Google's answer, `times` times (-1: always).
  void fail(Endpoint endpoint, HttpReply reply, const std::string& calendar_id = "", int skip = 0,
            int times = -1);
  void clear_faults();
  // Added to every answer (real time).
  void set_latency(std::chrono::milliseconds latency);

  std::uint16_t port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  void clear_requests() { server_.clear_requests(); }

  // Google's error bodies: {"error":{"code":N,"message":M}}, an HTML page, nothing.
  static HttpReply api_error(int status, const std::string& message);
  static HttpReply html(int status);
  static HttpReply empty(int status);

 private:
  struct Calendar {
    std::vector<nlohmann::json> events;
    std::set<std::string> deleted;
  };
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::optional<std::string> refresh_token;
  };
  struct Fault {
    Endpoint endpoint;
    std::string calendar_id;
    int skip;
    int times;
    int seen = 0;
    HttpReply reply;
  };
  struct Target {
    Endpoint endpoint;
    std::string calendar_id;
    std::string event_id;
  };

  HttpReply answer(const RecordedRequest& request);
  HttpReply answer_api(const RecordedRequest& request, const Target& target);
  HttpReply token(const RecordedRequest& request);
  static std::optional<Target> classify(const RecordedRequest& request);
  nlohmann::json* find_event(const std::string& calendar_id, const std::string& event_id);
  std::string next_etag();

  mutable std::mutex m_;
  std::vector<nlohmann::json> list_;
  std::map<std::string, Calendar> calendars_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> access_tokens_;
  std::map<std::string, Grant> grants_;
  std::vector<Fault> faults_;
  std::chrono::milliseconds latency_{0};
  int counter_ = 0;
  FakeHttpsServer server_;
};

// Plays the user's browser for a Google sign-in: records the authorization URL, lets the fake
// approve it, and (on its own thread) sends the redirect the test chose to the desk's port,
// keeping the page it got back.
class GoogleBrowser final : public platform::Opener {
 public:
  explicit GoogleBrowser(FakeGoogle& google) : google_(google) {}
  ~GoogleBrowser() override { join(); }

  void open(const std::string& uri) override;
  void join();

  // The request bytes sent for (state, code); by default "GET /?state=S&code=C&scope=… HTTP/1.1".
  std::function<std::string(const std::string& state, const std::string& code)> request;
  // Sent nothing at all (the connection is opened and left silent until the desk closes it).
  bool silent = false;
  // Never connects (the user closed the tab).
  bool absent = false;
  std::string fail_with;  // open() throws this when not empty
  std::optional<std::string> refresh_token = std::string("rt-signed-in");

  std::vector<std::string> urls();
  std::vector<std::string> pages();

 private:
  FakeGoogle& google_;
  std::mutex m_;
  std::vector<std::string> urls_;
  std::vector<std::string> pages_;
  std::vector<std::thread> threads_;
};

}  // namespace taveno::testkit
