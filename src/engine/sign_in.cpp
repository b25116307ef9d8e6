/*
 * Runs the OAuth sign-in that connects the desk to TavenoEngine, from discovery to a kept grant.
 * engine_sign_in drives one pass: it reads the engine's resource metadata, finds the sign-in
 * server's endpoints, binds a local port, registers a client for that port, opens the browser,
 * waits for the redirect and trades the code for tokens. Later steps use values from earlier ones,
 * so the order matters. A failure before the grant ends the pass, while the tool check after it
 * gives up quietly on an AppError. The redirect is awaited on a second thread, but the caller
 * blocks until it ends.
 */
#include "engine/sign_in.hpp"

#include <future>
#include <system_error>
#include <utility>

#include "accounts/microsoft_tokens.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "engine/engine_base.hpp"
#include "engine/grant.hpp"
#include "engine/link_queue.hpp"
#include "engine/link_worker.hpp"
#include "engine/mcp_client.hpp"
#include "net/http_client.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "net/redirect_listener.hpp"
#include "net/url_parts.hpp"
#include "platform/shell.hpp"

namespace taveno::engine {
namespace {

// 1 MiB, the cap flow_request puts on each reply. The code exchange goes through
// engine_token_request and does not use it.
constexpr std::size_t kMaxOAuthReplyBytes = 1024 * 1024;
// Shared by two refusals in engine_sign_in: an issuer that is not https, and metadata in which one
// of the three endpoints is missing or not https.
constexpr const char* kDoesNotOffer =
    "TavenoEngine's sign-in server does not offer what TavenoDesk needs (https sign-in with app "
    "registration).";

// Strips every trailing slash, so "a//" gives "a" and "/" gives an empty string. Issuers, paths
// and the resource name go through it so that a slash at the end does not make them differ.
std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Does not judge the status: callers do that themselves. The deadline is worked out anew on each
// call, so every discovery attempt gets its own full limit.
net::HttpResponse flow_request(std::string method, std::string url, std::string body = {},
                               net::HttpHeaders headers = {}) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.deadline = net::scaled_deadline(kEngineRequestLimit);
  request.max_response_bytes = kMaxOAuthReplyBytes;
  return net::http_request(request);
}

// A GET whose 4xx and 5xx answers and undecodable bodies are network errors, as a client that
// checks the status and decodes JSON words them.
nlohmann::json get_json(const std::string& url) {
  const net::HttpResponse response = flow_request("GET", url);
  // Only 400 to 599 counts as an error here; other statuses go on to the JSON decoding. The query
  // is left out of the URL in the message.
  if (response.status >= 400 && response.status <= 599) {
    throw core::AppError::http(std::string("HTTP status ") + (response.status < 500 ? "client" : "server") +
                               " error (" + net::http_status_text(response.status) + ") for url (" +
                               net::url_without_query(url) + ")");
  }
  std::optional<nlohmann::json> value = db::read_outside_json_or_none(response.body);
  if (!value) throw core::AppError::http("error decoding response body");
  return *value;
}

// Both texts are fixed and nothing from the redirect is put into the HTML, so no escaping is
// needed. Keep it so, or escape what is added.
std::string redirect_page(bool connected) {
  const char* title = connected ? "TavenoDesk is connected to TavenoEngine" : "Sign-in did not complete";
  const char* line =
      connected ? "You can close this tab and return to TavenoDesk." : "Return to TavenoDesk and try again.";
  return std::string(
             "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
             "style='color:#5B7A3F'>") +
         title + "</h2><p>" + line + "</p></body></html>";
}

// Prefers the readable description over the bare error code. The page and the final result both
// use it, so they agree on whether the redirect carries an error.
std::optional<std::string> redirect_error(std::string_view target) {
  if (std::optional<std::string> description = net::query_param(target, "error_description"))
    return description;
  return net::query_param(target, "error");
}

// The lower-cased `email` claim of the access token, when it reads and holds an at sign.
std::optional<std::string> token_address(const std::string& access_token) {
  // Takes the part between the first and second dot as the claims: "aa.bb.cc" gives "bb". A token
  // without a dot has no such part and yields none, as does each later step that cannot be read.
  const std::size_t first = access_token.find('.');
  if (first == std::string::npos) return std::nullopt;
  std::string_view payload = std::string_view(access_token).substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  const std::optional<std::string> bytes = net::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  const std::optional<nlohmann::json> claims = db::read_outside_json_or_none(*bytes);
  if (!claims) return std::nullopt;
  const std::optional<std::string> email = db::string_member(*claims, "email");
  if (!email || email->find('@') == std::string::npos) return std::nullopt;
  return core::unicode_lower(*email);
}

// Best effort: whether the engine lists record_email_sent, and a refused handshake as the problem.
void check_engine_tool(db::Db& db) {
  std::string token;
  try {
    // Runs after connect_engine_grant, because the token is asked for here and not handed over.
    // Without one there is nothing to check, and the sign-in still counts.
    token = engine_access_token();
  } catch (const core::AppError&) {
    return;
  }
  EngineSession session = new_engine_session(engine_mcp_endpoint(), std::move(token));
  const EngineOutcome ready = engine_mcp_session(session);
  // Only a refusal is recorded as a problem. Any other outcome short of Ready leaves the settings
  // as they are.
  if (ready.kind == EngineOutcome::Kind::Refused) {
    set_or_clear_setting(db, "engine_problem", std::string(kRefusedProblem));
    return;
  }
  if (ready.kind != EngineOutcome::Kind::Ready) return;
  EngineReply reply;
  try {
    // Taken once and used twice: the id in the body and the id given to engine_rpc_post must be
    // the same request's. The session is the one the handshake has just updated.
    const std::uint64_t id = session.take_request_id();
    reply = engine_rpc_post(session, id, engine_rpc_body(id, "tools/list", nlohmann::json::object()));
  } catch (const core::AppError&) {
    return;
  }
  if (reply.kind != EngineReply::Kind::Json || !reply.answer.is_object()) return;
  auto result = reply.answer.find("result");
  if (result == reply.answer.end() || !result->is_object()) return;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return;
  // Reached only with a real tools array, so "no" means the engine listed its tools without this
  // one; an empty array also gives "no". Failed or malformed answers have returned above and leave
  // engine_tool untouched.
  bool offered = false;
  for (const nlohmann::json& tool : *tools)
    if (db::string_member(tool, "name") == std::optional<std::string>("record_email_sent")) offered = true;
  set_or_clear_setting(db, "engine_tool", std::string(offered ? "yes" : "no"));
}

}  // namespace

