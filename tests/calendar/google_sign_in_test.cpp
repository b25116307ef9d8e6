// Signing in to Google through the desk's command, with a browser stand-in that follows the
// authorization URL to the loopback Google and sends the redirect over a real socket; the
// connected check, the disconnect, and one round trip through the Secret Service.
#include <future>

#include "accounts/build_settings.hpp"
#include "accounts/microsoft_fakes.hpp"
#include "calendar/google_fixture.hpp"
#include "calendar/google_sign_in.hpp"
#include "net/pkce.hpp"
#include "net/query_param.hpp"
#include "support/keyring.hpp"

namespace taveno::calendar {
namespace {

using Endpoint = testkit::FakeGoogle::Endpoint;

// Both pages are compared byte for byte with what the browser received, so any change to the
// wording or style of the served pages has to be made here as well.
const std::string kConnectedPage =
    "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
    "style='color:#5B7A3F'>TavenoDesk is connected ✓</h2><p>You can close this tab and return to "
    "TavenoDesk.</p></body></html>";
const std::string kFailedPage =
    "<html><body style='font-family:system-ui,sans-serif;padding:48px;color:#16161A'><h2 "
    "style='color:#5B7A3F'>Sign-in didn't complete</h2><p>Return to TavenoDesk and try "
    "again.</p></body></html>";

// Content-Length must count bytes, and size() of a UTF-8 string does so. The header order and
// spelling are part of the expected answer.
std::string http_answer(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// Takes the digits after the last colon of the decoded redirect address, so a redirect to loopback
// port 43117 gives 43117. A URL without a redirect_uri falls back to ":0" and yields 0, where an
// empty string would make stoi throw.
std::uint16_t port_of(const std::string& url) {
  const std::string redirect = net::query_param(url, "redirect_uri").value_or(":0");
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
}

// Tries an exchange with nothing to send and takes the runtime_error it throws as the sign that
// nobody listens there any more. Tests use it to check that a sign-in has released its port.
bool port_closed(std::uint16_t port) {
  try {
    testkit::loopback_exchange(port, {});
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

class GoogleSignIn : public GoogleDesk {
 protected:
  GoogleSignIn() { EXPECT_TRUE(app_->registry.manage<platform::Opener>(browser_)); }
  ~GoogleSignIn() override { browser_->join(); }

  // The command can answer before the browser side has finished reading its page. Joining
  // afterwards makes pages() and urls() complete before a test looks at them.
  testkit::Outcome sign_in() {
    testkit::Outcome out = call("gcal_connect");
    browser_->join();
    return out;
  }
  // An error normally arrives as a JSON string and is unwrapped. Parsing runs with exceptions off,
  // so text that is not JSON is returned as it came and shows up in the failed comparison.
  std::string failed_sign_in() {
    const testkit::Outcome out = sign_in();
    EXPECT_FALSE(out.ok);
    const nlohmann::json text = nlohmann::json::parse(out.text, nullptr, false);
    return text.is_string() ? text.get<std::string>() : out.text;
  }

  // Member initialisers run before the constructor body, so the browser already exists when the
  // constructor registers it.
  std::shared_ptr<testkit::GoogleBrowser> browser_ = std::make_shared<testkit::GoogleBrowser>(google_);
};

TEST_F(GoogleSignIn, TheRedirectAtAnyPathConnects) {
  // Checks the helper itself: counted in characters the length would be 205, and a browser would
  // cut off the last two bytes of the page.
  ASSERT_NE(http_answer(kConnectedPage).find("Content-Length: 207\r\n"),
            std::string::npos);  // "✓" is 3 bytes
  for (const char* path : {"/", "/other"}) {
    // A client id and secret left in the store must not be used: the token request below carries
    // the build's own pair, and a successful sign-in deletes both entries.
    secrets_->put(kGoogleSecretService, "client_id", "custom-id");
    secrets_->put(kGoogleSecretService, "client_secret", "custom-secret");
    // A different token for each path shows that the second round stored its own and did not just
    // find the first one's.
    browser_->refresh_token = std::string("rt-") + path;
    browser_->request = [path](const std::string& state, const std::string& code) {
      return std::string("GET ") + path + "?state=" + state + "&code=" + code +
             "&scope=https://www.googleapis.com/auth/calendar HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    };
    google_.clear_requests();
    const testkit::Outcome out = sign_in();
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    EXPECT_EQ(browser_->pages().back(), http_answer(kConnectedPage));
    EXPECT_EQ(entry("refresh_token"), std::string("rt-") + path);
    EXPECT_EQ(entry("client_id"), "(none)");
    EXPECT_EQ(entry("client_secret"), "(none)");

    const std::string url = browser_->urls().back();
    const auto exchange = google_.requests(Endpoint::Token);
    ASSERT_EQ(exchange.size(), 1u);
    const std::string& form = exchange[0].body;
    // The form starts with the code, whose slash is sent as %2F. Its tail is not known in advance,
    // so the check covers the head and then skips to the next ampersand.
    const std::string head = "code=4%2Fcode-";
    ASSERT_EQ(form.rfind(head, 0), 0u) << form;
    const std::string rest = form.substr(form.find('&'));
    const std::string expected_prefix =
        std::string("&client_id=") + testkit::kGoogleClientId +
        "&client_secret=" + testkit::kGoogleClientSecret + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
        std::to_string(port_of(url)) + "&grant_type=authorization_code&code_verifier=";
    ASSERT_EQ(rest.rfind(expected_prefix, 0), 0u) << rest;
    // The verifier is the last field, so whatever follows the prefix is the verifier, and an extra
    // field would spoil the length of 64. Hashing it must give the challenge sent in the
    // authorization URL, which ties the two requests together.
    const std::string verifier = rest.substr(expected_prefix.size());
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(net::code_challenge(verifier), net::query_param(url, "code_challenge"));
    EXPECT_TRUE(port_closed(port_of(url)));
  }
}

TEST_F(GoogleSignIn, TheAuthorizationUrlHasItsNinePairsInOrder) {
  ASSERT_TRUE(sign_in().ok);
  const std::string url = browser_->urls().at(0);
  // Covers the first six pairs and the name of the seventh. The challenge and the state change
  // with each sign-in, so they are read back from the URL and compared separately.
  const std::string prefix = std::string("https://accounts.google.com/o/oauth2/v2/auth?client_id=") +
                             testkit::kGoogleClientId + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(port_of(url)) +
                             "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar"
                             "&access_type=offline&prompt=consent&code_challenge=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string challenge = net::query_param(url, "code_challenge").value();
  // A SHA-256 hash has 32 bytes, or 256 bits; at 6 bits a character, base64url without padding
  // needs 43 characters.
  EXPECT_EQ(challenge.size(), 43u);
  const std::string state = net::query_param(url, "state").value();
  // Comparing the whole remainder also proves that nothing follows the state.
  EXPECT_EQ(url.substr(prefix.size()), challenge + "&code_challenge_method=S256&state=" + state);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(net::query_param(url, "redirect_uri"), "http://127.0.0.1:" + std::to_string(port_of(url)));
}

TEST_F(GoogleSignIn, RedirectsThatDoNotConnect) {
  // This token stands for an earlier sign-in. Each failed attempt has to leave it alone, so a user
  // who gives up half-way stays connected.
  secrets_->put(kGoogleSecretService, "refresh_token", "earlier");
  struct Case {
    std::function<std::string(const std::string&, const std::string&)> request;
    std::string page;
    std::string text;
  } cases[] = {
      {[](const std::string& state, const std::string&) {
         return "GET /?error=access_denied&state=" + state + " HTTP/1.1\r\n\r\n";
       },
       kFailedPage, "calendar error: Google returned an error: access_denied"},
      {[](const std::string&, const std::string& code) {
         return "GET /?state=other&code=" + code + " HTTP/1.1\r\n\r\n";
       },
       kConnectedPage, "calendar error: sign-in state mismatch — please try again"},
      {[](const std::string& state, const std::string&) {
         return "GET /?state=" + state + " HTTP/1.1\r\n\r\n";
       },
       kFailedPage, "calendar error: no authorization code in the redirect"},
      {[](const std::string&, const std::string&) { return std::string("\r\n"); }, kFailedPage,
       "calendar error: sign-in state mismatch — please try again"},
  };
  for (const Case& c : cases) {
    browser_->request = c.request;
    EXPECT_EQ(failed_sign_in(), c.text);
    EXPECT_EQ(browser_->pages().back(), http_answer(c.page)) << c.text;
    EXPECT_EQ(entry("refresh_token"), "earlier");
  }
  // None of the four redirects gets as far as the token exchange.
  EXPECT_TRUE(google_.requests(Endpoint::Token).empty());
}

TEST_F(GoogleSignIn, ASilentBrowserAndNoBrowserTimeOut) {
  net::set_deadline_scale(0.01);  // 300 s pass in 3 s
  // The two timeouts differ. A browser that connects but sends nothing ends in a plain timeout
  // with an empty page, while a browser that never comes back gets the advice to start again.
  browser_->silent = true;
  EXPECT_EQ(failed_sign_in(), "calendar error: Connection timed out");
  EXPECT_EQ(browser_->pages().back(), "");
  browser_->silent = false;
  browser_->absent = true;
  EXPECT_EQ(failed_sign_in(),
            "calendar error: Google sign-in wasn't completed. Press Sign in with Google to start again.");
  // The listener must be gone after the wait as well, or each abandoned sign-in would keep a port
  // open.
  EXPECT_TRUE(port_closed(port_of(browser_->urls().back())));
  EXPECT_EQ(entry("refresh_token"), "(none)");
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(GoogleSignIn, FailuresAfterTheRedirect) {
  secrets_->put(kGoogleSecretService, "refresh_token", "earlier");
  // Without a value the token answer has no refresh token. The exchange itself succeeds, yet the
  // sign-in must fail and keep the earlier token.
  browser_->refresh_token.reset();
  EXPECT_EQ(failed_sign_in(),
            "calendar error: Google didn't return a refresh token. In your Google Account → Security → "
            "third-party access, remove TavenoDesk, then connect again.");
  EXPECT_EQ(entry("refresh_token"), "earlier");

  browser_->refresh_token = "rt-new";
  google_.fail(Endpoint::Token,
               testkit::HttpReply::json(
                   400, R"({"error":"invalid_grant","error_description":"Malformed auth code."})"));
  EXPECT_EQ(failed_sign_in(), R"(calendar error: 400 Bad Request: "Malformed auth code.")");
  // The next case needs an exchange that succeeds, because only then does the sign-in reach the
  // store.
  google_.clear_faults();

  // The store breaks while the user is in the browser.
  browser_->request = [this](const std::string& state, const std::string& code) {
    // Breaking the store inside the redirect means the sign-in began with a working one, so the
    // failure comes from saving the new token.
    secrets_->set_unavailable(true);
    return "GET /?state=" + state + "&code=" + code + " HTTP/1.1\r\n\r\n";
  };
  EXPECT_EQ(failed_sign_in(),
            std::string("keychain error: ") + testkit::MemoryCredentialStore::kUnavailableText);
  secrets_->set_unavailable(false);
  EXPECT_EQ(entry("refresh_token"), "earlier");

  browser_->request = nullptr;
  // The opener refuses after the listener is already up, so the port has to be released on this
  // path too.
  browser_->fail_with = "no browser is installed";
  EXPECT_EQ(failed_sign_in(), "calendar error: couldn't open the browser: no browser is installed");
  EXPECT_TRUE(port_closed(port_of(browser_->urls().back())));
}

TEST_F(GoogleSignIn, ABuildWithoutAGoogleClientRefusesBeforeAnything) {
  accounts::set_google_client_for_tests("", "");
  const std::string text = failed_sign_in();
  // The client setting is global to the process, so it is put back right after the attempt; later
  // tests would otherwise be refused as well.
  accounts::set_google_client_for_tests(testkit::kGoogleClientId, testkit::kGoogleClientSecret);
  EXPECT_EQ(text, "calendar error: Google sign-in isn't set up in this build of TavenoDesk.");
  EXPECT_TRUE(browser_->urls().empty());
  EXPECT_THROW(accounts::set_google_client_for_tests("123-abc.apps.googleusercontent.com", "GOCSPX-short"),
               std::invalid_argument);
}

TEST_F(GoogleSignIn, TwoSignInsAtOnceUseTwoPortsAndTwoStates) {
  google_.set_latency(std::chrono::milliseconds(100));
  // These threads use call and not sign_in, which would have both of them join the same browser.
  // One join follows after both commands have answered.
  auto first = std::async(std::launch::async, [&] { return call("gcal_connect"); });
  auto second = std::async(std::launch::async, [&] { return call("gcal_connect"); });
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  browser_->join();
  const auto urls = browser_->urls();
  ASSERT_EQ(urls.size(), 2u);
  // Each attempt has its own listener and its own state, so the redirect of one cannot complete
  // the other.
  EXPECT_NE(port_of(urls[0]), port_of(urls[1]));
  EXPECT_NE(net::query_param(urls[0], "state"), net::query_param(urls[1], "state"));
  EXPECT_EQ(google_.requests(Endpoint::Token).size(), 2u);
}

TEST_F(GoogleSignIn, ConnectedAndDisconnect) {
  EXPECT_EQ(answer("gcal_connected"), false);
  connect();
  EXPECT_EQ(answer("gcal_connected"), true);
  secrets_->set_unavailable(true);
  // A store that cannot be read counts as not connected; the question gets an answer instead of an
  // error.
  EXPECT_EQ(answer("gcal_connected"), false);
  secrets_->set_unavailable(false);

  exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Ann', 'ann@x.com')");
  // Only calendar 1 goes on disconnect: it has a Google address and no account. Calendar 2 also
  // has a Google address but is linked to account 1 and stays. Calendars 3 to 6 are the desk's own
  // and stay with or without an account.
  exec(
      "INSERT INTO calendars (id, account_id, url, display_name) VALUES (1, NULL, "
      "'team@group.calendar.google.com', "
      "'Team'), (2, 1, 'ann@x.com', 'Ann'), (3, NULL, 'tavenomail://imported', 'Imported'), "
      "(4, NULL, 'tavenomail://thunderbird/home', 'Thunderbird'), (5, 1, 'tavenomail://invites/1', "
      "'Invites'), "
      "(6, 1, 'tavenomail://caldav/1/home', 'Home')");
  exec(
      "INSERT INTO events (calendar_id, uid, summary, start_ts) VALUES (1, 'a', 'A', 1), (2, 'b', 'B', 1), "
      "(3, 'c', 'C', 1), (4, 'd', 'D', 1), (5, 'e', 'E', 1), (6, 'f', 'F', 1)");
  secrets_->put(kGoogleSecretService, "client_id", "custom");
  EXPECT_EQ(answer("gcal_disconnect"), nullptr);
  EXPECT_EQ(answer("gcal_connected"), false);
  // Disconnecting removes the custom client id along with the refresh token.
  EXPECT_TRUE(secrets_->entries().empty());
  EXPECT_EQ(rows("SELECT id FROM calendars ORDER BY id"),
            (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  EXPECT_EQ(rows("SELECT uid FROM events ORDER BY uid"), (std::vector<std::string>{"b", "c", "d", "e", "f"}));
}

TEST_F(GoogleSignIn, TheTokenRoundTripsThroughTheSecretService) {
  testkit::Keyring keyring;
  // Removes the in-memory store so that the sign-in goes through the keyring started above. The
  // first check expects false, which shows the keyring starts without a token.
  accounts::install_credential_store(nullptr);
  EXPECT_EQ(answer("gcal_connected"), false);
  ASSERT_TRUE(sign_in().ok);
  EXPECT_EQ(answer("gcal_connected"), true);
  EXPECT_EQ(answer("gcal_disconnect"), nullptr);
  EXPECT_EQ(answer("gcal_connected"), false);
}

}  // namespace
}  // namespace taveno::calendar
