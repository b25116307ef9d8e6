// Stored sign-ins, the token endpoint and the request plumbing against the fake cloud: the stored
// form and its reading rules, the sign-in and refresh texts with their log lines, the one refresh
// at a time that keeps rotated tokens and sign-outs, and a round trip through gnome-keyring.
#include <future>
#include <thread>
#include <vector>

#include "cloud/access_tokens.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/plumbing.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/debug_log.hpp"
#include "platform/secret_service_store.hpp"
#include "support/error_text.hpp"
#include "support/keyring.hpp"

namespace taveno::cloud::test {
namespace {

using testkit::debug_log_text;
using testkit::error_text;

// A reply set for one target leaves the other alone although both share a path, because the query
// is part of the match. Tests can therefore refuse a refresh while the fake still accepts the
// password.
constexpr const char* kRefresh = "/auth/v1/token?grant_type=refresh_token";
constexpr const char* kPassword = "/auth/v1/token?grant_type=password";

using SignInTest = CloudTest;

TEST_F(SignInTest, RecordIsStoredCompactInKeyOrderUnderItsKind) {
  const db::Conn conn{"agents", "https://x.test/", "anon", "rt", "u1", "", "a@b.test", std::nullopt};
  store_taveno_conn(conn);
  // The whole text is compared, so the key order, the lack of spaces, an empty org_id kept as ""
  // and a missing password written as null are all part of the stored form.
  EXPECT_EQ(
      entry(kCloudSignInService, "tavenoagents"),
      R"({"kind":"agents","url":"https://x.test/","anon_key":"anon","refresh_token":"rt","user_id":"u1",)"
      R"("org_id":"","email":"a@b.test","password":null})");
  // The kind is the same, so the second store replaces the first one's entry: the count stays at
  // 1, and the load gives back the new token and password.
  db::Conn newer = conn;
  newer.refresh_token = "rt2";
  newer.password = "pw";
  store_taveno_conn(newer);
  EXPECT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(load_taveno_conn("agents"), newer);

  // Any kind but "agents" exactly goes to the engine entry and is named TavenoEngine.
  EXPECT_EQ(taveno_conn_entry("Agents").user, "tavenoengine");
  EXPECT_EQ(taveno_kind_label("Agents"), "TavenoEngine");
  EXPECT_EQ(taveno_kind_label("agents"), "TavenoDesk");
  // The outer spaces go first and then both trailing slashes, while the two slashes after the
  // scheme stay. An address that is already clean comes back unchanged.
  EXPECT_EQ(trim_base_url(" https://x.test// "), "https://x.test");
  EXPECT_EQ(trim_base_url("https://x.test"), "https://x.test");
}

TEST_F(SignInTest, ReadingTakesOnlyWholeRecords) {
  // The object is left open here, so each case that starts with it differs only in the fields it
  // appends and must close the brace itself.
  const std::string head = R"({"kind":"agents","url":"u","anon_key":"k","refresh_token":"r","user_id":"i",)";
  struct Case {
    std::optional<std::string> text;
    bool reads;
    std::optional<std::string> password;
  };
  // A missing password and a null one both read as no password, and an unknown key is passed over.
  // A missing org_id, a number for the email or anything but an object makes the whole record
  // unreadable, even an array with the right values in the right order.
  const std::vector<Case> cases = {
      {head + R"("org_id":"","email":"e","password":"p","extra":[1]})", true, "p"},
      {head + R"("org_id":"","email":"e"})", true, std::nullopt},
      {head + R"("org_id":"","email":"e","password":null})", true, std::nullopt},
      {head + R"("email":"e"})", false, std::nullopt},
      {head + R"("org_id":"","email":5})", false, std::nullopt},
      {"[]", false, std::nullopt},
      {R"(["agents","u","k","r","i","","e",null])", false, std::nullopt},
      {"not json", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.text) {
      store->put(kCloudSignInService, "tavenoagents", *c.text);
    } else {
      // The previous case's text is still in the store, so a case without text has to take the
      // entry away to be tested at all.
      store->remove(kCloudSignInService, "tavenoagents");
    }
    const std::optional<db::Conn> read = load_taveno_conn("agents");
    EXPECT_EQ(read.has_value(), c.reads) << c.text.value_or("(no entry)");
    if (read) {
      EXPECT_EQ(read->password, c.password);
    }
  }
  // A record known to read goes in first, so the empty result below can only come from the store
  // being unavailable. The log check covers the table above too: none of these failures leaves a
  // line.
  store->put(kCloudSignInService, "tavenoagents", head + R"("org_id":"","email":"e"})");
  store->set_unavailable(true);
  EXPECT_FALSE(load_taveno_conn("agents"));
  EXPECT_EQ(debug_log_text(), "");
}

TEST_F(SignInTest, PasswordSignInTextsByStatus) {
  cloud.add_account(Project::Agents, "a@b.test", "Sesame-Pw-1", "user-7");
  const std::string url = cloud.url(Project::Agents);
  const std::string key = cloud.anon_key(Project::Agents);

  const SignInTokens tokens = taveno_password_sign_in("agents", url, key, "a@b.test", "Sesame-Pw-1");
  EXPECT_EQ(tokens.user_id, "user-7");
  EXPECT_EQ(tokens.refresh_token, cloud.last_refresh_token(Project::Agents));
  // Counted before the table below sends more sign-ins to the same target. The size is an ASSERT
  // because sent[0] is read right after it.
  const auto sent = cloud.agents.requests_to("POST", kPassword);
  ASSERT_EQ(sent.size(), 1u);
  // The set of names is compared whole, so an added Authorization header would fail here just as a
  // missing apikey would.
  EXPECT_EQ(testkit::own_header_names(sent[0]), (std::set<std::string>{"apikey", "content-type"}));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"email":"a@b.test","password":"Sesame-Pw-1"})");