// A missing member, one that is not a URL and one with another scheme all come back as none, so
// the caller needs a single test. The text is returned unchanged.
std::optional<std::string> engine_https_endpoint(const nlohmann::json& metadata, const char* member) {
  std::optional<std::string> value = db::string_member(metadata, member);
  if (!value) return std::nullopt;
  const std::optional<net::UrlParts> parts = net::split_url(*value);
  if (!parts || parts->scheme != "https") return std::nullopt;
  return value;
}

std::vector<std::string> discovery_urls(std::string_view issuer) {
  std::vector<std::string> urls;
  const std::optional<net::UrlParts> parts = net::split_url(issuer);
  if (!parts) return urls;
  // A port that is the scheme's default is dropped from the origin: https with port 443 gives the
  // host alone, while port 8443 is kept.
  const char* default_port = parts->scheme == "https" ? "443" : parts->scheme == "http" ? "80" : "";
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port && *parts->port != default_port) origin += ":" + *parts->port;
  const std::string path = without_trailing_slashes(parts->path);
  const std::string base(issuer);
  // The well-known part goes between host and path in one form and after the whole issuer in the
  // other. An issuer with path "/t" gives four URLs. The base is used as given, so callers strip
  // its trailing slashes first.
  for (const std::string& url :
       {origin + "/.well-known/oauth-authorization-server" + path,
        base + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration" + path,
        base + "/.well-known/openid-configuration"}) {
    // Without a path the two forms are equal and stand next to each other, so comparing with the
    // last entry is enough and two URLs remain. Changing the list's order would break this.
    if (urls.empty() || urls.back() != url) urls.push_back(url);
  }
  return urls;
}

CallbackResult engine_callback_server(net::LoopbackListener listener, const std::string& expected_state) {
  net::RedirectListenerOptions options;
  // 300 seconds is the "five minutes" in the failure text below; change both together.
  options.accept_limit = std::chrono::seconds(300);
  options.read_limit = std::chrono::seconds(30);
  options.serves = [](std::string_view target) { return target.starts_with("/callback"); };
  options.unread_request_is_other_target = true;
  std::string target;
  try {
    net::RedirectListener watch(std::move(listener), std::move(options));
    // The page is chosen by the callback while serving, before the checks below run. Exceptions
    // other than the two caught here leave this function and reach engine_sign_in through the
    // future.
    target = watch.serve_one(
        [](std::string_view t) { return redirect_page(net::query_param(t, "code") && !redirect_error(t)); });
  } catch (const net::NoRedirectInTime&) {
    return CallbackFailure{"the sign-in was not finished within five minutes"};
  } catch (const std::system_error& e) {
    return CallbackFailure{e.code().message()};
  }
  // The page was chosen from the code and the error alone: a wrong state still saw "connected".
  if (std::optional<std::string> error = redirect_error(target))
    return CallbackFailure{"TavenoEngine returned an error: " + *error};
  // The state is compared before the code is read, so a code from a redirect with a missing or
  // different state is never returned. An error in the redirect has been reported before this
  // point.
  const std::optional<std::string> state = net::query_param(target, "state");
  if (!state || *state != expected_state) return CallbackFailure{"sign-in state mismatch, please try again"};
  if (std::optional<std::string> code = net::query_param(target, "code")) return *code;
  return CallbackFailure{"no authorization code in the redirect"};
}

