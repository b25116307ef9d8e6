// The sign-in commands through the desk's own table and dispatcher: what a sign-in of each kind
// asks and stores, where it stops, the sign-out and the status, and the refusal of a project
// address that would carry the password in the clear.
#include "app/command_table.hpp"
#include "cloud/cloud_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using testkit::debug_log_text;

// Signs in, signs out and asks for the status through the dispatcher, then looks at three places:
// the requests the fakes recorded, the entries in the in-memory credential store, and the debug
// log. A sign-in first checks the address and the key, then posts the password, looks up the
// organisation when the kind is "engine", writes the record, and for "agents" finally collects the
// relay credential. Several tests break one of these steps from inside a fake server's handler,
// which is how a failure lands between two steps of a single command.
constexpr const char* kPassword = "/auth/v1/token?grant_type=password";
constexpr const char* kToken = "/api/relay/token";
const std::string kKeychainDown =
    std::string("keychain error: ") + testkit::MemoryCredentialStore::kUnavailableText;

class SignInCommands : public CloudTest {
 protected:
  // The email follows the project but the password follows the kind: "Pw-" plus the kind word. An
  // account added to the fake must use the same pattern, for example "Pw-agents", or the sign-in
  // is refused.
  nlohmann::json connect_args(Project project, const std::string& kind, const std::string& url_tail = "") {
    const std::string email = project == Project::Agents ? "ann@agents.test" : "eve@engine.test";
    return {{"kind", kind},
            {"url", cloud.url(project) + url_tail},
            {"anonKey", cloud.anon_key(project)},
            {"email", email},
            {"password", "Pw-" + kind}};
  }
  testkit::Outcome connect(Project project, const std::string& kind, const std::string& url_tail = "") {
    return call("taveno_connect", connect_args(project, kind, url_tail));
  }
};

TEST_F(SignInCommands, AgentsSignInStoresTheRecordAndCollectsTheRelayCredential) {
  cloud.add_account(Project::Agents, "ann@agents.test", "Pw-agents", "user-a");
  // The trailing slash must not disturb the request paths, yet the record below keeps the address
  // exactly as it was typed.
  const testkit::Outcome out = connect(Project::Agents, "agents", "/");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"("")");
  // The record holds the refresh token; the short-lived access token is not part of it.
  EXPECT_EQ(stored(), (db::Conn{"agents", cloud.url(Project::Agents) + "/", cloud.anon_key(Project::Agents),
                                cloud.last_refresh_token(Project::Agents), "user-a", "", "ann@agents.test",
                                "Pw-agents"}));
  // The organisation lookup belongs to the engine kind, so an agents sign-in must not make it.
  EXPECT_EQ(cloud.agents.requests_to("GET", "/rest/v1/profiles?id=eq.user-a&select=org_id").size(), 0u);
  const auto asked = cloud.vendor.requests_to("GET", kToken);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + cloud.last_access_token(Project::Agents));
  EXPECT_EQ(relay_entry(), cloud.last_relay_credential());
}

TEST_F(SignInCommands, EngineSignInAnswersTheOrganisation) {
  cloud.add_account(Project::Engine, "eve@engine.test", "Pw-engine", "user-e", "org-42");
  const testkit::Outcome out = connect(Project::Engine, "engine");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"("org-42")");
  // The entry is named "tavenoengine" although the kind is "engine"; looking it up by kind would
  // miss it.
  EXPECT_EQ(stored("tavenoengine")->org_id, "org-42");
  const auto profiles = cloud.engine.requests_to("GET", "/rest/v1/profiles?id=eq.user-e&select=org_id");
  ASSERT_EQ(profiles.size(), 1u);
  // The lookup needs both the project key and the user's token, and may add no other header of its
  // own.
  EXPECT_EQ(testkit::own_header_names(profiles[0]), (std::set<std::string>{"apikey", "authorization"}));
  EXPECT_EQ(cloud.vendor.request_count(), 0u);

  // Another kind word signs in like engine's entry, without the lookup.
  cloud.add_account(Project::Engine, "eve@engine.test", "Pw-Other", "user-e");
  const testkit::Outcome other = connect(Project::Engine, "Other");
  EXPECT_EQ(other.text, R"("")");
  EXPECT_EQ(stored("tavenoengine")->kind, "Other");
  // Two requests from the first sign-in (password, lookup) and one from the second (password
  // only).
  EXPECT_EQ(cloud.engine.requests().size(), 3u);
}

