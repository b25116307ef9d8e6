// The engine sign-in against the authorization server and engine on loopback (scripted, and on
// the official MCP SDK), with a browser stand-in that asks for the icon first and then follows
// the redirect: discovery, registration, the authorization URL, the exchange, the settings it
// writes; and the redirect listener alone over real loopback sockets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "accounts/microsoft_fakes.hpp"
#include "accounts/microsoft_tokens.hpp"
#include "engine/link_queue.hpp"
#include "engine/sdk_engine.hpp"
#include "engine/sign_in.hpp"
#include "engine/worker_fixture.hpp"
#include "net/loopback.hpp"
#include "net/pkce.hpp"
#include "support/error_text.hpp"

namespace taveno::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineDesk;
using testkit::error_text;
using testkit::FakeHttpsServer;
using testkit::HttpReply;
using testkit::loopback_exchange;

// Signs in from end to end with the browser played by a thread, then tests the redirect listener
// by itself. The engine names its authorization server, whose metadata gives the endpoints; the
// client registers, opens the authorization URL and waits on a loopback port for the redirect,
// then trades the code for tokens. The fixture serves a setup that works, and each test spoils one
// part before calling sign_in() or sign_in_error(). What a sign-in leaves behind is read from the
// stored grant, the settings and the log.
const std::string kConnectedPage =
    "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
    "style='color:#5B7A3F'>"
    "TavenoDesk is connected to TavenoEngine</h2><p>You can close this tab and return to "
    "TavenoDesk.</p></body></html>";
// The complete answer, 64 bytes, compared byte for byte: the icon request gets it, and so does a
// connection that sends nothing.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kDoesNotOffer =
    "auth error: TavenoEngine's sign-in server does not offer what TavenoDesk needs (https sign-in with app "
    "registration).";

