/*
 * Scripts three HTTPS servers with handlers that share one mutex-guarded state of accounts, live
 * tokens and relay credentials. A password sign-in or a refresh yields an access and a refresh
 * token; an agents access token is exchanged for a relay credential, which in turn opens the chat,
 * embed, suppress and mail-probe calls. The constructor sets up trust and the handlers, and
 * install() must run before the vendor's host name leads to the local server. new_secret and
 * issue_tokens take no lock themselves and rely on their callers to hold it.
 */
#include "support/fake_cloud.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/trust.hpp"
#include "net/vendor_site.hpp"
#include "support/test_ca.hpp"

namespace taveno::testkit {
namespace {

std::string vendor_host() {
  // The base must carry a scheme, since the host is taken as everything after "://". A port or
  // path in the base would stay in the result.
  const std::string base = net::vendor_site_base();
  return base.substr(base.find("://") + 3);
}

HttpReply error_reply(int status, const std::string& error, const std::string& description) {
  return HttpReply::json(status, nlohmann::json{{"error", error}, {"error_description", description}}.dump());
}

std::optional<std::string> bearer_of(const RecordedRequest& req) {
  const std::optional<std::string> value = req.header("Authorization");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // is case-sensitive: "bearer abc" counts as no token.
  if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
  return value->substr(7);
}

// The body as a JSON object, or an empty object when it is none.
nlohmann::json body_of(const RecordedRequest& req) {
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object,
  // so it ends as the empty object, just as an array or a bare string does.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  return body.is_object() ? body : nlohmann::json::object();
}

std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // A missing member and one of another type both read as empty, so a numeric password is compared
  // as "" and raises no exception.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The leaf is issued for the vendor's host name, because clients go on asking for that name
// although the connection ends at a local port.
FakeCloud::FakeCloud() : vendor(FakeHttpsServer::Mode::Https, TestCa::instance().issue({vendor_host()})) {
  TestCa::instance().install_trust();
  agents_state_.anon_key = "agents-publishable-key";
  engine_state_.anon_key = "engine-publishable-key";
  script_project(Project::Agents);
  script_project(Project::Engine);
  script_vendor();
  script_research();
}

FakeCloud::~FakeCloud() {
  // The clearing call takes no host, so it is made only when install() added a route. Trust was
  // set up by the constructor and is therefore withdrawn in either case.
  if (installed_) net::clear_http_test_routes();
  net::clear_trust_anchors();
}

void FakeCloud::install() {
  net::set_http_test_route(vendor_host(), vendor.port());
  installed_ = true;
}

FakeHttpsServer& FakeCloud::server(Project project) {
  return project == Project::Agents ? agents : engine;
}

std::string FakeCloud::url(Project project) const {
  return (project == Project::Agents ? agents : engine).url();
}

std::string FakeCloud::anon_key(Project project) const {
  std::lock_guard<std::mutex> g(m_);
  return state(project).anon_key;
}

void FakeCloud::set_anon_key(Project project, std::string key) {
  std::lock_guard<std::mutex> g(m_);
  state(project).anon_key = std::move(key);
}

void FakeCloud::add_account(Project project, const std::string& email, const std::string& password,
                            const std::string& user_id, std::optional<std::string> org_id) {
  std::lock_guard<std::mutex> g(m_);
  // Duplicates are not refused: an email added twice can sign in with either password, because
  // sign_in tries each entry in turn.
  state(project).accounts.emplace_back(email, Account{password, user_id, std::move(org_id)});
  secrets_.push_back(password);
}

void FakeCloud::set_refresh_user(RefreshUser form) {
  std::lock_guard<std::mutex> g(m_);
  refresh_user_ = form;
}

void FakeCloud::set_relay_channel(std::optional<std::string> channel) {
  std::lock_guard<std::mutex> g(m_);
  relay_channel_ = std::move(channel);
}

void FakeCloud::revoke_relay_credentials() {
  // Only the live set is emptied. last_relay_ and secrets_ keep the old values, so a test can
  // still present a revoked credential and expect 401.
  std::lock_guard<std::mutex> g(m_);
  live_relay_.clear();
}

std::string FakeCloud::last_refresh_token(Project project) const {
  std::lock_guard<std::mutex> g(m_);
  return state(project).last_refresh;
}

std::string FakeCloud::last_access_token(Project project) const {
  std::lock_guard<std::mutex> g(m_);
  return state(project).last_access;
}

std::string FakeCloud::last_relay_credential() const {
  std::lock_guard<std::mutex> g(m_);
  return last_relay_;
}

// Makes a refresh token without an access token, so the holder has to go through refresh to get
// one. The email is not checked against the accounts.
std::string FakeCloud::issue_refresh_token(Project project, const std::string& email) {
  std::lock_guard<std::mutex> g(m_);
  const std::string token = new_secret(project == Project::Agents ? "AGENTSREFRESH" : "ENGINEREFRESH");
  ProjectState& s = state(project);
  s.live_refresh.insert(token);
  s.refresh_owner.emplace_back(token, email);
  s.last_refresh = token;
  return token;
}

std::vector<std::string> FakeCloud::secrets() const {
  std::lock_guard<std::mutex> g(m_);
  return secrets_;
}

bool FakeCloud::access_live(Project project, const std::string& bearer) const {
  std::lock_guard<std::mutex> g(m_);
  return state(project).live_access.contains(bearer);
}

// The caller must hold the mutex, since counter_ and secrets_ change here. One counter serves both
// projects and the relay, so tokens never repeat: two calls in a row with the same text differ in
// the number after the "x", such as 1 and 2.
std::string FakeCloud::new_secret(const char* what) {
  // Long and unlike any other text, so a search for it in a log finds only a leak.
  std::string token = std::string(what) + "x" + std::to_string(++counter_) + "q7Zt3Kp9";
  secrets_.push_back(token);
  return token;
}

std::string FakeCloud::issue_tokens(Project project, const std::string& email, bool from_refresh) {
  ProjectState& s = state(project);
  const std::string prefix = project == Project::Agents ? "AGENTS" : "ENGINE";
  const std::string access = new_secret((prefix + "ACCESS").c_str());
  const std::string refresh = new_secret((prefix + "REFRESH").c_str());
  // Earlier access tokens stay live after a refresh, because nothing removes them from this set;
  // expires_in below is only text in the reply.
  s.live_access.insert(access);
  s.last_access = access;
  s.live_refresh.insert(refresh);
  s.refresh_owner.emplace_back(refresh, email);
  s.last_refresh = refresh;
  std::string user_id;
  // The loop runs to the end, so the last of several accounts with one email supplies the id. An
  // email without an account leaves the id empty.
  for (const auto& [known, account] : s.accounts)
    if (known == email) user_id = account.user_id;
  nlohmann::json reply = {
      {"access_token", access}, {"token_type", "bearer"}, {"expires_in", 3600}, {"refresh_token", refresh}};
  // A password sign-in names the user in full whatever form is set; the form applies to refreshes
  // alone. Absent matches none of the branches below and leaves "user" out, whereas Null sends the
  // member with an explicit null.
  const RefreshUser form = from_refresh ? refresh_user_ : RefreshUser::Same;
  if (form == RefreshUser::Same) reply["user"] = {{"id", user_id}, {"email", email}};
  if (form == RefreshUser::Null) reply["user"] = nullptr;
  if (form == RefreshUser::Other) reply["user"] = {{"id", "someone-else"}};
  return reply.dump();
}

HttpReply FakeCloud::sign_in(Project project, const RecordedRequest& req) {
  std::lock_guard<std::mutex> g(m_);
  ProjectState& s = state(project);
  // The header is an optional, and an empty one never equals a string, so a missing key is refused
  // in the same way as a wrong one.
  if (req.header("apikey") != s.anon_key)
    return HttpReply::json(401, R"({"message":"No API key found in request"})");
  const nlohmann::json body = body_of(req);
  const std::string email = text_member(body, "email");
  // An unknown email and a wrong password both fall through to the same 400, so the reply does not
  // tell which of the two was at fault.
  for (const auto& [known, account] : s.accounts) {
    if (known == email && account.password == text_member(body, "password"))
      return HttpReply::json(200, issue_tokens(project, email, false));
  }
  return error_reply(400, "invalid_grant", "Invalid login credentials");
}

HttpReply FakeCloud::refresh(Project project, const RecordedRequest& req) {
  std::lock_guard<std::mutex> g(m_);
  ProjectState& s = state(project);
  if (req.header("apikey") != s.anon_key)
    return HttpReply::json(401, R"({"message":"No API key found in request"})");
  const std::string token = text_member(body_of(req), "refresh_token");
  // The erase checks the token and spends it in one step: the first use removes 1 entry and gets
  // new tokens, a second use removes 0 and gets 400. The key is checked earlier, so a request with
  // a wrong key leaves the token unspent.
  if (s.live_refresh.erase(token) == 0)
    return error_reply(400, "invalid_grant", "Invalid Refresh Token: Already Used");
  std::string email;
  // refresh_owner keeps spent tokens, which is why the owner can still be found after the erase
  // above.
  for (const auto& [issued, owner] : s.refresh_owner)
    if (issued == token) email = owner;
  return HttpReply::json(200, issue_tokens(project, email, true));
}

HttpReply FakeCloud::profiles(Project project, const RecordedRequest& req) {
  std::lock_guard<std::mutex> g(m_);
  ProjectState& s = state(project);
  if (req.header("apikey") != s.anon_key)
    return HttpReply::json(401, R"({"message":"No API key found in request"})");
  const std::optional<std::string> bearer = bearer_of(req);
  if (!bearer || !s.live_access.contains(*bearer))
    return HttpReply::json(401, R"({"message":"JWT expired"})");
  const std::string prefix = "id=eq.";
  // For "id=eq.u1&select=org_id" the prefix is 6 long and the '&' stands at 8, so 2 characters are
  // taken: "u1". Without an '&' the count is huge and the rest of the query is taken. The id
  // filter has to come first, otherwise the id stays empty.
  const std::string query = req.target.substr(req.target.find('?') + 1);
  const std::string id = query.rfind(prefix, 0) == 0
                             ? query.substr(prefix.size(), query.find('&') - prefix.size())
                             : std::string();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [email, account] : s.accounts) {
    // An account without an organisation adds no row, so its reply is an empty array and not a row
    // with a null org_id.
    if (account.user_id == id && account.org_id) rows.push_back({{"org_id", *account.org_id}});
  }
  return HttpReply::json(200, rows.dump());
}

void FakeCloud::script_project(Project project) {
  FakeHttpsServer& s = server(project);
  s.on_handler("POST", "/auth/v1/token?grant_type=password",
               [this, project](const RecordedRequest& req) { return sign_in(project, req); });
  s.on_handler("POST", "/auth/v1/token?grant_type=refresh_token",
               [this, project](const RecordedRequest& req) { return refresh(project, req); });
  // Matched by path, because the query carries the user's id. The token handlers above include the
  // query, since grant_type is what tells them apart.
  s.on_path("GET", "/rest/v1/profiles",
            [this, project](const RecordedRequest& req) { return profiles(project, req); });
}

void FakeCloud::script_vendor() {
  vendor.on_handler("GET", "/api/relay/token", [this](const RecordedRequest& req) {
    std::lock_guard<std::mutex> g(m_);
    const std::optional<std::string> bearer = bearer_of(req);
    if (!bearer || !agents_state_.live_access.contains(*bearer))
      return HttpReply::json(401, R"({"error":"unauthorized","message":"Sign in again."})");
    // Earlier credentials are not retired, so several can be live at once until
    // revoke_relay_credentials empties the set.
    const std::string credential = new_secret("RELAYCREDENTIAL");
    live_relay_.insert(credential);
    last_relay_ = credential;
    nlohmann::json reply = {{"token", credential}, {"relay_channel", nullptr}};
    if (relay_channel_) reply["relay_channel"] = *relay_channel_;
    return HttpReply::json(200, reply.dump());
  });
  // Puts the credential check in front of a fixed reply. The reply is captured by value because
  // the handler outlives this function, and the check runs per request, so a revocation shows on
  // the next call.
  auto with_relay_credential = [this](HttpReply ok) {
    return [this, ok](const RecordedRequest& req) {
      std::lock_guard<std::mutex> g(m_);
      const std::optional<std::string> bearer = bearer_of(req);
      if (!bearer || !live_relay_.contains(*bearer))
        return HttpReply::json(401,
                               R"({"error":"bad_token","message":"That relay token is no longer valid."})");
      return ok;
    };
  };
  // The language-model relay: a short answer to every chat, and one small vector per text.
  vendor.on_handler("POST", "/api/relay/chat",
                    with_relay_credential(HttpReply::json(
                        200, R"({"text":"Hello from the relay.","inputTokens":5,"outputTokens":4})")));
  vendor.on_handler("POST", "/api/relay/embed", [this](const RecordedRequest& req) {
    {
      std::lock_guard<std::mutex> g(m_);
      const std::optional<std::string> bearer = bearer_of(req);
      if (!bearer || !live_relay_.contains(*bearer))
        return HttpReply::json(401,
                               R"({"error":"bad_token","message":"That relay token is no longer valid."})");
    }
    nlohmann::json vectors = nlohmann::json::array();
    const nlohmann::json body = body_of(req);
    if (body.contains("texts") && body["texts"].is_array()) {
      for (const auto& text : body["texts"]) {
        // The length is in bytes, so "é" in UTF-8 counts 2. An element that is not a string gets
        // length 0 but still a vector, which keeps the vectors in step with the texts.
        const double length =
            text.is_string() ? static_cast<double>(text.get_ref<const std::string&>().size()) : 0;
        vectors.push_back({1.0, length, 0.5});
      }
    }
    return HttpReply::json(200, nlohmann::json{{"embeddings", vectors}}.dump());
  });
  vendor.on_handler("POST", "/api/relay/suppress",
                    with_relay_credential(HttpReply::json(200, R"({"added":true})")));
  vendor.on_handler(
      "POST", "/api/relay/mail-probe",
      with_relay_credential(HttpReply::json(
          200, R"({"ok":true,"port":587,"ms":84,"reason":null,"greeting":"220 smtp.example.test ESMTP",)"
               R"("checked_at":"2026-12-16T09:00:00Z"})")));
  vendor.on("POST", "/api/support/suggestion", HttpReply::json(201, R"({"received":true})"));
}

std::set<std::string> own_header_names(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    // Lower-casing comes before the comparison, so "Host" and "host" are left out alike, and a
    // header sent twice gives one name.
    const std::string lower = core::ascii_lower(name);
    if (lower != "host" && lower != "accept" && lower != "content-length") names.insert(lower);
  }
  return names;
}

}  // namespace taveno::testkit