TEST_F(SignInCommands, AnEngineUserWithoutOrganisationIsNotStored) {
  cloud.add_account(Project::Engine, "eve@engine.test", "Pw-engine", "user-e", "org-42");
  const std::string no_org = quoted("That TavenoEngine user isn't attached to an organisation.");
  struct Case {
    std::optional<HttpReply> profiles;  // none: the built-in lookup
    // When false, the password reply names no user, so the lookup goes out with nothing after
    // "eq.".
    bool user_in_reply;
    std::string text;
  };
  const std::string lookup = "/rest/v1/profiles?id=eq.user-e&select=org_id";
  const std::vector<Case> cases = {
      {std::nullopt, false, no_org},
      {HttpReply::json(200, "[]"), true, no_org},
      {HttpReply::json(200, R"([{"org_id":null}])"), true, no_org},
      {HttpReply::json(200, R"([{}])"), true, no_org},
      {HttpReply::text(200, "<html>"), true, quoted("error decoding response body")},
      // The page's copy of the client's text has its address taken out.
      {HttpReply::dropped(), true,
       quoted(core::scrub_error_urls("error sending request for url (" + cloud.url(Project::Engine) +
                                     "/rest/v1/profiles): server returned nothing (no headers, no data)"))},
  };
  // The cases share one fake, and whatever a case scripts stays in force for the next, so the row
  // without a user has to come first.
  for (const Case& c : cases) {
    cloud.engine.clear_requests();
    if (c.profiles) cloud.engine.on("GET", lookup, *c.profiles);
    if (!c.user_in_reply) {
      cloud.engine.on("POST", kPassword, HttpReply::json(200, R"({"access_token":"a","refresh_token":"r"})"));
      cloud.engine.on("GET", "/rest/v1/profiles?id=eq.&select=org_id", HttpReply::json(200, "[]"));
    }
    const testkit::Outcome out = connect(Project::Engine, "engine");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.text);
    if (!c.user_in_reply) {
      // The missing user id does not stop the sign-in early: the lookup is still sent, and its
      // empty list leads to the refusal.
      ASSERT_EQ(cloud.engine.requests().size(), 2u);
      EXPECT_TRUE(cloud.engine.requests()[1].target.ends_with("id=eq.&select=org_id"));
      // Replaces the reply without a user, so that the remaining cases reach the lookup for
      // "user-e" and fail there.
      cloud.engine.on_handler("POST", kPassword, [](const testkit::RecordedRequest&) {
        return HttpReply::json(200, R"({"access_token":"a","refresh_token":"r","user":{"id":"user-e"}})");
      });
    }
  }
  // Checked once after all the cases: a record written by any of them would still be here.
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(SignInCommands, RelayTroubleLeavesTheAgentsSignInStanding) {
  cloud.add_account(Project::Agents, "ann@agents.test", "Pw-agents", "user-a");
  cloud.vendor.on("GET", kToken, HttpReply::text(503, "busy"));
  testkit::Outcome out = connect(Project::Agents, "agents");
  EXPECT_TRUE(out.ok) << out.text;
  // The message is checked in two pieces because the refusal text between them is longer than what
  // is pinned here.
  EXPECT_NE(
      debug_log_text().find(" taveno: signed in but could not collect the relay token (TavenoDesk couldn't "
                            "start your session (503 Service Unavailable)."),
      std::string::npos);
  EXPECT_NE(debug_log_text().find(") — AI features will be unavailable until the next sign-in.\n"),
            std::string::npos);

  // By the time the vendor site is asked, the record has been written. Taking the store down here
  // makes only the relay credential's write fail.
  cloud.vendor.on_handler("GET", kToken, [this](const testkit::RecordedRequest&) {
    store->set_unavailable(true);
    return HttpReply::json(200, R"({"token":"relay-value"})");
  });
  // Makes sure the store is up when the password is accepted, so that the record can be written.
  cloud.agents.on_handler("POST", kPassword, [this](const testkit::RecordedRequest&) {
    store->set_unavailable(false);
    return HttpReply::json(200, R"({"access_token":"a","refresh_token":"r","user":{"id":"user-a"}})");
  });
  out = connect(Project::Agents, "agents");
  EXPECT_TRUE(out.ok) << out.text;
  // The store must be back before relay_entry() and the status read it; otherwise they would
  // report the outage instead of what was saved.
  store->set_unavailable(false);
  EXPECT_NE(debug_log_text().find(" taveno: got a relay token but could NOT store it (" + kKeychainDown +
                                  ") — AI features will keep failing until this is fixed.\n"),
            std::string::npos);
  EXPECT_FALSE(relay_entry());
  EXPECT_EQ(call("taveno_status").text,
            R"({"engine":false,"engine_email":"","agents":true,"agents_email":"ann@agents.test"})");
}

