// taveno-test-servers: the test kit's mail servers for the real-window journeys, which run in
// another process. It starts a Dovecot (test-CA certificate for the loopback names), with --smtp
// an SMTP relay delivering into it, with --untrusted a second Dovecot whose certificate no one
// trusts, with --relay the vendor's language-model relay (a test-CA leaf for the vendor site's
// host; the desk reaches it through --http-route=relay_host=relay_port), with --google the
// loopback Google (its sign-in and Calendar API behind a test-CA leaf for both of Google's hosts,
// one owned calendar "journey@gmail.test"; the desk reaches it through one --http-route per host
// in google_hosts), with --radicale a Radicale CalDAV server (user "anna", one calendar
// "journey"), with --cloud SEED.json the vendor's cloud (FakeCloud: the agents and engine projects
// on the hosts of the build's project addresses, accepting the build's publishable keys only, and
// the vendor site, which the relay shares when both are given), seeded from the file:
//   {"account":{"email","password","user_id"?,"org_id"?}, "engine_account"?:{...},
//    "agents":[agents rows], "leads_app":[rows with "agent_id"], "counts":[agent_counts_app rows],
//    "batches":[rows of runs under way], "widen":{listing}?, "suppressions":[{company,domain}]}
// (a leads_app row that is outreach_ready and released_to_outreach is a released buyer for the
// sync pass); writes the test CA to a file; prints one JSON line
//   {"ca_file", "imap_port", "untrusted_port", "smtp_starttls_port", "smtp_tls_port", "user", "password",
//    "relay_host", "relay_port", "google_hosts", "google_port", "radicale_url", "radicale_user",
//    "radicale_password", "cloud"}
// where "cloud" is null without --cloud, else {"agents_host","agents_port","engine_host",
// "engine_port","vendor_host","vendor_port","agents_key","engine_key","account"};
// and then answers JSON lines on stdin, one answer line each:
//   {"op":"save","folder","message","flags"?}      -> {"ok":true}
//   {"op":"save_all","folder","messages","flags"?} -> {"ok":true}  many over one IMAP session
//   {"op":"create_folder","folder"}                -> {"ok":true}
//   {"op":"flags","folder","uid"}                  -> {"ok":true,"flags":"..."}
//   {"op":"uids","folder","query"?}                -> {"ok":true,"uids":[...]}
//   {"op":"text","folder","uid"}                   -> {"ok":true,"text":"..."}
//   {"op":"deliveries"}                            ->
//   {"ok":true,"deliveries":[{mail_from,recipient,message}]}
//   {"op":"relay_answers","feature","texts":[...]} -> {"ok":true}
//       queues answers for chats of that feature tag, used in order: a text is answered 200
//       {"text", "inputTokens":1, "outputTokens":1}, an object {status, body} as written; a chat
//       with nothing queued gets 503 "no scripted answer". Embeddings are 16 numbers hashed from
//       each text.
//   {"op":"relay_requests"}                        -> {"ok":true,"requests":[{path,body,bearer,at_ms}]}
//   {"op":"site_answers","method","path","status","body","times"?} -> {"ok":true}
//       queues an answer of the vendor site for that method and path (exact, or a prefix ending
//       in "*"), `times` times (default 1); answers of a route are used in order, and a request
//       with nothing queued gets 503 "no scripted answer".
//   {"op":"site_requests","path"}                  ->
//   {"ok":true,"requests":[{method,target,headers,body}]}  the site's requests for that path
//   {"op":"google_authorize","url"}                ->
//   {"ok":true,"redirect":"http://127.0.0.1:…/?state=…&code=…"}
//       what a consenting browser follows after the sign-in page of that authorization URL: its
//       redirect_uri with its state and a code the token endpoint takes with the URL's challenge
//   {"op":"google_events"}                         ->
//   {"ok":true,"events":{calendar id:[event]},"requests":[{method,target,body}]}  the model (the
//       owned calendar and "primary") and the Calendar API requests received
//   {"op":"radicale_put","calendar"?,"name","ics"} -> {"ok":true}  one item into anna's calendar
//   {"op":"cloud_requests","server"?}              ->
//   {"ok":true,"requests":[{server,method,target,body}]}  every request of the cloud's servers
//       ("agents", "engine", "vendor"; one of them when named), in order per server, with every
//       password, token and key the fake knows written "***"
//   {"op":"cloud_drop","target","n"}               -> {"ok":true}  the next n requests to that raw
//       target on any of the cloud's servers lose their connection unanswered
//   {"op":"cloud_add","table","rows"}              -> {"ok":true}  more rows for "agents",
//       "leads_app", "counts", "batches" or "suppressions"
//   {"op":"cloud_release","buyer"}                 -> {"ok":true}  the leads_app row with that id
//       becomes cleared and released
// A failing request answers {"ok":false,"error":"..."}. Everything stops when stdin closes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/fake_google.hpp"
#include "net/query_param.hpp"
#include "net/vendor_site.hpp"
#include "support/dovecot.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_sync_cloud.hpp"
#include "support/radicale.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;
using taveno::testkit::Dovecot;
using taveno::testkit::DovecotCert;
using taveno::testkit::DovecotOptions;
using taveno::testkit::FakeGoogle;
using taveno::testkit::FakeHttpsServer;
using taveno::testkit::HttpReply;
using taveno::testkit::Radicale;
using taveno::testkit::RecordedRequest;
using taveno::testkit::SmtpRelay;