EngineStatus engine_sign_in(db::Db& db, platform::Opener& opener) {
  const std::string mcp_endpoint = engine_mcp_endpoint();
  const nlohmann::json resource = get_json(engine_resource_metadata_url());
  const std::optional<std::string> named = db::string_member(resource, "resource");
  // Slashes at the end of the server's name are ignored; otherwise it must equal our endpoint
  // exactly. That same endpoint is sent as the resource in the authorization and token requests.
  if (!named || without_trailing_slashes(*named) != mcp_endpoint)
    throw core::AppError::auth(
        "TavenoEngine's sign-in details name a different address. Nothing was changed.");
  // Only the first listed server is used. An empty list or a first entry that is not a string
  // leaves the issuer unset.
  std::optional<std::string> issuer;
  if (resource.is_object()) {
    auto servers = resource.find("authorization_servers");
    if (servers != resource.end() && servers->is_array() && !servers->empty() && (*servers)[0].is_string())
      issuer = without_trailing_slashes((*servers)[0].get<std::string>());
  }
  if (!issuer) throw core::AppError::auth("TavenoEngine did not say where to sign in.");
  // Discovery in the clear could be answered by anyone on the way, naming their own endpoints.
  if (const std::optional<net::UrlParts> parts = net::split_url(*issuer); parts && parts->scheme != "https")
    throw core::AppError::auth(kDoesNotOffer);

  std::optional<nlohmann::json> metadata;
  // The first 2xx reply that is JSON with an authorization_endpoint wins. A bad status, unreadable
  // body or network error moves on to the next URL, so one failing form does not end the sign-in.
  for (const std::string& url : discovery_urls(*issuer)) {
    try {
      const net::HttpResponse response = flow_request("GET", url);
      if (response.status < 200 || response.status > 299) continue;
      std::optional<nlohmann::json> value = db::read_outside_json_or_none(response.body);
      if (value && db::string_member(*value, "authorization_endpoint")) {
        metadata = std::move(value);
        break;
      }
    } catch (const core::AppError&) {
      // The next form of the address may answer.
    }
  }
  // An issuer that cannot be split as a URL also ends here, because discovery_urls then returns
  // nothing to try.
  if (!metadata) throw core::AppError::auth("TavenoEngine's sign-in server could not be reached.");
  const std::optional<std::string> authorization_endpoint =
      engine_https_endpoint(*metadata, "authorization_endpoint");
  const std::optional<std::string> token_endpoint = engine_https_endpoint(*metadata, "token_endpoint");
  const std::optional<std::string> registration_endpoint =
      engine_https_endpoint(*metadata, "registration_endpoint");
  if (!authorization_endpoint || !token_endpoint || !registration_endpoint)
    throw core::AppError::auth(kDoesNotOffer);
  // A server that leaves the list out is let through. One that sends a list must name S256 in it,
  // so an empty list is refused.
  if (auto methods = metadata->find("code_challenge_methods_supported");
      methods != metadata->end() && methods->is_array()) {
    bool s256 = false;
    for (const nlohmann::json& m : *methods) s256 = s256 || (m.is_string() && m.get<std::string>() == "S256");
    if (!s256) throw core::AppError::auth("TavenoEngine's sign-in server does not support PKCE S256.");
  }

  // Bound before registering, because the redirect address sent in the registration contains the
  // port.
  net::LoopbackListener listener;
  std::uint16_t port = 0;
  try {
    listener = net::bind_loopback_port();
    port = listener.port();
  } catch (const std::system_error& e) {
    throw core::AppError::auth("couldn't open a local port for sign-in: " + e.code().message());
  }
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";

  nlohmann::json registration;
  registration["client_name"] = "TavenoDesk";
  // With nlohmann::json the braces build arrays, even around one value: redirect_uris becomes a
  // list with one string, not a string.
  registration["grant_types"] = {"authorization_code", "refresh_token"};
  registration["redirect_uris"] = {redirect_uri};
  registration["response_types"] = {"code"};
  // A public client has no secret; the PKCE verifier sent with the code takes that role in the
  // exchange.
  registration["token_endpoint_auth_method"] = "none";
  const net::HttpResponse registered = flow_request(
      "POST", *registration_endpoint, db::dump_json(registration), {{"Content-Type", "application/json"}});
  const std::optional<nlohmann::json> registration_reply = db::read_outside_json_or_none(registered.body);
  if (!registration_reply)
    throw core::AppError::auth(
        "could not read TavenoEngine's registration reply: error decoding response body");
  const std::optional<std::string> client_id = db::string_member(*registration_reply, "client_id");
  // The HTTP status is not consulted: a refusal shows as a reply without client_id, and up to 300
  // characters of it are quoted to the user.
  if (!client_id) {
    throw core::AppError::auth("TavenoEngine did not register TavenoDesk: " +
                               std::string(core::cut_chars(db::dump_json(*registration_reply), 300)));
  }

  // The verifier stays in this function until the code exchange; the browser sees only the
  // challenge derived from it.
  const std::string verifier = net::make_code_verifier();
  const std::string challenge = net::code_challenge(verifier);
  const std::string state = net::random_uuid_hex();
  // An endpoint that already has a query is extended with "&", since a second "?" would not start
  // new parameters.
  const std::string authorization_url = *authorization_endpoint +
                                        (authorization_endpoint->find('?') == std::string::npos ? "?" : "&") +
                                        accounts::form_urlencode({{"response_type", "code"},
                                                                  {"client_id", *client_id},
                                                                  {"redirect_uri", redirect_uri},
                                                                  {"code_challenge", challenge},
                                                                  {"code_challenge_method", "S256"},
                                                                  {"state", state},
                                                                  {"resource", mcp_endpoint}});
  try {
    opener.open(authorization_url);
  } catch (const std::exception& e) {
    throw core::AppError::auth(std::string("couldn't open the browser: ") + e.what());
  }

  // The user takes as long as they need in the browser (at most five minutes): a thread of its own.
  CallbackResult callback;
  try {
    // The listener is moved into the task, which then owns it; mutable lets the lambda move it on.
    // get() blocks until the task ends and rethrows its exception here, where it becomes an
    // AppError.
    callback = std::async(std::launch::async, [socket = std::move(listener), state]() mutable {
                 return engine_callback_server(std::move(socket), state);
               }).get();
  } catch (const std::exception& e) {
    throw core::AppError::auth(e.what());
  }
  if (const CallbackFailure* failure = std::get_if<CallbackFailure>(&callback))
    throw core::AppError::auth(failure->text);
  // A reference into callback, which must stay unchanged until the exchange below has used it.
  const std::string& code = std::get<std::string>(callback);

  // redirect_uri and client_id repeat the values of the authorization request, as OAuth requires
  // for the exchange to succeed.
  const nlohmann::json reply = engine_token_request(*token_endpoint, {{"grant_type", "authorization_code"},
                                                                      {"code", code},
                                                                      {"redirect_uri", redirect_uri},
                                                                      {"client_id", *client_id},
                                                                      {"code_verifier", verifier},
                                                                      {"resource", mcp_endpoint}});
  const std::optional<std::string> refresh_token = db::string_member(reply, "refresh_token");
  // Checked before anything is stored, so a reply without a refresh token leaves an earlier
  // connection's grant and settings as they were.
  if (!refresh_token) {
    throw core::AppError::auth(
        "TavenoEngine did not return a refresh token, so the connection would end within the hour.");
  }
  // Every sign-in registers a new client, so its id is kept together with the refresh token and
  // the endpoint that issued it.
  connect_engine_grant(Grant{*client_id, *refresh_token, *token_endpoint}, reply);

  // The address is optional: an access token that is missing or has no readable email passes none
  // on and does not fail the sign-in.
  std::optional<std::string> address;
  if (std::optional<std::string> access = db::string_member(reply, "access_token"))
    address = token_address(*access);
  set_or_clear_setting(db, "engine_account", address);
  // Must come before check_engine_tool, which may set engine_problem again; clearing it afterwards
  // would lose a fresh refusal.
  set_or_clear_setting(db, "engine_problem", std::nullopt);
  check_engine_tool(db);

  core::append_debug_log("engine: connected to TavenoEngine");
  // Signalled last, once the grant and the settings are in place.
  engine_link_wake().signal();
  return engine_status_parts(db);
}

}  // namespace taveno::engine