// The empty line at the end closes the headers, so the listener can tell that the request is
// complete.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Content-Length is the page's size in bytes, so a change to the page's text alters this header
// too.
std::string ok_page(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// Plays the browser: records the authorization URL, asks for the icon, then sends the redirect.
class Browser final : public platform::Opener {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the last redirect is
  // waited for here.
  ~Browser() override {
    if (thread_.joinable()) thread_.join();
  }
  // Called from inside engine_sign_in, so the requests go out on a thread and open() can return
  // while they wait for the listener's answers.
  void open(const std::string& uri) override {
    // Assigning to a std::thread that is still joinable would end the process.
    if (thread_.joinable()) thread_.join();  // the previous sign-in's redirect
    // Kept before the failure is thrown, so a test can still read the port from a URL that never
    // opened.
    url = uri;
    if (!failure.empty()) throw std::runtime_error(failure);
    const std::string redirect = net::query_param(uri, "redirect_uri").value_or("");
    const std::uint16_t port =
        static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    const std::string state = net::query_param(uri, "state").value_or("");
    // port and state are captured by value because they are locals of open(), which returns before
    // the thread is done. The icon goes first, so the listener has to outlast a request that is
    // not the redirect.
    thread_ = std::thread([this, port, state] {
      icon_answer = loopback_exchange(port, {get("/favicon.ico")});
      page = loopback_exchange(port, {get("/callback?code=the-code&state=" + state)});
    });
  }
  std::string url;
  // When not empty, open() throws it, as on a machine without a browser.
  std::string failure;
  std::string icon_answer;
  std::string page;

 private:
  std::thread thread_;
};

class EngineSignIn : public EngineDesk {
 protected:
  EngineSignIn() {
    // The capitals are there so that Success can show the address being stored in lower case.
    world.tokens.claims = R"({"email":"Ann@Shop.TEST"})";
    // Both addresses end in a slash, while the client's own resource does not, so a plain sign-in
    // already shows that a trailing slash makes no difference.
    world.engine_server.on(
        "GET", "/.well-known/oauth-protected-resource",
        HttpReply::json(
            200,
            R"({"resource":"https://engine.test/api/mcp/","authorization_servers":["https://auth.test/"]})"));
    metadata = {{"issuer", "https://auth.test"},
                {"authorization_endpoint", "https://auth.test/authorize"},
                {"token_endpoint", "https://auth.test/token"},
                {"registration_endpoint", "https://auth.test/register"},
                {"code_challenge_methods_supported", {"S256"}}};
    world.auth.on("POST", "/register", HttpReply::json(201, R"({"client_id":"client-9"})"));
  }
  // Serves the metadata as it stands at this call, so a test changes the member first and then
  // signs in, as often as it likes.
  EngineStatus sign_in() {
    world.auth.on("GET", "/.well-known/oauth-authorization-server", HttpReply::json(200, metadata.dump()));
    return engine_sign_in(*store, browser);
  }
  std::string sign_in_error() {
    return error_text([this] { sign_in(); });
  }
  nlohmann::json metadata;
  Browser browser;
};

TEST_F(EngineSignIn, Success) {
  // An old problem is planted to show that a successful sign-in removes it.
  exec("INSERT INTO settings (key, value) VALUES ('engine_problem', 'old')");
  // Takes any wake left over from before, so the one found at the end of the test must come from
  // this sign-in.
  engine_link_wake().try_take();
  const EngineStatus status = sign_in();

  const auto registered = world.auth.requests_to("POST", "/register");
  ASSERT_EQ(registered.size(), 1u);
  const std::string port = browser.url.substr(browser.url.find("127.0.0.1%3A") + 12, 5);
  const std::string redirect =
      "http://127.0.0.1:" + net::query_param("/?p=" + port, "p").value() + "/callback";
  const std::uint16_t port_number = static_cast<std::uint16_t>(std::stoi(port));
  // The same redirect address has to appear in the registration, the authorization URL and the
  // exchange, so all three are checked against this one string.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port_number) + "/callback";
  EXPECT_EQ(registered[0].body,
            R"({"client_name":"TavenoDesk","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":[")" +
                redirect_uri + R"("],"response_types":["code"],"token_endpoint_auth_method":"none"})");

  const auto exchange = world.auth.requests_to("POST", "/token");
  ASSERT_EQ(exchange.size(), 1u);
  const auto form = testing::form_of(exchange[0].body);
  const std::string verifier = form.at("code_verifier");
  // 64 hex digits are 32 bytes, within the 43 to 128 characters that PKCE allows for a verifier.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string state = net::query_param(browser.url, "state").value();
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // form_urlencode gives "r=" and the encoded address, and substr(2) drops the "r=". The challenge
  // is worked out from the verifier seen in the exchange, which proves that the two requests
  // belong together.
  EXPECT_EQ(browser.url, "https://auth.test/authorize?response_type=code&client_id=client-9&redirect_uri=" +
                             accounts::form_urlencode({{"r", redirect_uri}}).substr(2) + "&code_challenge=" +
                             net::code_challenge(verifier) + "&code_challenge_method=S256&state=" + state +
                             "&resource=https%3A%2F%2Fengine.test%2Fapi%2Fmcp");
  EXPECT_EQ(exchange[0].body, accounts::form_urlencode({{"grant_type", "authorization_code"},
                                                        {"code", "the-code"},
                                                        {"redirect_uri", redirect_uri},
                                                        {"client_id", "client-9"},
                                                        {"code_verifier", verifier},
                                                        {"resource", "https://engine.test/api/mcp"}}));
  EXPECT_EQ(browser.icon_answer, kNotFound);
  EXPECT_EQ(browser.page, ok_page(kConnectedPage));
  (void)redirect;

  // The grant keeps the client id and the token endpoint beside the token, so a later refresh
  // needs neither discovery nor registration.
  EXPECT_EQ(world.stored_grant(), (Grant{"client-9", "rt-1", "https://auth.test/token"}));
  EXPECT_EQ(setting("engine_account"), "ann@shop.test");
  EXPECT_FALSE(setting("engine_problem"));
  EXPECT_EQ(setting("engine_tool"), "yes");
  EXPECT_EQ(engine_lines(), std::vector<std::string>{"engine: connected to TavenoEngine"});
  // A wake is left for the link worker, so links already queued need not wait for another cause.
  EXPECT_TRUE(engine_link_wake().try_take());
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.email, "ann@shop.test");
  EXPECT_EQ(status.tool, "yes");
}