std::string vendor_host() {
  const std::string base = taveno::net::vendor_site_base();
  return base.substr(base.find("://") + 3);
}

// The relay's chat and embedding routes, answering from the journey's script.
// With the cloud it answers on the cloud's vendor site (its chat and embedding routes replace the
// cloud's, the site's other routes stay the cloud's), else on a server of its own.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(FakeHttpsServer* shared = nullptr)
      : own_(shared ? nullptr
                    : std::make_unique<FakeHttpsServer>(
                          FakeHttpsServer::Mode::Https,
                          taveno::testkit::TestCa::instance().issue({vendor_host()}))),
        server_(shared ? *shared : *own_) {
    server_.on_handler("POST", "/api/relay/chat", [this](const RecordedRequest& req) { return chat(req); });
    server_.on_handler("POST", "/api/relay/embed", [this](const RecordedRequest& req) { return embed(req); });
    if (!shared) server_.set_fallback([this](const RecordedRequest& req) { return site(req); });
  }
  std::uint16_t port() const { return server_.port(); }

  void queue(const std::string& feature, const json& answers) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& a : answers) queued_[feature].push_back(a);
  }
  json requests() const {
    std::lock_guard<std::mutex> g(m_);
    return recorded_;
  }
  void queue_site(const json& op) {
    const int times = op.value("times", 1);
    const json body = op.value("body", json(""));
    SiteAnswer a{op.at("method").get<std::string>(), op.at("path").get<std::string>(),
                 op.value("status", 200), body.is_string() ? body.get<std::string>() : body.dump()};
    std::lock_guard<std::mutex> g(m_);
    for (int i = 0; i < times; ++i) site_answers_.push_back(a);
  }
  json site_requests(const std::string& path) const {
    json list = json::array();
    for (const RecordedRequest& r : server_.requests()) {
      if (r.path() != path) continue;
      json headers = json::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    }
    return list;
  }

 private:
  void record(const RecordedRequest& req, const json& body) {
    const std::optional<std::string> auth = req.header("Authorization");
    std::string bearer;
    if (auth && auth->rfind("Bearer ", 0) == 0) bearer = auth->substr(7);
    const auto at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    recorded_.push_back({{"path", req.path()}, {"body", body}, {"bearer", bearer}, {"at_ms", at.count()}});
  }
  HttpReply chat(const RecordedRequest& req) {
    const json body = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> g(m_);
    record(req, body.is_discarded() ? json(req.body) : body);
    const std::string feature = body.is_object() ? body.value("feature", "") : "";
    auto& queue = queued_[feature];
    if (queue.empty()) return HttpReply::text(503, "no scripted answer");
    const json next = queue.front();
    queue.pop_front();
    if (next.is_string())
      return HttpReply::json(200, json{{"text", next}, {"inputTokens", 1}, {"outputTokens", 1}}.dump());
    const json reply_body = next.value("body", json(""));
    return HttpReply::text(next.value("status", 500),
                           reply_body.is_string() ? reply_body.get<std::string>() : reply_body.dump());
  }
  // The rest of the vendor site: the first queued answer whose method and path match.
  HttpReply site(const RecordedRequest& req) {
    const std::string path = req.path();
    std::lock_guard<std::mutex> g(m_);
    for (auto it = site_answers_.begin(); it != site_answers_.end(); ++it) {
      const bool prefix = !it->path.empty() && it->path.back() == '*';
      const bool match =
          prefix ? path.rfind(it->path.substr(0, it->path.size() - 1), 0) == 0 : path == it->path;
      if (it->method != req.method || !match) continue;
      HttpReply reply = HttpReply::text(it->status, it->body);
      if (!it->body.empty() && (it->body.front() == '{' || it->body.front() == '['))
        reply = HttpReply::json(it->status, it->body);
      site_answers_.erase(it);
      return reply;
    }
    return HttpReply::text(503, "no scripted answer");
  }
  HttpReply embed(const RecordedRequest& req) {
    const json body = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> g(m_);
    record(req, body.is_discarded() ? json(req.body) : body);
    json vectors = json::array();
    if (body.is_object() && body.contains("texts") && body["texts"].is_array())
      for (const auto& text : body["texts"])
        vectors.push_back(hashed(text.is_string() ? text.get<std::string>() : ""));
    return HttpReply::json(200, json{{"embeddings", vectors}}.dump());
  }
  // Sixteen numbers from an FNV-1a walk over the text: equal texts give equal vectors.
  static json hashed(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    json v = json::array();
    for (int i = 0; i < 16; ++i) {
      for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
      h = (h ^ static_cast<std::uint64_t>(i)) * 1099511628211ull;
      v.push_back(static_cast<double>(h % 2000) / 1000.0 - 1.0);
    }
    return v;
  }

  struct SiteAnswer {
    std::string method, path;
    int status;
    std::string body;
  };

  std::unique_ptr<FakeHttpsServer> own_;
  FakeHttpsServer& server_;
  std::deque<SiteAnswer> site_answers_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex m_;
  std::map<std::string, std::deque<json>> queued_;
  json recorded_ = json::array();
};