  const std::string wrong =
      "That email and password didn't work. Use the ones you chose when you created your TavenoDesk account "
      "— if "
      "you never set a password, open the email we sent you and follow the link to set one.";
  struct Case {
    HttpReply reply;
    std::string text;
  };
  // The four refusals share the text about the email and password, while a 500 or a dropped
  // connection must not blame the sign-in. A 200 without a refresh_token is a decoding error and
  // not half a sign-in.
  const std::vector<Case> cases = {
      {HttpReply::json(400, "{}"), wrong},
      {HttpReply::json(401, "{}"), wrong},
      {HttpReply::json(403, "{}"), wrong},
      {HttpReply::json(422, "{}"), wrong},
      {HttpReply::json(500, "{}"),
       "TavenoDesk isn't answering just now (500 Internal Server Error). Nothing is wrong with your sign-in "
       "— "
       "please try again in a moment."},
      {HttpReply::dropped(),
       "Couldn't reach TavenoDesk. Check your internet connection. If you use a firewall, antivirus or VPN, "
       "allow TavenoDesk through it, then try again."},
      {HttpReply::json(200, R"({"access_token":"a"})"), kDecodingErrorText},
      {HttpReply::text(200, "<html>"), kDecodingErrorText},
  };
  for (const Case& c : cases) {
    cloud.agents.on("POST", kPassword, c.reply);
    EXPECT_EQ(error_text([&] { taveno_password_sign_in("agents", url, key, "a@b.test", "x"); }), c.text);
  }
  // The user block is optional: left out or null, it gives an empty user_id and no failure. The
  // kind is "engine" here, yet the request reaches the agents server, because the address comes
  // from url and not from the kind.
  for (const char* user : {"", R"(,"user":null)"}) {
    cloud.agents.on(
        "POST", kPassword,
        HttpReply::json(200, std::string(R"({"access_token":"a","refresh_token":"r")") + user + "}"));
    EXPECT_EQ(taveno_password_sign_in("engine", url, key, "a@b.test", "x").user_id, "");
  }
}