// The store goes down after the password is accepted and before the new record is written. The
// command must then fail with the store's own text, leave the old record untouched, and not go on
// to the relay credential.
TEST_F(SignInCommands, AFailedRecordWriteKeepsTheEarlierRecord) {
  const db::Conn earlier = signed_in();
  cloud.agents.on_handler("POST", kPassword, [this](const testkit::RecordedRequest&) {
    store->set_unavailable(true);
    return HttpReply::json(200, R"({"access_token":"a","refresh_token":"r","user":{"id":"user-a"}})");
  });
  const testkit::Outcome out = connect(Project::Agents, "agents");
  EXPECT_EQ(out.text, quoted(kKeychainDown));
  // Reading the record back needs a working store.
  store->set_unavailable(false);
  EXPECT_EQ(stored(), earlier);
  EXPECT_EQ(cloud.vendor.request_count(), 0u);
}

TEST_F(SignInCommands, APlainHttpProjectAddressIsRefusedBeforeAnyRequest) {
  testkit::FakeHttpsServer plain(testkit::FakeHttpsServer::Mode::Http);
  // A leading space must not hide the http scheme, and the rule is "https only", so ftp is refused
  // as well.
  for (const std::string& url : {plain.url(), " " + plain.url(), std::string("ftp://x.test")}) {
    const testkit::Outcome out = call("taveno_connect", {{"kind", "agents"},
                                                         {"url", url},
                                                         {"anonKey", "k"},
                                                         {"email", "a@b.test"},
                                                         {"password", "Clear-Text-Pw"}});
    EXPECT_EQ(out.text, quoted("The project address must use a secure (https) connection."));
  }
  // The plain server would have counted a request, so zero means the password never left in the
  // clear.
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(SignInCommands, AProjectKeyHoldingALineBreakIsRefusedBeforeAnyRequest) {
  // The key travels in the apikey header, where a line break would start a new header line. The
  // last two keys show that a break at the end is refused too, not quietly trimmed.
  for (const char* key : {"key\r\nX-Injected: yes", "key\n", "key\r"}) {
    nlohmann::json args = connect_args(Project::Agents, "agents");
    // Everything else in the arguments is valid, so the key alone causes the refusal.
    args["anonKey"] = key;
    EXPECT_EQ(call("taveno_connect", args).text,
              quoted("The project key holds a line break — paste it again on one line."));
  }
  EXPECT_EQ(cloud.agents.request_count(), 0u);
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(SignInCommands, SignOutAndStatus) {
  EXPECT_EQ(call("taveno_status").text,
            R"({"engine":false,"engine_email":"","agents":false,"agents_email":""})");
  signed_in();
  store->put(kAiService, "relay", "kept");
  // An entry that holds only its kind does not count as a sign-in: the status below still says
  // false for engine.
  store->put(kCloudSignInService, "tavenoengine", R"({"kind":"engine"})");
  EXPECT_EQ(call("taveno_status").text,
            R"({"engine":false,"engine_email":"","agents":true,"agents_email":"ann@agents.test"})");

  // With the store down the status answers "not signed in" and no error, whereas the sign-out must
  // report the failure, since the record is still there.
  store->set_unavailable(true);
  EXPECT_EQ(call("taveno_status").text,
            R"({"engine":false,"engine_email":"","agents":false,"agents_email":""})");
  const testkit::Outcome refused = call("taveno_disconnect", {{"kind", "agents"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, quoted(kKeychainDown));
  store->set_unavailable(false);
  EXPECT_TRUE(stored());

  // The second round finds no record to remove and must answer the same, so signing out twice is
  // harmless.
  for (int i = 0; i < 2; ++i) {
    const testkit::Outcome out = call("taveno_disconnect", {{"kind", "agents"}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, "null");
  }
  EXPECT_FALSE(stored());
  // Signing out removes the sign-in record only; the relay credential is kept under another
  // service name and stays.
  EXPECT_EQ(relay_entry(), "kept");
}

TEST_F(SignInCommands, TheFiveCommandsAnswerThroughTheDesksTable) {
  for (const char* name :
       {"taveno_connect", "taveno_disconnect", "taveno_status", "probe_mailbox_server", "send_suggestion"}) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
  }
  open_store();
  cloud.add_account(Project::Agents, "ann@agents.test", "Pw-agents", "user-a");
  // The calls run in order on one store. The sign-out names "engine", which was never signed in.
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"taveno_connect", connect_args(Project::Agents, "agents")},
      {"taveno_status", nlohmann::json::object()},
      {"taveno_disconnect", {{"kind", "engine"}}},
      {"probe_mailbox_server", {{"address", "nobody@x.test"}}},
      {"send_suggestion", {{"text", "More cheese"}, {"email", ""}}},
  };
  for (const auto& [name, args] : calls) {
    const testkit::Outcome out = call(name, args);
    // Success is not required, since a command may properly answer with an error here; it has to
    // be handled, be more than the placeholder, and reply in valid JSON.
    EXPECT_TRUE(out.handled) << name;
    EXPECT_EQ(out.text.find("isn't available yet"), std::string::npos) << name << ": " << out.text;
    EXPECT_TRUE(nlohmann::json::accept(out.text)) << name;
  }
}

}  // namespace
}  // namespace taveno::cloud::test