constexpr const char* kGoogleCalendar = "journey@gmail.test";
constexpr const char* kRadicaleUser = "anna";
constexpr const char* kRadicaleCalendar = "journey";

// The redirect Google sends the browser to once the user approves the sign-in of `url`.
json google_authorize(FakeGoogle& google, const std::string& url) {
  const auto param = [&](const char* name) { return taveno::net::query_param(url, name).value_or(""); };
  const std::string redirect = param("redirect_uri");
  if (redirect.empty()) return {{"ok", false}, {"error", "no redirect_uri in the authorization URL"}};
  const std::string code = google.authorize(param("code_challenge"), redirect, "rt-journey");
  return {{"ok", true},
          {"redirect", redirect + (redirect.back() == '/' ? "?state=" : "/?state=") + param("state") +
                           "&code=" + code + "&scope=https://www.googleapis.com/auth/calendar"}};
}

json google_events(const FakeGoogle& google) {
  json requests = json::array();
  for (const RecordedRequest& r : google.requests())
    if (r.path() != "/token")
      requests.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}});
  // The desk writes its pushes to "primary", which the model keeps under that name.
  json events = json::object();
  for (const char* id : {kGoogleCalendar, "primary"}) events[id] = google.events(id);
  return {{"ok", true}, {"events", events}, {"requests", requests}};
}

// The build's address of a cloud project without its scheme, port and path.
std::string host_of(const std::string& url) {
  std::string host = url.substr(url.find("://") + 3);
  return host.substr(0, host.find_first_of(":/"));
}

// The vendor's cloud of --cloud, seeded from the journey's file.
class SeededCloud {
 public:
  explicit SeededCloud(const json& seed) : sync_(cloud_) {
    using taveno::testkit::Project;
    using taveno::testkit::TestCa;
    cloud_.agents.set_certificate(TestCa::instance().issue({host_of(TAVENO_AGENTS_PROJECT_URL)}));
    cloud_.engine.set_certificate(TestCa::instance().issue({host_of(TAVENO_ENGINE_PROJECT_URL)}));
    cloud_.set_anon_key(Project::Agents, TAVENO_AGENTS_PUBLISHABLE_KEY);
    cloud_.set_anon_key(Project::Engine, TAVENO_ENGINE_PUBLISHABLE_KEY);
    account_ = seed.value("account", json::object());
    if (account_.contains("email")) add_account(Project::Agents, account_);
    if (seed.contains("engine_account")) add_account(Project::Engine, seed["engine_account"]);
    if (seed.contains("widen")) cloud_.set_widen_listing(seed["widen"].dump());
    for (const char* table : {"agents", "leads_app", "counts", "batches", "suppressions"})
      if (seed.contains(table)) add(table, seed[table]);
  }