TEST_F(SignInTest, RefreshRotatesTheStoredTokenAndKeepsTheUser) {
  db::Conn conn = signed_in();
  conn.url += "/";
  store_taveno_conn(conn);
  // The refresh answer now carries another user, so the user_id check below shows that a refresh
  // takes over the token and leaves the stored user alone.
  cloud.set_refresh_user(testkit::RefreshUser::Other);
  const std::string access = taveno_refresh_session(conn);
  EXPECT_FALSE(access.empty());
  const db::Conn after = *stored();
  EXPECT_EQ(after.refresh_token, cloud.last_refresh_token(Project::Agents));
  EXPECT_NE(after.refresh_token, conn.refresh_token);
  EXPECT_EQ(after.user_id, "user-1");
  // One slash before the path, whatever the stored address ends in; no Authorization.
  const auto sent = cloud.agents.requests_to("POST", kRefresh);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testkit::own_header_names(sent[0]), (std::set<std::string>{"apikey", "content-type"}));
  // The refresh leaves conn as it was, so conn still holds the token that was spent, and that is
  // the one the request must have carried.
  EXPECT_EQ(sent[0].body, nlohmann::json({{"refresh_token", conn.refresh_token}}).dump());
  EXPECT_EQ(debug_log_text(), "");
}

TEST_F(SignInTest, RejectedRefreshSignsInAgainWithTheStoredPassword) {
  db::Conn conn = signed_in(Project::Agents, "Right-Pw-5");
  // A password sign-in replaces the stored user_id with the one it is given, unlike a plain
  // refresh, which keeps it. That is why "old-id" has to become "user-1" below.
  conn.user_id = "old-id";
  store_taveno_conn(conn);
  // Only the refresh is refused. The password target still has the fake's own answer, so the
  // silent sign-in can succeed.
  cloud.agents.on("POST", kRefresh, HttpReply::json(401, "{}"));
  EXPECT_FALSE(taveno_refresh_session(conn).empty());
  EXPECT_EQ(stored()->refresh_token, cloud.last_refresh_token(Project::Agents));
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_NE(debug_log_text().find(
                " taveno(agents): refresh token rejected (401 Unauthorized) — re-authenticating silently.\n"),
            std::string::npos);
  EXPECT_EQ(debug_log_text().find("silent re-auth failed"), std::string::npos);

  // The password no longer works: both lines, the renewal text, the record as it was.
  cloud.agents.on("POST", kRefresh, HttpReply::json(422, "{}"));
  cloud.agents.on("POST", kPassword, HttpReply::json(400, "{}"));
  // Read afresh, because the silent sign-in above changed both the token and the user id; conn no
  // longer matches the stored record.
  const db::Conn before = *stored();
  EXPECT_EQ(error_text([&] { taveno_refresh_session(before); }),
            "Your TavenoDesk sign-in needs renewing — open Settings › Agents and sign in again.");
  EXPECT_EQ(stored(), before);
  const std::string log = debug_log_text();
  // The second refusal is a 422 where the first was a 401, so this search cannot match the line
  // left by the first half of the test.
  const auto rejected = log.find("taveno(agents): refresh token rejected (422 Unprocessable Entity)");
  const auto failed = log.find("taveno(agents): silent re-auth failed. That email and password didn't work.");
  EXPECT_NE(rejected, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  // The order matters to whoever reads the log: the refusal that started the password attempt
  // comes before the attempt's own failure.
  EXPECT_LT(rejected, failed);
}

TEST_F(SignInTest, RejectedRefreshWithoutPasswordAsksForRenewalQuietly) {
  struct Case {
    Project project;
    std::optional<std::string> password;
    std::string kind;
    std::string place;
  };
  // An empty password counts as none, so no sign-in is tried with it. The kind picks the settings
  // page that the text names: "agents" leads to Agents and "engine" to Connections.
  for (const Case& c : {Case{Project::Agents, std::nullopt, "agents", "Agents"},
                        Case{Project::Agents, "", "agents", "Agents"},
                        Case{Project::Engine, std::nullopt, "engine", "Connections"}}) {
    const db::Conn conn = signed_in(c.project, c.password, c.kind);
    cloud.server(c.project).on("POST", kRefresh, HttpReply::json(401, "{}"));
    EXPECT_EQ(error_text([&] { taveno_refresh_session(conn); }),
              "Your TavenoDesk sign-in needs renewing — open Settings › " + c.place + " and sign in again.");
  }
  // The "refresh token rejected" line belongs to the password attempt. With no password to try,
  // the error text is the only sign of the refusal.
  EXPECT_EQ(debug_log_text(), "");
}

TEST_F(SignInTest, RefreshThatCannotReachTheProject) {
  const db::Conn conn = signed_in();
  // A 500 says nothing about the token, so the text promises a retry where a 401 asks for a new
  // sign-in, and the stored record stays as it was.
  cloud.agents.on("POST", kRefresh, HttpReply::json(500, "{}"));
  EXPECT_EQ(
      error_text([&] { taveno_refresh_session(conn); }),
      "Couldn't reach TavenoDesk just now (500 Internal Server Error). Nothing is wrong with your sign-in — "
      "it will retry on its own.");
  EXPECT_EQ(stored(), conn);
  cloud.agents.on("POST", kRefresh, HttpReply::dropped());
  // The address in the text stops at /auth/v1/token: the grant_type query of the request is left
  // out.
  EXPECT_EQ(error_text([&] { taveno_refresh_session(conn); }),
            "Couldn't reach TavenoDesk: error sending request for url (" + cloud.url(Project::Agents) +
                "/auth/v1/token): server returned nothing (no headers, no data)");
}

TEST_F(SignInTest, AStoreThatFailsAtTheWriteStillAnswersTheToken) {
  const db::Conn conn = signed_in(Project::Agents, "Right-Pw-5");
  // The credential store goes away while the request is out.
  cloud.agents.on_handler("POST", kRefresh, [this](const testkit::RecordedRequest&) {
    // Switching the store off inside the handler places the failure between the reading of the
    // record and the writing of the new token. Done before the call, it would hit the reading as
    // well.
    store->set_unavailable(true);
    return HttpReply::json(200, R"({"access_token":"fresh-access","refresh_token":"rotated"})");
  });
  // The caller still gets a working access token although the rotated refresh token could not be
  // kept; the log line is the only trace of the loss.
  EXPECT_EQ(taveno_refresh_session(conn), "fresh-access");
  EXPECT_NE(
      debug_log_text().find(" taveno(agents): could not persist the rotated refresh token — the session will "
                            "expire on the next call. keychain error: " +
                            std::string(testkit::MemoryCredentialStore::kUnavailableText) + "\n"),
      std::string::npos)
      << debug_log_text();

  store->set_unavailable(false);
  // The refresh is refused this time, so the same failing write is met on the password path, which
  // has a log line of its own.
  cloud.agents.on("POST", kRefresh, HttpReply::json(401, "{}"));
  cloud.agents.on_handler("POST", kPassword, [this](const testkit::RecordedRequest&) {
    store->set_unavailable(true);
    return HttpReply::json(200, R"({"access_token":"again-access","refresh_token":"again"})");
  });
  EXPECT_EQ(taveno_refresh_session(conn), "again-access");
  EXPECT_NE(debug_log_text().find(" taveno(agents): re-auth ok but keychain write failed. keychain error: "),
            std::string::npos);
  store->set_unavailable(false);
  // Neither failed write touched the entry: it is still the record that signed_in made, with its
  // first refresh token.
  EXPECT_EQ(stored(), conn);
}

TEST_F(SignInTest, OneCopyRefreshedManyTimesAndAtOnceKeepsWorking) {
  // The fake refuses a refresh token used once; the record has no password to fall back on.
  const db::Conn copy = signed_in();
  // The first call spends the token in the copy. The later ones can succeed only by taking the
  // rotated token from the store, not the one they were handed.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(taveno_refresh_session(copy).empty());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        try {
          taveno_refresh_session(copy);
        } catch (const core::AppError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(debug_log_text().find("refresh token rejected"), std::string::npos);
  EXPECT_EQ(stored()->refresh_token, cloud.last_refresh_token(Project::Agents));
  // 4 calls in a row plus 2 threads with 20 each make 44. Every call sends a refresh of its own;
  // waiting callers do not share one answer.
  EXPECT_EQ(cloud.agents.requests_to("POST", kRefresh).size(), 44u);
}

// A token goes out as a header value: one holding a line break is no token, and nothing is sent
// with it.
TEST_F(SignInTest, ATokenHoldingALineBreakIsADecodingFailure) {
  const db::Conn conn = signed_in();
  for (const char* body : {R"({"access_token":"tok\r\nX-Injected: yes","refresh_token":"r1"})",
                           R"({"access_token":"tok","refresh_token":"r1\nX-Injected: yes"})",
                           R"({"access_token":"tok\u0000","refresh_token":"r1"})"}) {
    cloud.agents.on("POST", kRefresh, HttpReply::json(200, body));
    EXPECT_EQ(error_text([&] { taveno_refresh_session(conn); }), "error decoding response body") << body;
    EXPECT_EQ(call("taveno_agents").text, quoted("error decoding response body")) << body;
  }
  // In the first and last case the refresh token itself is fine, yet it is not stored either: an
  // answer with one bad token is refused as a whole.
  EXPECT_EQ(stored(), conn);
  for (const testkit::RecordedRequest& r : cloud.agents.requests()) EXPECT_EQ(r.target, kRefresh);
}

// A token server that trickles its answer holds neither its request past the limit nor the calls
// queued behind it: each ends with the network sentence within the limit counted from its own
// start, not one limit after the call before it.
TEST_F(SignInTest, CallsQueuedBehindATricklingTokenServerEachEndWithinTheirOwnLimit) {
  const db::Conn conn = signed_in();
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);  // 30 s: 3 s; the trickle would take 100 s
  const auto limit = std::chrono::duration<double>(30) * 0.1;
  // The 5,002 bytes come one every 20 ms. Data keeps arriving all the time, so only a limit on the
  // whole request can end it, not one on silence.
  HttpReply trickle = HttpReply::json(200, std::string(5000, ' ') + "{}");
  trickle.trickle = std::chrono::milliseconds(20);
  cloud.agents.on("POST", kRefresh, trickle);
  const std::string sentence = "Couldn't reach TavenoDesk: error sending request for url (" +
                               cloud.url(Project::Agents) + "/auth/v1/token): operation timed out";
  // This local call hides the fixture's function of the same name. Each use starts its own clock,
  // so time spent waiting in the queue counts against that call.
  auto call = [&] { return testkit::start_timed_failure([&] { taveno_refresh_session(conn); }); };
  auto first = call();
  // The first request has to be at the server before the others start, or there would be nothing
  // for them to queue behind.
  ASSERT_TRUE(cloud.agents.wait_for_requests(1));
  auto second = call();
  auto third = call();
  for (auto* waiter : {&first, &second, &third}) {
    const auto [text, took] = waiter->get();
    EXPECT_EQ(text, sentence);
    // The bound is 4.5 s. If each call began its 3 s only when its turn came, the second would
    // take about 6 s and the third about 9 s.
    EXPECT_LT(took, limit * 1.5) << "a call waited past its own limit";
  }
}

