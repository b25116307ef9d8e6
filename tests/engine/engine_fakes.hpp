#pragma once
// TavenoEngine for the engine link tests, on loopback under its own host names: the
// authorization server at auth.test (a token endpoint that rotates the refresh token at every
// refresh and refuses a token already used, as OAuth 2.1 servers do with public clients) and a
// scripted engine at engine.test/api/mcp, both reached through the HTTP client's route seam.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "engine/engine_base.hpp"
#include "engine/grant.hpp"
#include "net/http_client.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "net/trust.hpp"
#include "support/fake_https_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"

namespace taveno::engine::testing {

using testkit::FakeHttpsServer;
using testkit::HttpReply;
using testkit::RecordedRequest;

inline constexpr const char* kTokenEndpoint = "https://auth.test/token";
inline constexpr const char* kMcpEndpoint = "https://engine.test/api/mcp";

// The form pairs of a request body, decoded.
inline std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    std::string piece = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      std::string key = piece.substr(0, eq);
      out[key] = net::query_param("/?" + piece, key).value_or("");
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The token endpoint: every refresh token it issued works once; a used one is refused.
struct TokenFake {
  std::mutex m;
  std::set<std::string> live_refresh;
  std::vector<std::string> issued_access;
  int counter = 0;
  std::optional<std::int64_t> expires_in = 3600;
  bool rotate = true;
  std::chrono::milliseconds delay{0};
  std::optional<HttpReply> scripted;  // answers every request instead, when set
  // When set, access tokens are JSON Web Tokens with these claims (header and signature unread).
  std::optional<std::string> claims;
  // When set, every access token is this text (a server in another process knows it in advance).
  std::optional<std::string> fixed_access;
  std::atomic<int> requests{0};

  HttpReply answer(const RecordedRequest& req) {
    ++requests;
    std::unique_lock<std::mutex> g(m);
    if (scripted) return *scripted;
    std::map<std::string, std::string> form = form_of(req.body);
    std::string refresh = form["refresh_token"];
    if (form["grant_type"] == "refresh_token") {
      if (!live_refresh.count(refresh)) return HttpReply::json(400, R"({"error":"invalid_grant"})");
      if (rotate) live_refresh.erase(refresh);
    }
    ++counter;
    nlohmann::json reply;
    reply["access_token"] = fixed_access ? *fixed_access
                            : claims ? "eyJhbGciOiJub25lIn0." + net::base64url_encode(*claims) + ".sig"
                                   : "at-" + std::to_string(counter);
    reply["token_type"] = "Bearer";
    if (expires_in) reply["expires_in"] = *expires_in;
    if (rotate || form["grant_type"] != "refresh_token") {
      reply["refresh_token"] = "rt-" + std::to_string(counter);
      live_refresh.insert(reply["refresh_token"].get<std::string>());
    }
    issued_access.push_back(reply["access_token"]);
    HttpReply out = HttpReply::json(200, reply.dump());
    out.delay = delay;
    return out;
  }
  void accept(const std::string& refresh) {
    std::lock_guard<std::mutex> g(m);
    live_refresh.insert(refresh);
  }
  std::string last_access() {
    std::lock_guard<std::mutex> g(m);
    return issued_access.empty() ? "" : issued_access.back();
  }
};

// A scripted engine for the shapes the SDK never sends, and the plain paths of the worker.
struct ScriptedEngine {
  std::mutex m;
  std::set<std::string> accepted_tokens;  // empty: any bearer is taken
  bool has_tool = true;
  // Per message id: the reply to its tools/call (default: a match with ref "R-" + id).
  std::map<std::string, HttpReply> per_message;
  std::vector<nlohmann::json> calls;  // the arguments of each tools/call, in order
  std::vector<RecordedRequest> call_requests;
  std::optional<HttpReply> initialize_reply;
  std::optional<HttpReply> notification_reply;