TEST_F(EngineSignIn, ResourceMustNameTheEngine) {
  // A resource with another path and a missing resource are refused with the same text.
  for (const char* doc :
       {R"({"resource":"https://engine.test/api/other","authorization_servers":["https://auth.test"]})",
        R"({"authorization_servers":["https://auth.test"]})"}) {
    world.engine_server.on("GET", "/.well-known/oauth-protected-resource", HttpReply::json(200, doc));
    EXPECT_EQ(sign_in_error(),
              "auth error: TavenoEngine's sign-in details name a different address. Nothing was changed.");
  }
  // Here the resource is right and the list of authorization servers is missing.
  world.engine_server.on("GET", "/.well-known/oauth-protected-resource",
                         HttpReply::json(200, R"({"resource":"https://engine.test/api/mcp"})"));
  EXPECT_EQ(sign_in_error(), "auth error: TavenoEngine did not say where to sign in.");
  world.engine_server.on("GET", "/.well-known/oauth-protected-resource", HttpReply::text(404, ""));
  EXPECT_EQ(sign_in_error(),
            "network error: HTTP status client error (404 Not Found) for url "
            "(https://engine.test/.well-known/oauth-protected-resource)");
  world.engine_server.on("GET", "/.well-known/oauth-protected-resource", HttpReply::text(200, "<html>"));
  EXPECT_EQ(sign_in_error(), "network error: error decoding response body");
  // None of the five refusals above got as far as the authorization server, so nothing was
  // discovered or registered.
  EXPECT_EQ(world.auth.request_count(), 0u);
}

TEST(EngineDiscovery, UrlsOfAnIssuer) {
  using V = std::vector<std::string>;
  // With a path in the issuer, each of the two well-known names is tried with the path behind it
  // and then in front of it, the OAuth name first.
  EXPECT_EQ(discovery_urls("https://auth.test/tenant"),
            (V{"https://auth.test/.well-known/oauth-authorization-server/tenant",
               "https://auth.test/tenant/.well-known/oauth-authorization-server",
               "https://auth.test/.well-known/openid-configuration/tenant",
               "https://auth.test/tenant/.well-known/openid-configuration"}));
  // Without a path both placements give the same URL, so each name is listed once.
  EXPECT_EQ(discovery_urls("https://auth.test"),
            (V{"https://auth.test/.well-known/oauth-authorization-server",
               "https://auth.test/.well-known/openid-configuration"}));
  EXPECT_EQ(discovery_urls("https://auth.test:8443"),
            (V{"https://auth.test:8443/.well-known/oauth-authorization-server",
               "https://auth.test:8443/.well-known/openid-configuration"}));
  // One placement drops the default port and the other keeps the issuer as written, so the URLs
  // differ and all four stay.
  EXPECT_EQ(discovery_urls("https://auth.test:443"),
            (V{"https://auth.test/.well-known/oauth-authorization-server",
               "https://auth.test:443/.well-known/oauth-authorization-server",
               "https://auth.test/.well-known/openid-configuration",
               "https://auth.test:443/.well-known/openid-configuration"}));
  // An issuer that does not parse gives an empty list, not an exception.
  EXPECT_TRUE(discovery_urls("not a url").empty());
}

TEST_F(EngineSignIn, SecondDiscoveryUrlServes) {
  world.engine_server.on(
      "GET", "/.well-known/oauth-protected-resource",
      HttpReply::json(
          200,
          R"({"resource":"https://engine.test/api/mcp","authorization_servers":["https://auth.test/t"]})"));
  world.auth.on("GET", "/.well-known/oauth-authorization-server/t", HttpReply::text(404, ""));
  world.auth.on("GET", "/t/.well-known/oauth-authorization-server", HttpReply::json(200, metadata.dump()));
  // Called directly because sign_in() would serve the metadata at the root path, which an issuer
  // with the path /t is not asked under.
  engine_sign_in(*store, browser);
  EXPECT_TRUE(has_engine_grant());
}

TEST_F(EngineSignIn, MetadataThatDoesNotServe) {
  // A server that does not list its challenge methods is accepted; only a list without S256 is
  // refused.
  metadata.erase("code_challenge_methods_supported");
  sign_in();
  EXPECT_TRUE(has_engine_grant());

  metadata["code_challenge_methods_supported"] = {"plain"};
  EXPECT_EQ(sign_in_error(), "auth error: TavenoEngine's sign-in server does not support PKCE S256.");
  // Put right again first, so the next refusal can only be due to the token endpoint in the clear.
  metadata["code_challenge_methods_supported"] = {"S256"};
  metadata["token_endpoint"] = "http://auth.test/token";
  EXPECT_EQ(sign_in_error(), kDoesNotOffer);

  // An issuer in the clear is never asked: a forged answer could send the code anywhere.
  FakeHttpsServer plain(FakeHttpsServer::Mode::Http);
  // The route makes the server reachable, so a request to it would be counted.
  net::set_http_test_route("plain.test", plain.port());
  world.engine_server.on(
      "GET", "/.well-known/oauth-protected-resource",
      HttpReply::json(
          200,
          R"({"resource":"https://engine.test/api/mcp","authorization_servers":["http://plain.test"]})"));
  EXPECT_EQ(sign_in_error(), kDoesNotOffer);
  // The error text is the same as for the token endpoint above, so this count is what shows that
  // the issuer was not contacted.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(EngineSignIn, AuthorizationEndpointWithAQuery) {
  // The endpoint already has a query, so the parameters must be joined with "&" and not with a
  // second "?".
  metadata["authorization_endpoint"] = "https://auth.test/authorize?tenant=t";
  sign_in();
  EXPECT_TRUE(
      browser.url.starts_with("https://auth.test/authorize?tenant=t&response_type=code&client_id=client-9&"))
      << browser.url;
}

TEST_F(EngineSignIn, RegistrationAndExchangeRefusals) {
  // Comes to 412 characters, of which the message keeps the first 300.
  const std::string refusal = nlohmann::json{{"error", std::string(400, 'x')}}.dump();
  world.auth.on("POST", "/register", HttpReply::json(400, refusal));
  EXPECT_EQ(sign_in_error(),
            "auth error: TavenoEngine did not register TavenoDesk: " + refusal.substr(0, 300));
  world.auth.on("POST", "/register", HttpReply::text(200, "<html>"));
  EXPECT_EQ(sign_in_error(),
            "auth error: could not read TavenoEngine's registration reply: error decoding response body");

  // Registration works again, so the sign-in reaches the exchange, whose answer has an access
  // token but no refresh token.
  world.auth.on("POST", "/register", HttpReply::json(201, R"({"client_id":"client-9"})"));
  world.tokens.scripted = HttpReply::json(200, R"({"access_token":"a.b.c"})");
  EXPECT_EQ(sign_in_error(),
            "auth error: TavenoEngine did not return a refresh token, so the connection would end within the "
            "hour.");
  EXPECT_FALSE(has_engine_grant());
}

TEST_F(EngineSignIn, AccountAddressThatDoesNotRead) {
  // An address from an earlier sign-in must be removed, not kept, when the new token gives none
  // that can be read.
  exec("INSERT INTO settings (key, value) VALUES ('engine_account', 'old@x')");
  // The first has an address without an at sign; the second is valid JSON but a string, not an
  // object with claims.
  for (const char* claims : {R"({"email":"no-at-sign"})", R"("just text")"}) {
    world.tokens.claims = claims;
    sign_in();
    EXPECT_FALSE(setting("engine_account")) << claims;
  }
  world.tokens.claims.reset();  // "at-N": no "." at all
  sign_in();
  EXPECT_FALSE(setting("engine_account"));
}

TEST_F(EngineSignIn, ToolCheckNeverFailsTheSignIn) {
  world.engine.has_tool = false;
  EXPECT_TRUE(sign_in().connected);
  EXPECT_EQ(setting("engine_tool"), "no");

  // A 403 to the handshake now makes the tool check itself fail; the sign-in still counts, and the
  // refusal shows up as the status's problem.
  world.engine.initialize_reply = HttpReply::text(403, "forbidden");
  const EngineStatus status = sign_in();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.problem,
            "TavenoEngine refused: switch on AI access and Write drafts in TavenoEngine Settings.");
  EXPECT_EQ(setting("engine_tool"), "no");
}

// The same sign-in with TavenoEngine on the official MCP SDK: its protected-resource document,
// then the tool check with the new access token, with the tool, without it, and refused.
TEST_F(EngineSignIn, OnTheSdkEngine) {
  // Has to equal the access token the exchange hands out, because the SDK engine turns away
  // bearers that were not issued to it.
  const std::string token = "eyJhbGciOiJub25lIn0." + net::base64url_encode(*world.tokens.claims) + ".sig";
  const nlohmann::json resource = {{"resource", "https://engine.test/api/mcp"},
                                   {"authorization_servers", {"https://auth.test"}}};
  auto start = [&](bool with_tool) {
    auto sdk =
        std::make_unique<testing::SdkEngine>(dir.root(), testing::SdkEngine::Options{false, with_tool});
    sdk->control({{"resource", resource}});
    sdk->issue(token);
    return sdk;
  };
  auto sdk = start(true);
  EngineStatus status = sign_in();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.email, "ann@shop.test");
  EXPECT_EQ(setting("engine_tool"), "yes");
  EXPECT_FALSE(setting("engine_problem"));

  // The new engine is built before the old one is destroyed, so engine.test already leads to the
  // new port when the old server stops.
  sdk = start(false);
  status = sign_in();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(setting("engine_tool"), "no");

  // The claims have not changed, so the next sign-in gets the same token and meets the refusal.
  sdk->control({{"refuse", token}});
  status = sign_in();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.problem,
            "TavenoEngine refused: switch on AI access and Write drafts in TavenoEngine Settings.");
  EXPECT_TRUE(world.stored_grant().has_value());
}

TEST_F(EngineSignIn, BrowserThatDoesNotOpen) {
  browser.failure = "no browser is installed";
  EXPECT_EQ(sign_in_error(), "auth error: couldn't open the browser: no browser is installed");
  const std::string redirect = net::query_param(browser.url, "redirect_uri").value();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  // A failed open must also close the listener; the exchange throws because nothing answers on
  // that port any more.
  EXPECT_THROW(loopback_exchange(port, {get("/callback")}), std::runtime_error);
  EXPECT_FALSE(has_engine_grant());
}

// The listener alone: the request is sent from a thread while the listener waits.
struct Listened {
  CallbackResult result;
  // One answer for each connection, in the order they were made.
  std::vector<std::string> answers;
};

// Binds before the thread starts, so the port is known and early connections wait in the socket's
// queue. Connections run one after another, each a list of writes with the pause passed along. The
// last one has to end the wait; otherwise get() blocks until the listener's own time limit.
Listened listen(const std::vector<std::vector<std::string>>& connections,
                std::chrono::milliseconds pause = 0ms) {
  net::LoopbackListener listener = net::bind_loopback_port();
  const std::uint16_t port = listener.port();
  // The lambda owns the listener and is mutable because it moves it on into
  // engine_callback_server.
  auto waiting = std::async(std::launch::async, [l = std::move(listener)]() mutable {
    return engine_callback_server(std::move(l), "S");
  });
  Listened out;
  for (const auto& writes : connections) out.answers.push_back(loopback_exchange(port, writes, pause));
  out.result = waiting.get();
  return out;
}

// Folds both results into one string, so a code that arrives where a failure was expected shows up
// in the test's message as "(code C)".
std::string failure_of(const CallbackResult& r) {
  const CallbackFailure* f = std::get_if<CallbackFailure>(&r);
  return f ? f->text : "(code " + std::get<std::string>(r) + ")";
}

TEST(EngineCallback, Requests) {
  Listened icon = listen({{get("/favicon.ico")}, {get("/callback?code=C&state=S")}});
  EXPECT_EQ(icon.answers[0], kNotFound);
  EXPECT_EQ(icon.answers[0].size(), 64u);
  EXPECT_EQ(icon.answers[1], ok_page(kConnectedPage));
  EXPECT_EQ(failure_of(icon.result), "(code C)");

  // The path is matched by its beginning, so "/callbackfoo" is taken as the redirect as well.
  EXPECT_EQ(failure_of(listen({{get("/callbackfoo?code=C&state=S")}}).result), "(code C)");

  // The plus sign in the description is decoded to a space, and the description is reported in
  // place of the bare error code.
  Listened denied = listen({{get("/callback?error=access_denied&error_description=User+cancelled&state=S")}});
  EXPECT_EQ(failure_of(denied.result), "TavenoEngine returned an error: User cancelled");
  EXPECT_NE(denied.answers[0].find(
                "<h2 style='color:#5B7A3F'>Sign-in did not complete</h2><p>Return to TavenoDesk and "
                "try again.</p>"),
            std::string::npos);

  Listened stateless = listen({{get("/callback?code=C")}});
  EXPECT_EQ(failure_of(stateless.result), "sign-in state mismatch, please try again");
  EXPECT_EQ(stateless.answers[0], ok_page(kConnectedPage));
  // The state matches here and only the code is missing, which has a message of its own.
  EXPECT_EQ(failure_of(listen({{get("/callback?state=S")}}).result), "no authorization code in the redirect");
}

TEST(EngineCallback, SilentBrowsersAndNoBrowserAtAll) {
  net::set_deadline_scale(0.01);  // 30 s read limit: 0.3 s; five minutes: 3 s
  net::LoopbackListener listener = net::bind_loopback_port();
  const std::uint16_t port = listener.port();
  auto waiting = std::async(std::launch::async, [l = std::move(listener)]() mutable {
    return engine_callback_server(std::move(l), "S");
  });
  // Connects and says nothing: after the read limit it gets the 404 and the wait goes on.
  EXPECT_EQ(loopback_exchange(port, {}), kNotFound);
  // The silent connection used about 0.3 s of the 3 s limit, so the real redirect still arrives in
  // time.
  EXPECT_EQ(loopback_exchange(port, {get("/callback?code=C&state=S")}), ok_page(kConnectedPage));
  EXPECT_EQ(failure_of(waiting.get()), "(code C)");

  net::set_deadline_scale(0.001);
  // No connection is made at all, so the whole limit has to pass; at this scale five minutes are
  // 0.3 s.
  EXPECT_EQ(failure_of(listen({}).result), "the sign-in was not finished within five minutes");
  // The scale stays in force until it is set again, so it is put back for whatever runs next in
  // the process.
  net::set_deadline_scale(1.0);
}

}  // namespace
}  // namespace taveno::engine