TEST_F(SignInTest, ARefreshAfterASignOutStoresNothing) {
  const db::Conn copy = signed_in();
  delete_taveno_conn("agents");
  // The copy outlives the record it was read from. Its token still buys an access token for the
  // caller, but the refresh must not bring the deleted entry back.
  EXPECT_FALSE(taveno_refresh_session(copy).empty());
  EXPECT_FALSE(stored());

  // A sign-in replaced while a refresh was out is not written over either.
  const db::Conn other = signed_in();
  cloud.agents.on_handler("POST", kRefresh, [&](const testkit::RecordedRequest&) {
    db::Conn newer = other;
    // By the time the answer arrives, the entry holds another token than the one the refresh set
    // out with, so the "r" it brings is dropped.
    newer.refresh_token = "from-a-new-sign-in";
    store_taveno_conn(newer);
    return HttpReply::json(200, R"({"access_token":"a","refresh_token":"r"})");
  });
  taveno_refresh_session(other);
  EXPECT_EQ(stored()->refresh_token, "from-a-new-sign-in");
}

TEST_F(SignInTest, PlumbingTextsAndIds) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // The limit counts characters, not bytes. The invalid byte becomes U+FFFD, three bytes but one
  // character, so "ab", the replacement and "z" fill the 4 and the é is cut.
  EXPECT_EQ(body_excerpt("ab\xffzé", 4), "ab\xEF\xBF\xBDz");
  EXPECT_EQ(body_excerpt("ééé", 2), "éé");
  // Only the characters are checked, not the shape: hex digits in either case and hyphens pass in
  // any arrangement, even a lone "-". The empty text is refused.
  for (const char* good : {"0123-abcd-EF", "-", "deadBEEF"}) EXPECT_TRUE(is_hex_id(good)) << good;
  for (const char* bad : {"", "ab/cd", "abg", "ab cd", "é", "12\n"}) EXPECT_FALSE(is_hex_id(bad)) << bad;
  EXPECT_EQ(error_text([] { check_agent_id("x"); }), "refusing a malformed agent id");
  // "(no error)" is what error_text gives when nothing is thrown, so this line checks that an id
  // with capitals passes.
  EXPECT_EQ(error_text([] { check_agent_id("ABC-123"); }), "(no error)");
}