  HttpReply answer(const RecordedRequest& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    std::unique_lock<std::mutex> g(m);
    const std::string bearer = req.header("Authorization").value_or("");
    if (!accepted_tokens.empty() && (bearer.size() < 7 || !accepted_tokens.count(bearer.substr(7))))
      return HttpReply::json(401, R"({"error":"invalid_token"})");
    const std::string method = body.value("method", "");
    if (method == "initialize") {
      if (initialize_reply) return *initialize_reply;
      HttpReply r = HttpReply::json(
          200,
          nlohmann::json{{"jsonrpc", "2.0"},
                         {"id", body["id"]},
                         {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", {}}}}}}}
              .dump());
      r.headers.emplace_back("mcp-session-id", "s-1");
      return r;
    }
    if (method == "notifications/initialized")
      return notification_reply ? *notification_reply : HttpReply::text(202, "");
    if (method == "tools/list") {
      nlohmann::json tools = nlohmann::json::array({{{"name", "search"}}});
      if (has_tool) tools.push_back({{"name", "record_email_sent"}});
      return HttpReply::json(
          200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"tools", tools}}}}.dump());
    }
    if (method == "tools/call") {
      const nlohmann::json args = body["params"]["arguments"];
      calls.push_back(args);
      call_requests.push_back(req);
      if (!has_tool)
        return HttpReply::json(
            200,
            nlohmann::json{{"jsonrpc", "2.0"},
                           {"id", body["id"]},
                           {"error", {{"code", -32602}, {"message", "Tool record_email_sent not found"}}}}
                .dump());
      const std::string id = args.value("message_id", "");
      auto it = per_message.find(id);
      if (it != per_message.end()) {
        HttpReply r = it->second;
        // A reply scripted as a result object is wrapped with this request's id.
        const nlohmann::json scripted = nlohmann::json::parse(r.body, nullptr, false);
        if (r.status == 200 && scripted.is_object() && !scripted.contains("jsonrpc"))
          r.body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", scripted}}.dump();
        return r;
      }
      return HttpReply::json(200, tool_answer(body["id"], {{"matched", {{{"ref", "R-" + id}}}}}).dump());
    }
    return HttpReply::json(200,
                           nlohmann::json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {}}}.dump());
  }

  static nlohmann::json tool_answer(const nlohmann::json& id, const nlohmann::json& structured) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"result",
             {{"content", {{{"type", "text"}, {"text", structured.dump()}}}},
              {"structuredContent", structured}}}};
  }
  // A tool result (wrapped with the call's id when answered).
  static HttpReply result(const nlohmann::json& result) { return HttpReply::json(200, result.dump()); }
  static HttpReply tool_error(const std::string& text) {
    return result({{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}});
  }
  static HttpReply matched(const std::vector<std::string>& refs) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& r : refs) list.push_back({{"ref", r}});
    nlohmann::json structured = {{"matched", list}};
    return result(
        {{"content", {{{"type", "text"}, {"text", structured.dump()}}}}, {"structuredContent", structured}});
  }
  std::vector<std::string> called_ids() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.value("message_id", ""));
    return out;
  }
};

// Both servers, the routes to them, the test CA trusted and an in-memory credential store.
struct EngineWorld {
  EngineWorld()
      : auth(FakeHttpsServer::Mode::Https, testkit::TestCa::instance().issue({"auth.test"})),
        engine_server(FakeHttpsServer::Mode::Https, testkit::TestCa::instance().issue({"engine.test"})) {
    testkit::TestCa::instance().install_trust();
    net::set_http_test_route("auth.test", auth.port());
    net::set_http_test_route("engine.test", engine_server.port());
    set_engine_base_url_for_tests("https://engine.test");
    accounts::install_credential_store(secrets);
    auth.on_handler("POST", "/token", [this](const RecordedRequest& r) { return tokens.answer(r); });
    engine_server.on_handler("POST", "/api/mcp",
                             [this](const RecordedRequest& r) { return engine.answer(r); });
    clear_engine_access_token();
  }
  ~EngineWorld() {
    clear_engine_access_token();
    accounts::install_credential_store(nullptr);
    set_engine_base_url_for_tests("");
    net::clear_http_test_routes();
    net::clear_trust_anchors();
  }
  // A stored grant whose refresh token the token endpoint takes.
  void connect(const std::string& refresh = "rt-0") {
    tokens.accept(refresh);
    store_engine_grant(Grant{"client-1", refresh, kTokenEndpoint});
  }
  std::optional<Grant> stored_grant() {
    auto entries = secrets->entries();
    auto it = entries.find({kEngineGrantService, kEngineGrantUser});
    if (it == entries.end()) return std::nullopt;
    return load_engine_grant();
  }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets =
      std::make_shared<testkit::MemoryCredentialStore>();
  TokenFake tokens;
  ScriptedEngine engine;
  FakeHttpsServer auth;
  FakeHttpsServer engine_server;
};

}  // namespace taveno::engine::testing
