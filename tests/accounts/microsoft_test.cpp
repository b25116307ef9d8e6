// Microsoft sign-in and access tokens: the PKCE values and the authorization URL, the redirect
// listener over real loopback sockets, the token requests against a fake token endpoint, and the
// whole sign-in through the desk's command table with a browser stand-in and a real store.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/account_store.hpp"
#include "accounts/build_settings.hpp"
#include "accounts/microsoft_fakes.hpp"
#include "accounts/microsoft_signin.hpp"
#include "accounts/microsoft_tokens.hpp"
#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "core/base64.hpp"
#include "net/loopback.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "net/redirect_listener.hpp"
#include "net/tls_stream.hpp"
#include "services/settings_harness.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/keyring.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"

namespace taveno::accounts {
namespace {

using namespace std::chrono_literals;
using testkit::error_text;
using testkit::HttpReply;
using testkit::MemoryCredentialStore;

// Begins with a blank because the error text puts the address in front of it, exactly as the
// caller typed it.
const std::string kNotSignedIn =
    " isn't signed in with Microsoft. Open Settings, then Inboxes, and sign in again.";
// The scopes in form encoding, where a blank becomes "+" and ":" and "/" become %3A and %2F. The
// authorization URL and both kinds of token request are expected to carry this same text.
const std::string kScopeForm =
    "https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send+"
    "offline_access";

// A JSON Web Token whose payload is `claims` (header and signature are never read).
std::string id_token(const std::string& claims) {
  return "eyJhbGciOiJub25lIn0." + net::base64url_encode(claims) + ".sig";
}

// The verifier is 64 hex digits laid out like two version 4 UUIDs without dashes. The version
// digit 4 sits at 12 and the variant digit at 16, and the second half repeats both 32 places
// later, at 44 and 48.
TEST(MicrosoftPieces, VerifierChallengeAndState) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string v = net::make_code_verifier();
    // Stops the test on a wrong length, since the checks below index up to position 48.
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
    for (std::size_t at : {12u, 44u}) EXPECT_EQ(v[at], '4') << v;
    for (std::size_t at : {16u, 48u}) EXPECT_NE(std::string("89ab").find(v[at]), std::string::npos) << v;
    seen.insert(v);
  }
  // A repeated verifier would collapse in the set and leave fewer than three.
  EXPECT_EQ(seen.size(), 3u);
  // A known pair pins the S256 method: SHA-256 of the verifier text, then base64url, which writes
  // "-" where plain base64 has "+" and here carries no "=" at the end.
  EXPECT_EQ(net::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The URLs are compared as whole strings, so the order of the pairs and their escaping are fixed
// along with the values.
TEST(MicrosoftPieces, AuthorizationUrlHasEightPairsAndTheHintOnlyWhenGiven) {
  const BuildSettings& s = build_settings();
  const std::string base =
      s.microsoft_authorize_url + "?client_id=" + s.microsoft_client_id +
      "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A50123&response_mode=query"
      "&scope=" +
      kScopeForm + "&code_challenge=CH-_x&code_challenge_method=S256&state=0123abcd";
  EXPECT_EQ(microsoft_authorization_url(50123, "CH-_x", "0123abcd", ""), base);
  // A hint of blanks counts as no hint, so the URL must not end in an empty login_hint.
  EXPECT_EQ(microsoft_authorization_url(50123, "CH-_x", "0123abcd", " \t "), base);
  // The hint is trimmed and escaped but keeps its letter case, unlike the address an account is
  // stored under.
  EXPECT_EQ(microsoft_authorization_url(50123, "CH-_x", "0123abcd", "  Ann@X.com "),
            base + "&login_hint=Ann%40X.com");
}

// An absent name gives an empty optional, while "code=" gives an empty string. Broken escapes such
// as "%zz" and "%4" stay as they are, and a byte that is not valid UTF-8, here %FF, becomes the
// three bytes of the replacement character.
TEST(MicrosoftPieces, QueryParam) {
  struct Case {
    const char* target;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"/cb?a=1&b=x%2By+z&b=2", "b", "x+y z"},  // first match; %2B a plus, + a blank
      {"/cb?a&b=1", "a", std::nullopt},         // a piece without "=" never matches
      {"/cb?a&a=2", "a", "2"},
      {"/cb?v=%zz%4", "v", "%zz%4"},
      {"/cb?v=%E2%9C%93", "v", "✓"},
      {"/cb?v=%FF", "v", "\xEF\xBF\xBD"},
      {"/cb?Code=1&code=2", "code", "2"},  // keys are case-sensitive
      {"/cb?code=", "code", ""},
      {"/cb", "code", std::nullopt},
      {"", "code", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(net::query_param(c.target, c.name), c.value) << c.target;
}

TEST(MicrosoftPieces, TokenUserAndIdTokenClaims) {
  // The key of the stored refresh token is "refresh:" plus the trimmed address with only A-Z
  // lowered, so "Ä" keeps its case. Changing this rule would orphan entries that are already
  // stored.
  EXPECT_EQ(microsoft_token_user(" Ab@X.com "), "refresh:ab@x.com");
  EXPECT_EQ(microsoft_token_user("ÄB@x.com"), "refresh:Äb@x.com");

  struct Case {
    std::string token;
    std::optional<std::string> address;
  } cases[] = {
      {id_token(R"({"email":"no-at","preferred_username":"Bob@Y.com","upn":"u@z.com"})"), "bob@y.com"},
      {id_token(R"({"upn":"Upn@Z.com"})"), "upn@z.com"},
      {id_token(R"({"email":"Ä@Ü.com"})"), "Ä@Ü.com"},  // only A-Z are lowered
      {id_token(R"({"email":5,"preferred_username":"no"})"), std::nullopt},
      {"a." + net::base64url_encode(R"({"email":"p@q.com"})") + "==", std::nullopt},  // padding
      {"a.e30+.b", std::nullopt},                                                     // outside the alphabet
      {"no-dot-at-all", std::nullopt},
      {"a." + net::base64url_encode("not json"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id_token_address(c.token), c.address) << c.token;
}

// The listener of one sign-in over real sockets; the browser is a thread sending raw bytes.
class MicrosoftListener : public ::testing::Test {
 protected:
  // The scale applies to the whole process; without this reset a test that shortens the deadlines
  // would shorten them for later tests as well.
  ~MicrosoftListener() override { net::set_deadline_scale(1.0); }

  struct Result {
    std::string outcome;  // the code, or the error text
    std::string answer;   // every byte the browser received
  };

  // Plays one browser visit. The listener call blocks until the redirect is decided, so the
  // browser needs a thread of its own. The two threads write different members of the result, and
  // the join comes before anyone reads them.
  Result run(const std::vector<std::string>& writes, std::chrono::milliseconds pause = 0ms) {
    // Bound before the browser thread starts, so its connection waits in the queue even if nobody
    // is accepting yet.
    net::RedirectListener listener(net::bind_loopback_port());
    const std::uint16_t port = listener.port();
    Result r;
    std::thread browser([&] { r.answer = testkit::loopback_exchange(port, writes, pause); });
    try {
      // "S" is the state this sign-in expects; the redirects below carry either it, a different
      // one or none.
      r.outcome = microsoft_redirect_listener(listener, "S");
    } catch (const core::AppError& e) {
      // The error is kept as the outcome so that the join below still runs.
      r.outcome = e.text();
    }
    // The browser reads until the listener closes the connection, so only after this is the answer
    // complete.
    browser.join();
    return r;
  }

  // The full response expected for a page. size() counts bytes, as Content-Length must, so a
  // character outside ASCII adds more than one.
  static std::string answer(const std::string& page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  }
};

TEST_F(MicrosoftListener, AnswersThePageAndDecides) {
  const std::string connected =
      "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
      "style='color:#5B7A3F'>TavenoDesk is connected ✓</h2><p>You can close this tab and return to "
      "TavenoDesk.</p></body></html>";
  const std::string failed =
      "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
      "style='color:#5B7A3F'>Sign-in didn't complete</h2><p>Return to TavenoDesk and try "
      "again.</p></body></html>";
  ASSERT_NE(answer(connected).find("Content-Length: 207\r\n"), std::string::npos);  // "✓" is 3 bytes

  // Page and outcome are decided separately. The page depends on whether the redirect carries a
  // code, the outcome on the state as well, so state "T" gives a mismatch error beside the
  // connected page. An error_description is preferred to the bare error, with "+" read as a blank,
  // and a missing state counts as a mismatch.
  struct Case {
    std::vector<std::string> writes;
    std::string outcome;
    std::string page;
  } cases[] = {
      {{"GET /?code=C&state=S HTTP/1.1\r\nHost: localhost\r\n\r\n"}, "C", connected},
      {{"GET /?code=C&state=T HTTP/1.1\r\n\r\n"},
       "auth error: sign-in state mismatch — please try again",
       connected},
      {{"GET /?error=access_denied&error_description=The+user+declined&state=S HTTP/1.1\r\n\r\n"},
       "auth error: Microsoft returned an error: The user declined",
       failed},
      {{"GET /?error=access_denied&state=S HTTP/1.1\r\n\r\n"},
       "auth error: Microsoft returned an error: access_denied",
       failed},
      {{"GET / HTTP/1.1\r\n\r\n"}, "auth error: sign-in state mismatch — please try again", failed},
      {{"GET /?state=S HTTP/1.1\r\n\r\n"}, "auth error: no authorization code in the redirect", failed},
      {{"GET /?code=C&st", "ate=S HTTP/1.1\r\n\r\n"}, "C", connected},  // the request line in two writes
  };
  for (const Case& c : cases) {
    // The pause falls only between two writes, so it matters just for the last case. There the
    // first read ends at "&st", and the listener has to keep reading until the request line is
    // complete.
    const Result r = run(c.writes, 100ms);
    EXPECT_EQ(r.outcome, c.outcome) << c.writes[0];
    EXPECT_EQ(r.answer, answer(c.page)) << c.writes[0];
  }
}

// The one connection that is taken never sends a byte. The test shows that the read limit ends the
// wait, that nothing is written to that browser, and that the port is already closed to others in
// the meantime.
TEST_F(MicrosoftListener, ASilentBrowserTimesOutAndASecondOneIsRefused) {
  net::set_deadline_scale(0.01);  // 300 s pass in 3 s
  net::RedirectListener listener(net::bind_loopback_port());
  const std::uint16_t port = listener.port();
  std::string silent_answer = "unset";
  std::string second = "unset";
  // The silent browser's connection is queued before any other, so it is the one taken.
  const int silent_fd = testkit::loopback_connect(port);
  // Both clients run off the main thread, which is about to block in the listener.
  std::thread browsers([&] {
    // Returns only when the listener's side closes the connection, which happens once the read
    // limit has passed.
    std::thread silent([&] { silent_answer = testkit::read_until_closed(silent_fd); });
    // Once the first connection is taken the port is closed; one made before that waits in the
    // queue until the close drops it, and the next is refused.
    for (int i = 0; i < 100 && second == "unset"; ++i) {
      // With nothing to send, the exchange connects and waits for the close. If it returns
      // normally the connection had still been queued, "second" stays "unset", and the loop tries
      // again after 50 ms.
      try {
        testkit::loopback_exchange(port, {});
      } catch (const std::runtime_error& e) {
        second = e.what();
      }
      if (second == "unset") std::this_thread::sleep_for(50ms);
    }
    // The silent thread is local to this lambda and must be joined before the lambda ends, because
    // destroying a running std::thread ends the program.
    silent.join();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { microsoft_redirect_listener(listener, "S"); }),
            "auth error: Connection timed out");
  // The read limit is a length of real time, which only the clock can show was kept in full;
  // a loaded machine can only lengthen it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  // The strings checked below are written by these threads, so they may be read only after the
  // join.
  browsers.join();
  EXPECT_EQ(silent_answer, "");  // nothing written
  EXPECT_EQ(second, "connection refused");
}

// cancel() is called from a second thread while the main one is blocked in the listener. It must
// end the wait with an error of its own, well before the real 300 s limit.
TEST_F(MicrosoftListener, CancelEndsTheWait) {
  net::RedirectListener listener(net::bind_loopback_port());
  std::thread canceller([&] {
    // Gives the main thread time to enter the wait before the cancel arrives.
    std::this_thread::sleep_for(200ms);
    listener.cancel();
  });
  EXPECT_EQ(error_text([&] { microsoft_redirect_listener(listener, "S"); }),
            "auth error: Operation canceled");
  canceller.join();
}

// Refreshes access tokens against the fake endpoint, with credentials in memory. Each test puts in
// the refresh token it needs, and a test that puts none starts as an account that is not signed
// in.
class MicrosoftTokens : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the store already exists when it is installed for
  // the whole process.
  MicrosoftTokens() { install_credential_store(store_); }
  ~MicrosoftTokens() override { install_credential_store(nullptr); }

  // Looks into the store directly and not through the token functions, so a wrong key shows up as
  // "(none)".
  std::string stored(const std::string& user) {
    auto entries = store_->entries();
    auto it = entries.find({kMicrosoftSecretService, user});
    return it == entries.end() ? "(none)" : it->second;
  }
  // Each call is a fresh attempt to get an access token, and so may make another request to the
  // endpoint.
  std::string refresh_text(const std::string& address = "ann@x.com") {
    return error_text([&] { microsoft_access_token(address); });
  }

  // While this object lives, the token host is routed to the fake server and its certificate is
  // trusted; its destructor undoes both.
  testkit::FakeMicrosoft microsoft_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

// The cases run in order on one stored token. The first request sends "old/refresh+token" and the
// reply replaces it with R2. The second reply brings no new token and the third brings a number,
// so R2 stays in both.
TEST_F(MicrosoftTokens, RefreshSendsTheExactFormAndStoresARotatedToken) {
  store_->put(kMicrosoftSecretService, "refresh:ann@x.com", "old/refresh+token");
  struct Case {
    std::string reply;
    std::string access;
    std::string stored;
  } cases[] = {
      {R"({"access_token":"A1","refresh_token":"R2","expires_in":3600})", "A1", "R2"},
      {R"({"access_token":"A2"})", "A2", "R2"},
      {R"({"access_token":"","refresh_token":5})", "", "R2"},
  };
  for (const Case& c : cases) {
    microsoft_.server.on("POST", testkit::kTokenPath, HttpReply::json(200, c.reply));
    EXPECT_EQ(microsoft_access_token(" Ann@X.com "), c.access) << c.reply;
    EXPECT_EQ(stored("refresh:ann@x.com"), c.stored) << c.reply;
  }
  const auto reqs = microsoft_.server.requests();
  // Three calls make three requests, so no access token is reused from an earlier answer.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, testkit::kTokenPath);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // In a form body a bare "+" would be read as a blank, so the one in the token has to travel as
  // %2B.
  EXPECT_EQ(reqs[0].body,
            "client_id=" + build_settings().microsoft_client_id +
                "&grant_type=refresh_token&refresh_token=old%2Frefresh%2Btoken&scope=" + kScopeForm);
  // The second request already sends the token that the first reply brought.
  EXPECT_NE(reqs[1].body.find("&refresh_token=R2&"), std::string::npos) << reqs[1].body;
}

TEST_F(MicrosoftTokens, AFailedWriteOfTheRotatedTokenStillAnswers) {
  store_->put(kMicrosoftSecretService, "refresh:ann@x.com", "R1");
  // The store breaks after the token was read, while Microsoft answers.
  microsoft_.server.on_path("POST", testkit::kTokenPath, [this](const testkit::RecordedRequest&) {
    // The handler runs only once the request has arrived, so the old token has been read by then
    // and just the write of R2 fails.
    store_->set_unavailable(true);
    return HttpReply::json(200, R"({"access_token":"A","refresh_token":"R2"})");
  });
  // The access token in hand is still good, so the failed write must not turn the call into an
  // error. The old refresh token R1 stays in the store.
  EXPECT_EQ(microsoft_access_token("ann@x.com"), "A");
  EXPECT_EQ(stored("refresh:ann@x.com"), "R1");
}

TEST_F(MicrosoftTokens, FailuresAndTheirTexts) {
  // The error repeats the address untrimmed, as it was typed. No request goes out, because there
  // is no refresh token to send.
  EXPECT_EQ(refresh_text("  Ann@X.com "), "auth error:   Ann@X.com " + kNotSignedIn);
  EXPECT_EQ(microsoft_.server.request_count(), 0u);

  store_->put(kMicrosoftSecretService, "refresh:ann@x.com", "R1");
  const std::string refused = R"({"error":"invalid_grant","error_description":"AADSTS70000: expired"})";
  microsoft_.server.on("POST", testkit::kTokenPath, HttpReply::json(400, refused));
  // A refusal shows the status and then the reply body word for word.
  EXPECT_EQ(refresh_text(), "auth error: Microsoft refused the sign-in (400 Bad Request): " + refused);

  microsoft_.server.on("POST", testkit::kTokenPath, HttpReply::text(200, "<html>"));
  // rfind with position 0 tests for a prefix. What follows is the JSON parser's own wording, so it
  // is not pinned here.
  EXPECT_EQ(refresh_text().rfind("auth error: could not read Microsoft's reply: ", 0), 0u) << refresh_text();

  // "[]" is valid JSON without an access token, so it must give a different error from a reply
  // that cannot be parsed.
  microsoft_.server.on("POST", testkit::kTokenPath, HttpReply::json(200, "[]"));
  EXPECT_EQ(refresh_text(), "auth error: Microsoft didn't return an access token.");
  EXPECT_EQ(stored("refresh:ann@x.com"), "R1");  // a refusal keeps it

  // Nothing answers for the token endpoint any more.
  std::uint16_t closed = 0;
  {
    // Binding a port and letting it go at the end of the block yields a number on which nothing
    // listens any more.
    net::LoopbackListener gone = net::bind_loopback_port();
    closed = gone.port();
  }
  // Takes the place of the route to the fake server, so the next refresh meets a refused
  // connection, which is reported as a network error and not as an auth error.
  net::set_http_test_route(testkit::host_of(build_settings().microsoft_token_url), closed);
  EXPECT_EQ(refresh_text().rfind("network error: error sending request for url (", 0), 0u) << refresh_text();
  EXPECT_NE(refresh_text().find("connection refused"), std::string::npos);
}

// The entry is written, found and deleted under four spellings of one address, so each of these
// functions has to reduce the address to the same key.
TEST(MicrosoftKeyring, TheEntryRoundTripsThroughTheSecretService) {
  testkit::Keyring keyring;
  // With no store installed the calls go to the default one and not to the fake in memory.
  install_credential_store(nullptr);
  EXPECT_FALSE(microsoft_connected("ann@x.com"));
  store_microsoft_refresh_token("Ann@X.com", "refresh-1");
  EXPECT_EQ(load_microsoft_refresh_token(" ann@x.com "), "refresh-1");
  EXPECT_TRUE(microsoft_connected("  ANN@x.com "));
  delete_microsoft_refresh_token("ann@x.com");
  EXPECT_FALSE(microsoft_connected("ann@x.com"));
}

// The command through the desk's table and pool, with the browser stand-in in the registry.
class MicrosoftSignIn : public ::testing::Test {
 protected:
  MicrosoftSignIn() {
    install_credential_store(store_);
    EXPECT_TRUE(desk_.app->registry.manage<platform::Opener>(browser_));
    reply(R"({"access_token":"A","refresh_token":"R1","token_type":"Bearer"})");
  }
  ~MicrosoftSignIn() override {
    // Browser threads may still be reading their page, so they are finished before the store is
    // taken away.
    browser_->join();
    install_credential_store(nullptr);
  }

  // Sets the answer to the token requests from here on; it stays in force until the next call.
  void reply(const std::string& body) {
    microsoft_.server.on("POST", testkit::kTokenPath, HttpReply::json(200, body));
  }
  // Runs the command to its end and then waits for the browser threads. A browser adds its page
  // after the exchange has finished, which can be later than the command's return, so "pages" may
  // be read only after this join.
  testkit::Outcome sign_in(const nlohmann::json& hint, const nlohmann::json& name = nullptr) {
    testkit::Outcome out = desk_.call("add_microsoft_account", {{"emailHint", hint}, {"name", name}});
    browser_->join();
    return out;
  }
  // Gives each account row as one string with its columns joined by "|", in id order, so a whole
  // table can be compared at once. Adding '' to the integer columns turns them into text for
  // column_text.
  std::vector<std::string> accounts() {
    return db::lock_db(*desk_.store, [](db::Connection& c) {
      db::Statement s = c.prepare(
          "SELECT id || '', name, email, auth_kind, imap_host, imap_port || '', smtp_host, smtp_port || '', "
          "secret_ref FROM accounts ORDER BY id");
      std::vector<std::string> out;
      while (s.step()) {
        std::string row;
        for (int i = 0; i < 9; ++i) row += (i ? "|" : "") + s.column_text(i);
        out.push_back(row);
      }
      return out;
    });
  }
  // Reads the store past the code under test; "(none)" means that no refresh token is kept for
  // that user.
  std::string entry(const std::string& user) {
    auto entries = store_->entries();
    auto it = entries.find({kMicrosoftSecretService, user});
    return it == entries.end() ? "(none)" : it->second;
  }

  // Declared first and therefore destroyed last, so the route and the trusted authority stay in
  // place until the desk is gone.
  testkit::FakeMicrosoft microsoft_;
  testkit::DeskCalls desk_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<testkit::BrowserOpener> browser_ = std::make_shared<testkit::BrowserOpener>();
};

// Follows one complete sign-in: the URL the browser got, the redirect it sent, the form posted for
// the code, and the row and entry left behind. Without an id_token the hint, trimmed and lowered,
// becomes name, email and secret reference.
TEST_F(MicrosoftSignIn, AHintOnlySignInMakesTheAccount) {
  const testkit::Outcome out = sign_in("  Ann@X.com ");
  ASSERT_TRUE(out.ok) << out.text;
  // The command answers with the id of the account, here the first row of an empty table.
  EXPECT_EQ(out.text, "1");
  EXPECT_EQ(accounts(),
            std::vector<std::string>{"1|ann@x.com|ann@x.com|oauth_outlook|outlook.office365.com|993|"
                                     "smtp.office365.com|587|ann@x.com"});
  EXPECT_EQ(entry("refresh:ann@x.com"), "R1");
  // No password entry is written for such an account.
  for (const auto& [key, value] : store_->entries()) EXPECT_EQ(key.first, kMicrosoftSecretService);

  ASSERT_EQ(browser_->urls.size(), 1u);
  const std::string& url = browser_->urls[0];
  EXPECT_EQ(url.rfind(build_settings().microsoft_authorize_url + "?client_id=", 0), 0u);
  EXPECT_NE(url.find("&login_hint=Ann%40X.com"), std::string::npos);
  const std::string redirect = net::query_param(url, "redirect_uri").value();
  // Kept to be compared with the verifier, which first appears in the token request.
  const std::string verifier_check = net::query_param(url, "code_challenge").value();
  ASSERT_EQ(browser_->pages.size(), 1u);
  EXPECT_NE(browser_->pages[0].find("TavenoDesk is connected"), std::string::npos);

  const auto reqs = microsoft_.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& form = reqs[0].body;
  // The redirect address has to be repeated in the token request exactly as in the authorization
  // URL, so the expected text takes the port from that URL.
  const std::string expected_start =
      "client_id=" + build_settings().microsoft_client_id +
      "&grant_type=authorization_code&code=the-code&redirect_uri=" + "http%3A%2F%2Flocalhost%3A" +
      redirect.substr(redirect.rfind(':') + 1) + "&code_verifier=";
  ASSERT_EQ(form.rfind(expected_start, 0), 0u) << form;
  const std::string verifier = form.substr(expected_start.size(), 64);
  // Hashing the posted verifier must give the challenge sent earlier; this ties the token request
  // to the sign-in that opened the browser.
  EXPECT_EQ(net::code_challenge(verifier), verifier_check);
  EXPECT_EQ(form.substr(expected_start.size() + 64), "&scope=" + kScopeForm);
  // The port is closed once the sign-in is over.
  EXPECT_THROW(testkit::loopback_exchange(static_cast<std::uint16_t>(std::stoi(redirect.substr(17))), {}),
               std::runtime_error);
}

TEST_F(MicrosoftSignIn, TheIdTokenNamesTheAddressBeforeTheHint) {
  struct Case {
    std::string id_token;
    std::string email;
  } cases[] = {
      {id_token(R"({"email":"nope","preferred_username":"Bob@Y.com"})"), "bob@y.com"},
      {id_token(R"({"upn":"carl@z.com"})"), "carl@z.com"},
      {"x." + net::base64url_encode(R"({"email":"dan@w.com"})") + "=.y", "hint@h.com"},
      {"no-dot", "hint@h.com"},
  };
  for (const Case& c : cases) {
    // The address is built into the refresh token, so the entry shows which sign-in wrote it.
    reply(nlohmann::json{{"access_token", "A"}, {"refresh_token", "R-" + c.email}, {"id_token", c.id_token}}
              .dump());
    const testkit::Outcome out = sign_in("Hint@H.com", "Named");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(entry("refresh:" + c.email), "R-" + c.email) << c.id_token;
  }
  // Four sign-ins leave the rows bob, carl and hint, since signing in again under a known address
  // reuses its row.
  EXPECT_EQ(accounts().size(), 3u);  // the last two share the hint's row
  EXPECT_NE(accounts()[0].find("|Named|bob@y.com|"), std::string::npos) << accounts()[0];
}

// Signing in under the address of a password account changes that row and keeps its id. Whatever
// was remembered for the id under the old server, folder names and open connections, has to go
// with the password.
TEST_F(MicrosoftSignIn, APasswordAccountIsConvertedInPlaceAndCaseMakesAnother) {
  desk_.exec(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref, "
      "auth_kind) "
      "VALUES (7, 'Shop', 'ann@x.com', 'imap.x.com', 143, 'smtp.x.com', 25, 'key-7', 'password'), "
      "(8, 'Caps', 'Cy@Z.com', 'imap.z.com', 993, 'smtp.z.com', 587, 'Cy@Z.com', 'password')");
  // The old Sent folder is remembered; the converted account must look it up anew.
  int listed = 0;
  const mail::FolderLister lister = [&] {
    ++listed;
    return std::vector<mail::imap::Folder>{{"Sent Items", mail::imap::FolderKind::Sent, {}, "/"}};
  };
  // The first call lists the folders and the second is answered from memory, so the count is 1.
  // This proves that there is something to forget.
  mail::find_trash_folder(lister, 7, "SENT");
  mail::find_trash_folder(lister, 7, "SENT");
  ASSERT_EQ(listed, 1);
  // So is its signed-in connection, made with the password; it must not outlive the conversion.
  testkit::Dovecot dovecot;
  // Uses the id of the row to be converted, since the connection kept for that id is the one that
  // has to be dropped.
  mail::MailAccount before;
  before.id = 7;
  before.email = testkit::Dovecot::user();
  before.imap_host = "127.0.0.1";
  before.imap_port = dovecot.port();
  before.secret_ref = "key-7";
  store_->put(kMailSecretService, "key-7", testkit::Dovecot::password());
  mail::login_within_limit(before, true);
  // Without this the zero expected after the conversion would prove nothing.
  ASSERT_EQ(mail::cached_connection_count(), 1u);

  const testkit::Outcome out = sign_in("ann@x.com", "ignored on conversion");
  ASSERT_TRUE(out.ok) << out.text;
  // The answer is the id of the existing row and not a new one.
  EXPECT_EQ(out.text, "7");
  mail::find_trash_folder(lister, 7, "SENT");
  // One more listing shows that the conversion dropped the remembered Sent folder.
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(mail::cached_connection_count(), 0u);

  // "Cy@Z.com" is not "cy@z.com": a second row is made beside it.
  const testkit::Outcome other = sign_in("cy@z.com");
  ASSERT_TRUE(other.ok) << other.text;
  EXPECT_EQ(other.text, "9");
  // Row 7 keeps its name and its secret reference "key-7" and changes only its sign-in kind and
  // servers; the name given with the sign-in is ignored. Row 8 is untouched, because addresses are
  // compared with their letter case.
  EXPECT_EQ(
      accounts(),
      (std::vector<std::string>{
          "7|Shop|ann@x.com|oauth_outlook|outlook.office365.com|993|smtp.office365.com|587|key-7",
          "8|Caps|Cy@Z.com|password|imap.z.com|993|smtp.z.com|587|Cy@Z.com",
          "9|cy@z.com|cy@z.com|oauth_outlook|outlook.office365.com|993|smtp.office365.com|587|cy@z.com"}));
}

// Whichever step fails, neither an account row nor a stored token may be left behind.
TEST_F(MicrosoftSignIn, FailuresStoreNothing) {
  const std::string no_refresh =
      "auth error: Microsoft didn't return a refresh token. Sign out of the account at account.microsoft.com "
      "and "
      "connect again.";
  // The order matters. The fourth case sets a complete reply and fails only for want of an
  // address; the last two rely on that reply still being in force, so that the forged state and
  // the broken store are the only things wrong.
  struct Case {
    std::function<void()> arrange;
    nlohmann::json hint;
    std::string text;
  } cases[] = {
      {[&] { reply(R"({"access_token":"A"})"); }, "ann@x.com", no_refresh},
      {[&] { reply(R"({"access_token":"A","refresh_token":5})"); }, "ann@x.com", no_refresh},
      {[&] { reply(R"([1])"); }, "ann@x.com", no_refresh},
      {[&] { reply(R"({"access_token":"A","refresh_token":"R"})"); }, "  ",
       "auth error: Microsoft didn't say which address you signed in with. Type your email address, then "
       "sign in "
       "again."},
      {[&] { browser_->state_override = "forged"; }, "ann@x.com",
       "auth error: sign-in state mismatch — please try again"},
      {[&] { store_->set_unavailable(true); }, "ann@x.com",
       std::string("keychain error: ") + MemoryCredentialStore::kUnavailableText},
  };
  for (Case& c : cases) {
    c.arrange();
    const testkit::Outcome out = sign_in(c.hint);
    EXPECT_FALSE(out.ok);
    // The desk returns an error as a JSON string, so the expected text is dumped to JSON too, with
    // its quotes and escapes.
    EXPECT_EQ(out.text, nlohmann::json(c.text).dump());
    EXPECT_TRUE(accounts().empty()) << c.text;
    // Put back before the next case, which would otherwise fail for the wrong reason.
    store_->set_unavailable(false);
    EXPECT_TRUE(store_->entries().empty()) << c.text;
    browser_->state_override.clear();
  }
}

// The opener records the URL before it throws, so the port can still be read from it. The failed
// open must end the sign-in at once, close the listener and send nothing to the token endpoint.
TEST_F(MicrosoftSignIn, ABrowserThatCannotOpenClosesThePort) {
  browser_->fail = true;
  const testkit::Outcome out = sign_in("ann@x.com");
  EXPECT_EQ(out.text,
            nlohmann::json("auth error: couldn't open the browser: no browser is installed").dump());
  const std::string redirect = net::query_param(browser_->urls.at(0), "redirect_uri").value();
  EXPECT_THROW(testkit::loopback_exchange(static_cast<std::uint16_t>(std::stoi(redirect.substr(17))), {}),
               std::runtime_error);
  EXPECT_EQ(microsoft_.server.request_count(), 0u);
}

// Two sign-ins overlap in full, so a port or state shared between them would let one take the
// other's redirect.
TEST_F(MicrosoftSignIn, TwoSignInsAtOnceKeepTheirOwnPortsAndStates) {
  // Each browser answers only after both sign-ins have opened theirs.
  browser_->hold_until_opened = 2;
  // Each call blocks until its sign-in is over, and neither browser answers before both are open,
  // so the two must run on separate threads. Both join the one browser object; it hands its list
  // of threads over under a lock, so no thread is joined twice.
  auto first = std::async(std::launch::async, [&] { return sign_in("one@x.com"); });
  auto second = std::async(std::launch::async, [&] { return sign_in("two@x.com"); });
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  ASSERT_EQ(browser_->urls.size(), 2u);
  // Each redirect address contains the port of its own listener, so different addresses mean
  // different ports.
  EXPECT_NE(net::query_param(browser_->urls[0], "redirect_uri"),
            net::query_param(browser_->urls[1], "redirect_uri"));
  EXPECT_NE(net::query_param(browser_->urls[0], "state"), net::query_param(browser_->urls[1], "state"));
  EXPECT_EQ(accounts().size(), 2u);
  EXPECT_EQ(entry("refresh:one@x.com"), "R1");
  EXPECT_EQ(entry("refresh:two@x.com"), "R1");
}

TEST_F(MicrosoftSignIn, ConnectedAndDeleteFollowTheEntry) {
  ASSERT_TRUE(sign_in("Ann@X.com").ok);
  EXPECT_EQ(desk_.call("microsoft_connected", {{"email", "  ANN@x.com "}}).text, "true");
  store_->set_unavailable(true);
  // A store that cannot be read makes the account look not connected; the command does not report
  // an error.
  EXPECT_EQ(desk_.call("microsoft_connected", {{"email", "ann@x.com"}}).text, "false");
  store_->set_unavailable(false);

  // Another Microsoft row under the same address in other letters keeps the entry alive.
  desk_.exec(
      "INSERT INTO accounts (id, name, email, auth_kind, secret_ref) VALUES (5, 'Caps', 'Ann@X.com', "
      "'oauth_outlook', 'Ann@X.com')");
  delete_account(*desk_.store, 1);
  EXPECT_EQ(entry("refresh:ann@x.com"), "R1");
  // With the last row that uses the key gone, the token goes too.
  delete_account(*desk_.store, 5);
  EXPECT_EQ(entry("refresh:ann@x.com"), "(none)");
}

// Takes the new account through a real sync and a send. Both servers are given an access token
// fetched with the stored refresh token, and every refresh replaces that token.
TEST_F(MicrosoftSignIn, TheSignedInAccountSyncsAndSendsWithFreshTokens) {
  testkit::Dovecot dovecot;
  testkit::FakeSmtpOptions smtp_options;
  // XOAUTH2 is the only sign-in method offered, so the send cannot go through with a password.
  smtp_options.extensions = {"AUTH XOAUTH2", "8BITMIME"};
  testkit::FakeSmtpServer smtp(smtp_options);
  // Atomic because the token handler runs on the fake server's side while the test reads the
  // count.
  std::atomic<int> refreshes{0};
  microsoft_.server.on_handler("POST", testkit::kTokenPath, [&](const testkit::RecordedRequest& req) {
    // Tells the sign-in from a refresh. The sign-in's access token is not the one the mail server
    // accepts, so a sync that works must have made a refresh first.
    if (req.body.find("grant_type=authorization_code") != std::string::npos)
      return HttpReply::json(200, R"({"access_token":"unused","refresh_token":"R0"})");
    // The refreshes hand out R1, R2 and so on, so the stored token tells which refresh was the
    // last to be saved.
    const int n = ++refreshes;
    return HttpReply::json(200, nlohmann::json{{"access_token", testkit::Dovecot::good_token()},
                                               {"refresh_token", "R" + std::to_string(n)}}
                                    .dump());
  });
  const testkit::Outcome made = sign_in(testkit::Dovecot::user());
  ASSERT_TRUE(made.ok) << made.text;
  // Points the account at the two local servers in place of Microsoft's, which the sign-in filled
  // in. The password stays null because the account signs in with tokens.
  const nlohmann::json input = {
      {"name", "Alice"},          {"imap_host", "127.0.0.1"}, {"imap_port", dovecot.port()},
      {"smtp_host", "127.0.0.1"}, {"smtp_port", smtp.port()}, {"password", nullptr},
      {"caldav_url", ""},         {"caldav_user", ""},        {"caldav_pass", nullptr}};
  ASSERT_TRUE(desk_.call("update_account", {{"accountId", 1}, {"input", input}}).ok);

  const testkit::Outcome synced = desk_.call("sync_account", {{"accountId", 1}, {"folder", "INBOX"}});
  ASSERT_TRUE(synced.ok) << synced.text;
  EXPECT_GE(dovecot.token_checks(), 1);
  const int after_sync = refreshes.load();
  EXPECT_GE(after_sync, 1);
  // After two refreshes, for example, the entry must read "R2"; an older number would mean that a
  // replaced token was not stored.
  EXPECT_EQ(entry("refresh:" + testkit::Dovecot::user()), "R" + std::to_string(after_sync));

  const nlohmann::json mail = {{"account_id", 1},
                               {"to", "bob@farm.test"},
                               {"subject", "Order"},
                               {"body", "Two crates."},
                               {"attachments", nlohmann::json::array()}};
  const testkit::Outcome sent = desk_.call("send_message", {{"input", mail}});
  ASSERT_TRUE(sent.ok) << sent.text;
  // The send makes a refresh of its own and does not reuse the access token from the sync.
  EXPECT_GT(refreshes.load(), after_sync);
  bool carried = false;
  for (const std::string& line : smtp.commands()) {
    // The XOAUTH2 answer is the user and the bearer token, separated and ended by 0x01 bytes, in
    // base64. The literal is split after "\x01" because the "a" of "auth" is a hex digit and would
    // otherwise be read as part of the escape.
    carried =
        carried || line == "AUTH XOAUTH2 " + core::base64_encode("user=" + testkit::Dovecot::user() +
                                                                "\x01"
                                                                "auth=Bearer " +
                                                                testkit::Dovecot::good_token() + "\x01\x01");
  }
  EXPECT_TRUE(carried);
  // Connections kept for the account are dropped while the local mail server still runs; it goes
  // away at the end of this test.
  mail::drop_account_connections(1);
}

}  // namespace
}  // namespace taveno::accounts