TEST_F(SignInTest, ProjectWritesCarryTheirContentTypeAndPrefer) {
  const db::Conn conn{"agents",    cloud.url(Project::Agents) + "// ", "the-key", "r", "u", "", "e",
                      std::nullopt};
  cloud.agents.on("PATCH", "/rest/v1/leads?id=eq.7", HttpReply::json(204, ""));
  CloudCall call;
  // Each field of the call that is set here adds one header: bearer gives authorization, json_body
  // gives content-type and prefer gives prefer. The apikey comes from the connection.
  call.method = "PATCH";
  call.path = "/rest/v1/leads?id=eq.7";
  call.bearer = "access";
  call.json_body = R"({"pipeline_stage":"won"})";
  call.prefer = "return=minimal";
  EXPECT_EQ(project_request(conn, call).status, 204);
  const auto sent = cloud.agents.requests_to("PATCH", "/rest/v1/leads?id=eq.7");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testkit::own_header_names(sent[0]),
            (std::set<std::string>{"apikey", "authorization", "content-type", "prefer"}));
  EXPECT_EQ(sent[0].header("apikey"), "the-key");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access");
  EXPECT_EQ(sent[0].header("Prefer"), "return=minimal");
  EXPECT_EQ(sent[0].body, R"({"pipeline_stage":"won"})");
}

TEST(SignInKeyring, StoreLoadReplaceAndSignOutOnGnomeKeyring) {
  testkit::Keyring keyring;
  // The installed store is not tied to this function's scope, so the last line takes it out by
  // hand while keyring is still alive.
  accounts::install_credential_store(std::make_shared<platform::SecretServiceStore>());
  const db::Conn conn{"engine", "https://e.test", "anon", "rt-1", "u", "org", "e@x.test", "pw"};
  store_taveno_conn(conn);
  EXPECT_EQ(load_taveno_conn("engine"), conn);
  db::Conn newer = conn;
  newer.refresh_token = "rt-2";
  // A replacement writes the whole record, so the password of the first one must not linger once
  // the newer record has none.
  newer.password.reset();
  store_taveno_conn(newer);
  EXPECT_EQ(load_taveno_conn("engine"), newer);
  EXPECT_FALSE(load_taveno_conn("agents"));
  delete_taveno_conn("engine");
  EXPECT_FALSE(load_taveno_conn("engine"));
  // Signing out twice is allowed: deleting an entry that is already gone must not throw, as an
  // exception here would fail the test.
  delete_taveno_conn("engine");
  accounts::install_credential_store(nullptr);
}

}  // namespace
}  // namespace taveno::cloud::test