  FakeHttpsServer& vendor() { return cloud_.vendor; }

  json ready() const {
    using taveno::testkit::Project;
    return {{"agents_host", host_of(TAVENO_AGENTS_PROJECT_URL)},
            {"agents_port", cloud_.agents.port()},
            {"engine_host", host_of(TAVENO_ENGINE_PROJECT_URL)},
            {"engine_port", cloud_.engine.port()},
            {"vendor_host", vendor_host()},
            {"vendor_port", cloud_.vendor.port()},
            {"agents_key", cloud_.anon_key(Project::Agents)},
            {"engine_key", cloud_.anon_key(Project::Engine)},
            {"account", account_}};
  }

  void add(const std::string& table, const json& rows) {
    static const std::set<std::string> kTables = {"agents", "leads_app", "counts", "batches", "suppressions"};
    if (!kTables.contains(table)) throw std::invalid_argument("no table " + table);
    if (!rows.is_array()) throw std::invalid_argument("rows must be a list");
    for (const json& row : rows) {
      if (table == "agents")
        cloud_.add_agent(row);
      else if (table == "leads_app") {
        leads_app_.push_back(row);
        cloud_.add_buyer(row);
      } else if (table == "counts")
        cloud_.add_counts(row);
      else if (table == "batches")
        cloud_.add_researching(row);
      else
        suppressions_.push_back(row);
    }
    if (table == "suppressions") sync_.set_suppressions(suppressions_);
    if (table == "leads_app") publish_released();
  }

  void release(const std::string& buyer) {
    bool known = false;
    for (json& row : leads_app_) {
      if (!row.contains("id") || row["id"] != buyer) continue;
      row["outreach_ready"] = true;
      row["released_to_outreach"] = true;
      known = true;
    }
    if (!known) throw std::invalid_argument("no buyer " + buyer);
    // The agents screens read the same rows: hand them over again as they now stand.
    cloud_.replace_buyers(leads_app_);
    publish_released();
  }

  void drop(const std::string& target, int n) {
    for (FakeHttpsServer* s : {&cloud_.agents, &cloud_.engine, &cloud_.vendor}) s->drop_next(target, n);
  }

  // A typed password the fake does not know (a wrong one) is a secret all the same.
  static std::string without_password(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("password")) return body;
    parsed["password"] = "***";
    return parsed.dump();
  }

  json requests(const std::string& only) const {
    std::vector<std::string> secrets = cloud_.secrets();
    secrets.push_back(cloud_.anon_key(taveno::testkit::Project::Agents));
    secrets.push_back(cloud_.anon_key(taveno::testkit::Project::Engine));
    // Longest first, so a secret holding a shorter one is written out whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const auto masked = [&secrets](std::string text) {
      for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
          text.replace(at, secret.size(), "***");
      }
      return text;
    };
    json list = json::array();
    const std::pair<const char*, const FakeHttpsServer*> servers[] = {
        {"agents", &cloud_.agents}, {"engine", &cloud_.engine}, {"vendor", &cloud_.vendor}};
    for (const auto& [name, server] : servers) {
      if (!only.empty() && only != name) continue;
      for (const RecordedRequest& r : server->requests())
        list.push_back({{"server", name},
                        {"method", r.method},
                        {"target", masked(r.target)},
                        {"body", masked(without_password(r.body))}});
    }
    return list;
  }

 private:
  void add_account(taveno::testkit::Project project, const json& account) {
    cloud_.add_account(project, account.at("email").get<std::string>(),
                       account.at("password").get<std::string>(), account.value("user_id", "user-1"),
                       account.contains("org_id")
                           ? std::optional<std::string>(account["org_id"].get<std::string>())
                           : std::nullopt);
  }
  // The sync pass reads the released buyers with the columns it selects.
  void publish_released() {
    static constexpr const char* kColumns[] = {"id",         "agent_id",       "company", "country",
                                               "buyer_type", "public_contact", "pathway", "draft_message",
                                               "fit_reason", "qualification"};
    json released = json::array();
    for (const json& row : leads_app_) {
      const auto yes = [&row](const char* key) { return row.contains(key) && row[key] == true; };
      if (!yes("outreach_ready") || !yes("released_to_outreach")) continue;
      json out = json::object();
      for (const char* column : kColumns) out[column] = row.contains(column) ? row[column] : json(nullptr);
      released.push_back(out);
    }
    sync_.set_buyers(released);
  }

  taveno::testkit::FakeCloud cloud_;
  taveno::testkit::FakeSyncCloud sync_;
  json account_;
  json leads_app_ = json::array();
  json suppressions_ = json::array();
};

