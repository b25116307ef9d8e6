#pragma once
// The vendor's cloud for tests: the two hosted backend projects ("agents" and "engine") and the
// vendor site, each a FakeHttpsServer with a leaf of the test CA. The projects are reached at
// their loopback addresses (the page passes a project's address at sign-in); the vendor site is
// reached under the host of net::vendor_site_base() through the HTTP client's route seam once
// install() has run.
//
// Built in, and replaced per test by scripting the same method and target on a server:
//   projects: POST /auth/v1/token?grant_type=password (the accounts a test adds) and
//             ?grant_type=refresh_token (a new refresh token every time; a used or unknown one is
//             refused with 400), GET /rest/v1/profiles?id=eq.<id>&select=org_id;
//   vendor:   GET /api/relay/token (with a live "agents" access token), POST /api/relay/chat,
//             /api/relay/embed (one vector [1, length of the text, 0.5] per text),
//             /api/relay/suppress and /api/relay/mail-probe (with a live relay credential, else
//             401 "bad_token"), POST /api/support/suggestion.
// Every request is recorded by its server. Every secret the fake hands out or accepts is kept,
// so a test can check that none reached a log, an error text or a file.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https_server.hpp"

namespace taveno::testkit {

enum class Project { Agents, Engine };

// How a refresh reply names its user.
enum class RefreshUser { Same, Absent, Null, Other };

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Sends every request for the vendor site to `vendor` (and trusts the test CA) until the fake
  // goes away.
  void install();

  FakeHttpsServer& server(Project project);
  // The project's address as the page passes it: "https://127.0.0.1:<port>".
  std::string url(Project project) const;
  // The project's publishable key; requests without it are refused with 401.
  std::string anon_key(Project project) const;
  // Accepts `key` in place of the built-in one (a build's own key, for the journeys).
  void set_anon_key(Project project, std::string key);

  // An account that signs in with the password; its profile names `org_id` when given.
  void add_account(Project project, const std::string& email, const std::string& password,
                   const std::string& user_id, std::optional<std::string> org_id = std::nullopt);
  void set_refresh_user(RefreshUser form);
  // The relay channel the token reply names (null when none).
  void set_relay_channel(std::optional<std::string> channel);
  // Relay credentials issued so far stop working, as after a rotation on the server.
  void revoke_relay_credentials();

  // The newest refresh token the project issued (empty before any).
  std::string last_refresh_token(Project project) const;
  // The newest access token the project issued (empty before any).
  std::string last_access_token(Project project) const;
  // The newest relay credential issued (empty before any).
  std::string last_relay_credential() const;
  // A refresh token the project accepts for the user, as if from an earlier sign-in.
  std::string issue_refresh_token(Project project, const std::string& email);
  // Every password, token and relay credential the fake issued or was given to check.
  std::vector<std::string> secrets() const;

  // Whether `bearer` is an access token the project issued (for the sync tables' handlers).
  bool access_live(Project project, const std::string& bearer) const;

  // Research agents. The agents project answers the agents screen's four reads and the buyer
  // read of each agent added here, at their exact targets, from the rows below (with the
  // publishable key and a live access token, else 401). The vendor site answers POST /api/agents
  // (a new agent, added here) and, for each agent added here, POST /api/agents/<id>/discover,
  // POST .../news (which sets or clears the news in its brief) and GET and POST .../widen, with
  // a live "agents" access token (else 401). Scripting the same target on a server replaces the
  // built-in answer, for faults.
  // An `agents` row (an object with "id"); rows are answered in the order added.
  void add_agent(nlohmann::json row);
  // A `leads_app` row with its "agent_id": read 2 answers its four stat columns, the buyer read
  // of its agent its buyer columns.
  void add_buyer(nlohmann::json row);
  // Every `leads_app` row at once, as they now stand (a buyer released online).
  void replace_buyers(nlohmann::json rows);
  // An `agent_counts_app` row and a `batches` row of a run under way.
  void add_counts(nlohmann::json row);
  void add_researching(nlohmann::json row);
  void set_discover_reply(std::string body);
  void set_widen_listing(std::string body);
  // The `agents` rows as they stand (news set through the vendor site included).
  nlohmann::json agent_rows() const;
  // The exact targets of the reads; of the two read in pages, the first page's.
  static std::string agents_target();
  static std::string leads_target();
  static std::string counts_target();
  static std::string researching_target();
  static std::string buyers_target(const std::string& agent_id);

  // Listings the desk reads in pages: a GET on the agents project of the listing's own target
  // followed by "&limit=N&offset=M" answers that page of rows() (each row's JSON text, joined
  // into an array as they stand), after the read checks of the agents screen. Scripting a page's
  // exact target replaces the built-in answer for that page.
  void serve_listing(const std::string& listing, std::function<std::vector<std::string>()> rows);
  // The target of a listing's first page, as the desk asks for it.
  static std::string first_page(const std::string& listing);

  FakeHttpsServer agents;
  FakeHttpsServer engine;
  FakeHttpsServer vendor;

 private:
  struct Research {
    nlohmann::json agents = nlohmann::json::array();
    nlohmann::json buyers = nlohmann::json::array();
    nlohmann::json counts = nlohmann::json::array();
    nlohmann::json researching = nlohmann::json::array();
    std::string discover;
    std::string widen;
  };
  void script_research();
  void script_agent(const std::string& id);
  // The project's refusal when the read lacks the key or a live access token, else none.
  std::optional<HttpReply> refuse_project_read(const RecordedRequest& req);
  std::optional<HttpReply> refuse_vendor_call(const RecordedRequest& req);
  HttpReply create_agent(const RecordedRequest& req);
  HttpReply set_news(const std::string& id, const RecordedRequest& req);
  HttpReply answer_listing(const RecordedRequest& req);
  Research research_;
  std::map<std::string, std::function<std::vector<std::string>()>> listings_;  // by listing target

  struct Account {
    std::string password;
    std::string user_id;
    std::optional<std::string> org_id;
  };
  struct ProjectState {
    std::string anon_key;
    std::vector<std::pair<std::string, Account>> accounts;           // by email
    std::set<std::string> live_refresh;                              // refresh tokens not used yet
    std::vector<std::pair<std::string, std::string>> refresh_owner;  // token, email
    std::set<std::string> live_access;
    std::string last_refresh;
    std::string last_access;
  };

  void script_project(Project project);
  void script_vendor();
  HttpReply sign_in(Project project, const RecordedRequest& req);
  HttpReply refresh(Project project, const RecordedRequest& req);
  HttpReply profiles(Project project, const RecordedRequest& req);
  std::string issue_tokens(Project project, const std::string& email, bool from_refresh);
  std::string new_secret(const char* what);

  mutable std::mutex m_;
  ProjectState agents_state_;
  ProjectState engine_state_;
  RefreshUser refresh_user_ = RefreshUser::Same;
  std::optional<std::string> relay_channel_;
  std::set<std::string> live_relay_;
  std::string last_relay_;
  std::vector<std::string> secrets_;
  int counter_ = 0;
  bool installed_ = false;

  ProjectState& state(Project project) { return project == Project::Agents ? agents_state_ : engine_state_; }
  const ProjectState& state(Project project) const {
    return project == Project::Agents ? agents_state_ : engine_state_;
  }
};

// The header names a request carried beyond the three the HTTP client always adds (Host,
// Accept, Content-Length), in lower case.
std::set<std::string> own_header_names(const RecordedRequest& request);

}  // namespace taveno::testkit