struct Servers {
  const Dovecot& dovecot;
  const SmtpRelay* relay;
  ScriptedRelay* llm;
  FakeGoogle* google;
  const Radicale* radicale;
  SeededCloud* cloud;
};

json answer(const json& req, const Servers& servers) {
  const Dovecot& dovecot = servers.dovecot;
  const SmtpRelay* relay = servers.relay;
  ScriptedRelay* llm = servers.llm;
  const std::string op = req.value("op", "");
  if (op == "save") {
    dovecot.save(req.at("folder").get<std::string>(), req.at("message").get<std::string>(),
                 req.value("flags", ""));
    return {{"ok", true}};
  }
  if (op == "save_all") {
    dovecot.append_all(req.at("folder").get<std::string>(),
                       req.at("messages").get<std::vector<std::string>>(), req.value("flags", ""));
    return {{"ok", true}};
  }
  if (op == "create_folder") {
    const auto r =
        dovecot.doveadm({"mailbox", "create", "-u", Dovecot::user(), req.at("folder").get<std::string>()});
    if (r.status != 0) return {{"ok", false}, {"error", r.output}};
    return {{"ok", true}};
  }
  if (op == "flags")
    return {
        {"ok", true},
        {"flags", dovecot.flags(req.at("folder").get<std::string>(), req.at("uid").get<std::uint32_t>())}};
  if (op == "uids")
    return {{"ok", true},
            {"uids", dovecot.uids(req.at("folder").get<std::string>(), req.value("query", "all"))}};
  if (op == "text")
    return {{"ok", true},
            {"text", dovecot.text(req.at("folder").get<std::string>(), req.at("uid").get<std::uint32_t>())}};
  if (op == "deliveries") {
    if (!relay) return {{"ok", false}, {"error", "started without --smtp"}};
    json list = json::array();
    for (const auto& d : relay->deliveries())
      list.push_back({{"mail_from", d.mail_from}, {"recipient", d.recipient}, {"message", d.message}});
    return {{"ok", true}, {"deliveries", list}};
  }
  if (op == "relay_answers" || op == "relay_requests") {
    if (!llm) return {{"ok", false}, {"error", "started without --relay"}};
    if (op == "relay_requests") return {{"ok", true}, {"requests", llm->requests()}};
    llm->queue(req.at("feature").get<std::string>(), req.at("texts"));
    return {{"ok", true}};
  }
  if (op == "site_answers" || op == "site_requests") {
    if (!llm) return {{"ok", false}, {"error", "started without --relay"}};
    if (op == "site_requests")
      return {{"ok", true}, {"requests", llm->site_requests(req.at("path").get<std::string>())}};
    llm->queue_site(req);
    return {{"ok", true}};
  }
  if (op == "google_authorize" || op == "google_events") {
    if (!servers.google) return {{"ok", false}, {"error", "started without --google"}};
    if (op == "google_events") return google_events(*servers.google);
    return google_authorize(*servers.google, req.at("url").get<std::string>());
  }
  if (op == "radicale_put") {
    if (!servers.radicale) return {{"ok", false}, {"error", "started without --radicale"}};
    servers.radicale->put_item(kRadicaleUser, req.value("calendar", kRadicaleCalendar),
                               req.at("name").get<std::string>(), req.at("ics").get<std::string>());
    return {{"ok", true}};
  }
  if (op.rfind("cloud_", 0) == 0) {
    if (!servers.cloud) return {{"ok", false}, {"error", "started without --cloud"}};
    if (op == "cloud_requests")
      return {{"ok", true}, {"requests", servers.cloud->requests(req.value("server", ""))}};
    if (op == "cloud_drop")
      servers.cloud->drop(req.at("target").get<std::string>(), req.value("n", 1));
    else if (op == "cloud_add")
      servers.cloud->add(req.at("table").get<std::string>(), req.at("rows"));
    else if (op == "cloud_release")
      servers.cloud->release(req.at("buyer").get<std::string>());
    else
      return {{"ok", false}, {"error", "unknown op: " + op}};
    return {{"ok", true}};
  }
  return {{"ok", false}, {"error", "unknown op: " + op}};
}

}  // namespace

int main(int argc, char** argv) {
  bool smtp = false, untrusted = false, with_relay = false, with_google = false, with_radicale = false;
  std::string seed_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--cloud" && i + 1 < argc) {
      seed_file = argv[++i];
      continue;
    }
    if (a == "--smtp")
      smtp = true;
    else if (a == "--untrusted")
      untrusted = true;
    else if (a == "--relay")
      with_relay = true;
    else if (a == "--google")
      with_google = true;
    else if (a == "--radicale")
      with_radicale = true;
    else {
      std::cerr << "taveno-test-servers: unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    Dovecot dovecot;
    std::optional<Dovecot> other;
    if (untrusted) {
      DovecotOptions options;
      options.cert = DovecotCert::UntrustedCa;
      other.emplace(options);
    }
    std::unique_ptr<SmtpRelay> relay;
    if (smtp) relay = std::make_unique<SmtpRelay>(dovecot);
    std::unique_ptr<SeededCloud> cloud;
    if (!seed_file.empty()) {
      std::ifstream in(seed_file);
      if (!in) throw std::runtime_error("cannot read " + seed_file);
      cloud = std::make_unique<SeededCloud>(json::parse(in));
    }
    std::unique_ptr<ScriptedRelay> llm;
    if (with_relay) llm = std::make_unique<ScriptedRelay>(cloud ? &cloud->vendor() : nullptr);
    std::unique_ptr<FakeGoogle> google;
    if (with_google) {
      google = std::make_unique<FakeGoogle>();
      google->add_calendar(
          {{"id", kGoogleCalendar}, {"summary", "Journey"}, {"accessRole", "owner"}, {"primary", true}});
    }
    std::unique_ptr<Radicale> radicale;
    if (with_radicale) {
      radicale = std::make_unique<Radicale>();
      radicale->add_calendar(kRadicaleUser, kRadicaleCalendar, "Journey");
    }

    const auto ca_file =
        std::filesystem::temp_directory_path() / ("taveno-test-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(ca_file) << taveno::testkit::TestCa::instance().ca_pem();
    // save_all speaks IMAP to the kit's Dovecot itself, over TLS with the test CA.
    taveno::testkit::TestCa::instance().install_trust();

    json ready = {{"ca_file", ca_file.string()},
                  {"imap_port", dovecot.port()},
                  {"untrusted_port", other ? json(other->port()) : json(nullptr)},
                  {"smtp_starttls_port", relay ? json(relay->starttls_port()) : json(nullptr)},
                  {"smtp_tls_port", relay ? json(relay->tls_port()) : json(nullptr)},
                  {"user", Dovecot::user()},
                  {"password", Dovecot::password()},
                  {"relay_host", llm ? json(vendor_host()) : json(nullptr)},
                  {"relay_port", llm ? json(llm->port()) : json(nullptr)},
                  {"google_hosts",
                   google ? json::array({"oauth2.googleapis.com", "www.googleapis.com"}) : json(nullptr)},
                  {"google_port", google ? json(google->port()) : json(nullptr)},
                  {"radicale_url",
                   radicale ? json(radicale->url("/" + std::string(kRadicaleUser) + "/")) : json(nullptr)},
                  {"radicale_user", radicale ? json(kRadicaleUser) : json(nullptr)},
                  {"radicale_password", radicale ? json(Radicale::password(kRadicaleUser)) : json(nullptr)},
                  {"cloud", cloud ? cloud->ready() : json(nullptr)}};
    std::cout << ready.dump() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      json out;
      try {
        out = answer(json::parse(line),
                     {dovecot, relay.get(), llm.get(), google.get(), radicale.get(), cloud.get()});
      } catch (const std::exception& e) {
        out = {{"ok", false}, {"error", e.what()}};
      }
      std::cout << out.dump() << std::endl;
    }
    std::error_code ec;
    std::filesystem::remove(ca_file, ec);
  } catch (const std::exception& e) {
    std::cerr << "taveno-test-servers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
