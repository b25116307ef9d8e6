// The relay side services against the fake vendor site: stop reports with their one collection
// after a refusal and their log lines, the mail-server test of a mailbox found by its address or
// an alias, the suggestion, and that no secret of the fake reaches a log, a text or the store.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "cloud/relay_credential.hpp"
#include "cloud/relay_services.hpp"
#include "core/build_version.hpp"
#include "support/error_text.hpp"

namespace taveno::cloud::test {
namespace {

using namespace std::chrono_literals;
using testkit::debug_log_text;
using testkit::error_text;

constexpr const char* kSuppress = "/api/relay/suppress";
constexpr const char* kProbe = "/api/relay/mail-probe";
constexpr const char* kSuggestion = "/api/support/suggestion";
// The path a relay credential is collected from, so counting GETs here counts the collections.
constexpr const char* kToken = "/api/relay/token";

// The helpers build on one another's state: the credential is collected from a stored sign-in, and
// exec() works on the store that open_store() sets. A test calls only those it needs, so some run
// without a credential or without mailboxes.
class RelayServices : public CloudTest {
 protected:
  // A signed-in desk holding a relay credential the vendor site accepts.
  void with_live_credential() {
    // The sign-in must come first, because relay_credential() fails without one. The collection
    // leaves one GET on kToken in the record, which the counts in the tests below include.
    signed_in();
    relay_credential();
  }
  std::string report(const std::string& address = "a@b.test", const std::string& company = "") {
    // The size is taken before the report starts, so the result holds only the log text added
    // since then. The report runs in the background; waiting for its future lets its line be
    // written before the log is read again.
    const std::size_t before = debug_log_text().size();
    EXPECT_EQ(spawn_stop_reply_report(address, company).wait_for(30s), std::future_status::ready);
    return debug_log_text().substr(before);
  }
  void mailboxes() {
    // Comes before the inserts, since exec() writes through the desk pointer set here.
    open_store();
    exec(
        "INSERT INTO accounts (id, name, email, smtp_host, smtp_port) VALUES (1, 'Ann', 'ann@x.com', "
        "'smtp.x.com', 465)");
    // The NULL host and port show what a probe does for a mailbox with no mail server set.
    exec(
        "INSERT INTO accounts (id, name, email, smtp_host, smtp_port) VALUES (2, 'Bo', 'bo@y.test', NULL, "
        "NULL)");
    // The alias is in mixed case and shares its domain with the second mailbox but belongs to the
    // first, so a lookup that matched by domain would find the wrong one.
    exec("INSERT INTO aliases (account_id, email) VALUES (1, 'Sales@Y.test')");
  }
};

TEST_F(RelayServices, AStopReportAddsTheAddressForEveryAgent) {
  with_live_credential();
  EXPECT_TRUE(report().ends_with(" outreach: a@b.test said stop; added to suppressions for every agent\n"));
  const auto sent = cloud.vendor.requests_to("POST", kSuppress);
  ASSERT_EQ(sent.size(), 1u);
  // The company is sent as an empty string when none is known, not left out.
  EXPECT_EQ(sent[0].body, R"({"email":"a@b.test","company":"","reason":"replied stop"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + cloud.last_relay_credential());
  EXPECT_EQ(testkit::own_header_names(sent[0]), (std::set<std::string>{"authorization", "content-type"}));
}

TEST_F(RelayServices, ARefusedCredentialIsCollectedOnceAndTheReportSentOnceMore) {
  signed_in();
  // The sign-in is good but the stored credential is not one the fake issued. The first POST is
  // refused, one GET collects a new credential and the second POST succeeds: two POSTs and one
  // GET.
  store->put(kAiService, "relay", "stale-relay-credential");
  EXPECT_NE(report().find("outreach: a@b.test said stop; added to suppressions for every agent"),
            std::string::npos);
  EXPECT_EQ(cloud.vendor.requests_to("GET", kToken).size(), 1u);
  EXPECT_EQ(cloud.vendor.requests_to("POST", kSuppress).size(), 2u);

  // Starts the counts again. The fixed 401 now answers both POSTs, so the second refusal ends the
  // matter: there is no second collection, and the log line says the stop holds on this computer
  // only.
  cloud.vendor.clear_requests();
  cloud.vendor.on("POST", kSuppress, HttpReply::json(401, R"({"error":"bad_token","message":"no"})"));
  EXPECT_NE(
      report().find(" outreach: a@b.test said stop; could not tell the server (suppress unavailable (401 "
                    "Unauthorized)); stopped on this computer\n"),
      std::string::npos);
  EXPECT_EQ(cloud.vendor.requests_to("GET", kToken).size(), 1u);
  EXPECT_EQ(cloud.vendor.requests_to("POST", kSuppress).size(), 2u);
}

TEST_F(RelayServices, StopReportFailuresAreLoggedAndNotRepeated) {
  with_live_credential();
  // The HTML body has no error code to quote, so nothing follows the colon after the status. The
  // line break in the address is written to the log as a backslash and n, which keeps the report
  // on one line; the JSON body escapes it the same way.
  cloud.vendor.on("POST", kSuppress, HttpReply::text(500, "<html>"));
  EXPECT_NE(report("a@b.test\nforged", "Cheese Co")
                .find(" outreach: a@b.test\\nforged said stop; could not tell the server (llm error: "
                      "suppress unavailable "
                      "(500 Internal Server Error: )); stopped on this computer\n"),
            std::string::npos);
  EXPECT_EQ(cloud.vendor.requests_to("POST", kSuppress).back().body,
            R"({"email":"a@b.test\nforged","company":"Cheese Co","reason":"replied stop"})");
  // A 403 is not treated like a 401: its code is quoted in the log and no new credential is
  // collected.
  cloud.vendor.on("POST", kSuppress, HttpReply::json(403, R"({"error":"quota"})"));
  EXPECT_NE(report().find("(llm error: suppress unavailable (403 Forbidden: quota))"), std::string::npos);

  // With no credential stored the report fails at once and does not try to collect one. The single
  // GET counted below is the one made by with_live_credential().
  store->remove(kAiService, "relay");
  EXPECT_NE(report().find("(llm error: no credentials configured for relay)"), std::string::npos);
  EXPECT_EQ(cloud.vendor.requests_to("GET", kToken).size(), 1u);

  // Puts a credential back in the store, since without one the next report would stop before the
  // network and could not time out.
  relay_credential();
  net::set_deadline_scale(0.1);
  cloud.vendor.on("POST", kSuppress, HttpReply{200, {}, "{}", 10s, false});
  EXPECT_NE(report().find("(llm error: couldn't reach Taveno: error sending request for url (" +
                          net::vendor_site_base() + "/api/relay/suppress): operation timed out)"),
            std::string::npos);
}

TEST_F(RelayServices, TheMailboxIsFoundByItsAddressOrAnAlias) {
  mailboxes();
  with_live_credential();
  // The address matches despite the blanks and the capitals. The outer 465 is the port stored for
  // the mailbox, while the 587 inside the probe is the relay's answer; the two are kept apart.
  const db::MailboxProbe found = probe_mailbox_server(*desk, " Ann@X.COM ");
  EXPECT_EQ(found, (db::MailboxProbe{"ann@x.com", "smtp.x.com", 465,
                                     db::MailProbe{true, 587, 84, std::nullopt, "220 smtp.example.test ESMTP",
                                                   "2026-12-16T09:00:00Z"}}));
  EXPECT_EQ(cloud.vendor.requests_to("POST", kProbe).back().body, R"({"host":"smtp.x.com","port":465})");

  const testkit::Outcome alias = call("probe_mailbox_server", {{"address", "sales@y.test"}});
  EXPECT_TRUE(alias.ok) << alias.text;
  // Asked by alias, the reply names the mailbox's own address, not the alias.
  EXPECT_EQ(nlohmann::json::parse(alias.text)["mailbox"], "ann@x.com");
  // Parsed as ordered_json because the plain json type sorts its members by name, which would hide
  // a change in their order.
  EXPECT_EQ(
      nlohmann::ordered_json::parse(alias.text).dump(),
      R"({"mailbox":"ann@x.com","host":"smtp.x.com","port":465,"probe":{"ok":true,"port":587,"ms":84,)"
      R"("reason":null,"greeting":"220 smtp.example.test ESMTP","checked_at":"2026-12-16T09:00:00Z"}})");

  // A NULL host becomes an empty text and a NULL port becomes 587. The request is still sent with
  // those values rather than refused on the desk.
  const db::MailboxProbe bare = probe_mailbox_server(*desk, "bo@y.test");
  EXPECT_EQ(bare.host, "");
  EXPECT_EQ(bare.port, 587);
  EXPECT_EQ(cloud.vendor.requests_to("POST", kProbe).back().body, R"({"host":"","port":587})");

  // The extra X at the end shows that the whole address must match, not its beginning. Thrown
  // directly, the text quotes the address with its blanks; through the command the double blank
  // before it has become one. Neither call adds a request, as the count at the end confirms.
  const std::size_t asked = cloud.vendor.request_count();
  EXPECT_EQ(error_text([&] { probe_mailbox_server(*desk, " Ann@X.COMX "); }),
            "No mailbox in TavenoDesk sends as  Ann@X.COMX .");
  EXPECT_EQ(call("probe_mailbox_server", {{"address", " Ann@X.COMX "}}).text,
            quoted("No mailbox in TavenoDesk sends as Ann@X.COMX ."));
  EXPECT_EQ(cloud.vendor.request_count(), asked);
}

TEST_F(RelayServices, TheRelaysAnswerIsReadStrictly) {
  mailboxes();
  with_live_credential();
  const std::string decoding = "llm error: error decoding response body";
  struct Case {
    std::string body;
    std::string expect;  // the probe member as written, or the error text
  };
  // Only ok is required. An absent port or ms reads as 0 and the other absent members as null,
  // while an unknown member such as host is dropped. Wrong types, a fraction and a repeated member
  // refuse the whole reply instead of falling back to a default.
  const std::vector<Case> cases = {
      {R"({"ok":true})", R"({"ok":true,"port":0,"ms":0,"reason":null,"greeting":null,"checked_at":null})"},
      {R"({"ok":false,"reason":"refused","host":"elsewhere","ms":12})",
       R"({"ok":false,"port":0,"ms":12,"reason":"refused","greeting":null,"checked_at":null})"},
      {R"({"port":25})", decoding},
      {R"({"ok":"yes"})", decoding},
      {R"({"ok":true,"port":2.5})", decoding},
      {R"({"ok":true,"ms":1,"ms":2})", decoding},
      {R"({"ok":true,"checked_at":5})", decoding},
      {"<html>", decoding},
  };
  for (const Case& c : cases) {
    cloud.vendor.on("POST", kProbe, HttpReply::json(200, c.body));
    // An accepted body is compared as the record written back to JSON, a refused one by its error
    // text, so each case passes through exactly one of the two checks.
    try {
      EXPECT_EQ(db::dump_json(db::write_json_record(probe_mail_server("smtp.x.com", 465))), c.expect)
          << c.body;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.text(), c.expect) << c.body;
    }
  }
  // The error code in the body, "upstream", is not quoted here, unlike the codes in a stop
  // report's log line.
  cloud.vendor.on("POST", kProbe, HttpReply::json(502, R"({"error":"upstream"})"));
  EXPECT_EQ(error_text([] { probe_mail_server("h", 1); }),
            "llm error: mail test unavailable (502 Bad Gateway)");
}

// A relay credential stored before such a value was refused, holding a line break: no call sends
// it, so it can add no header line of its own to what reaches the vendor.
TEST_F(RelayServices, AStoredCredentialHoldingALineBreakIsNeverSent) {
  mailboxes();
  signed_in();
  // Written straight into the store, past the check that relay_credential() makes on a token it
  // collects, so the refusal has to come at the time of sending.
  store->put(kAiService, "relay", "tok\r\nX-Injected: yes");
  const std::string refused = "): a header holds a line break or NUL";
  EXPECT_NE(error_text([] { probe_mail_server("smtp.x.com", 465); }).find(refused), std::string::npos);
  EXPECT_NE(report().find(refused), std::string::npos);
  // Both calls failed before a request was made: the vendor site recorded no probe and no stop
  // report, so no header could arrive split in two.
  EXPECT_EQ(
      cloud.vendor.requests_to("POST", kProbe).size() + cloud.vendor.requests_to("POST", kSuppress).size(),
      0u);
  for (const testkit::RecordedRequest& r : cloud.vendor.requests())
    EXPECT_FALSE(r.header("X-Injected")) << r.target;
}

TEST_F(RelayServices, ARefusedProbeCollectsOnceAndTestsAgain) {
  mailboxes();
  with_live_credential();
  // One refusal, then a success. The 3 ms can only come from the second reply, and the two GETs
  // are the first collection and the one made after the refusal.
  cloud.vendor.on_sequence(
      "POST", kProbe,
      {HttpReply::json(401, R"({"error":"no_auth"})"), HttpReply::json(200, R"({"ok":true,"ms":3})")});
  EXPECT_EQ(probe_mailbox_server(*desk, "ann@x.com").probe.ms, 3);
  EXPECT_EQ(cloud.vendor.requests_to("GET", kToken).size(), 2u);

  // The collection fails: its error, not the refusal, is the answer.
  cloud.vendor.on("POST", kProbe, HttpReply::json(401, R"({"error":"bad_token"})"));
  // Removes the sign-in but not the relay credential, so the probe is still sent and refused, and
  // the collection that follows is what fails.
  delete_taveno_conn("agents");
  EXPECT_EQ(error_text([&] { probe_mailbox_server(*desk, "ann@x.com"); }),
            "Sign in to TavenoDesk to use the assistant.");
  // With the sign-in back the collection works, but the probe is refused again. That second 401 is
  // final and its text lacks the "llm error:" opening that other failures carry.
  signed_in();
  EXPECT_EQ(error_text([&] { probe_mailbox_server(*desk, "ann@x.com"); }),
            "mail test unavailable (401 Unauthorized)");

  net::set_deadline_scale(0.1);
  cloud.vendor.on("POST", kProbe, HttpReply{200, {}, R"({"ok":true})", 10s, false});
  EXPECT_EQ(error_text([&] { probe_mailbox_server(*desk, "ann@x.com"); }),
            "llm error: couldn't reach Taveno: error sending request for url (" + net::vendor_site_base() +
                "/api/relay/mail-probe): operation timed out");
}

TEST_F(RelayServices, ASlowProbeHoldsNoLockOverTheStore) {
  mailboxes();
  with_live_credential();
  cloud.vendor.on("POST", kProbe, HttpReply{200, {}, R"({"ok":true})", 3s, false});
  std::atomic<bool> probed{false};
  // Counted before the thread starts, so the wait below ends on the probe's own request and not on
  // the earlier collection.
  const std::size_t before = cloud.vendor.request_count();
  std::thread probe([&] {
    EXPECT_TRUE(call("probe_mailbox_server", {{"address", "ann@x.com"}}).ok);
    probed = true;
  });
  // Once the vendor has the request, the mailbox has been looked up and the command is waiting for
  // a reply held for 3 s. That is the moment at which a lock kept over the network call would
  // show.
  ASSERT_TRUE(cloud.vendor.wait_for_requests(before + 1, 10s));
  // This command needs the store too. If the probe still held the lock, it would return only after
  // the reply, and probed would already be true when it is read.
  const testkit::Outcome setting = call("get_setting", {{"key", "anything"}});
  EXPECT_TRUE(setting.ok);
  EXPECT_FALSE(probed.load());
  probe.join();
}

TEST_F(RelayServices, Suggestions) {
  // Blank text is refused on the desk, and the count shows that nothing was sent.
  EXPECT_EQ(call("send_suggestion", {{"text", " \n\t "}, {"email", "me@x.test"}}).text,
            quoted("Write your idea first."));
  EXPECT_EQ(cloud.vendor.request_count(), 0u);

  const testkit::Outcome sent =
      call("send_suggestion", {{"text", "\n  Wheel of brie  \n"}, {"email", "  me@x.test "}});
  EXPECT_EQ(sent.text, "null");
  const auto posted = cloud.vendor.requests_to("POST", kSuggestion);
  ASSERT_EQ(posted.size(), 1u);
  // Text and address are trimmed and the application's version is added. There is no sign-in in
  // this test, and the exact header set shows that the request carries no authorization.
  EXPECT_EQ(posted[0].body, R"({"text":"Wheel of brie","email":"me@x.test","appVersion":")" +
                                std::string(core::kAppVersion) + R"("})");
  EXPECT_EQ(testkit::own_header_names(posted[0]), (std::set<std::string>{"content-type"}));

  struct Case {
    HttpReply reply;
    std::string text;
  };
  // A 429 has its own words, while a 503 gets a general text that does not quote the body. On
  // success the body is not read, so text that is not JSON still gives null.
  const std::vector<Case> cases = {
      {HttpReply::json(429, "{}"),
       quoted("You've sent a few ideas in the last hour — give it a little while.")},
      {HttpReply::text(503, "down"), quoted("Couldn't send that just now. Try again in a moment.")},
      {HttpReply::json(200, "not read"), "null"},
      {HttpReply::dropped(),
       quoted("Couldn't reach TavenoDesk. error sending request : server returned nothing (no "
              "headers, no data)")},
  };
  for (const Case& c : cases) {
    cloud.vendor.on("POST", kSuggestion, c.reply);
    EXPECT_EQ(call("send_suggestion", {{"text", "idea"}, {"email", ""}}).text, c.text);
  }
  // The direct call gives the same words as the command, so the address is already gone from the
  // text when it is thrown; the blank before the colon is where it stood.
  cloud.vendor.on("POST", kSuggestion, HttpReply::dropped());
  EXPECT_EQ(
      error_text([] { send_suggestion("idea", ""); }),
      "Couldn't reach TavenoDesk. error sending request : server returned nothing (no headers, no data)");
}

// Reads in binary mode, so the bytes of a database file are searched exactly as they lie on disk.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(RelayServices, NoSecretReachesTheLogATextOrTheStore) {
  mailboxes();
  std::vector<std::string> texts;
  // Keeps every reply, success or refusal, because a secret could appear in either.
  auto keep = [&](const testkit::Outcome& out) { texts.push_back(out.text); };
  cloud.add_account(Project::Agents, "ann@agents.test", "Agents-Secret-Pw", "user-a");
  cloud.add_account(Project::Engine, "eve@engine.test", "Engine-Secret-Pw", "user-e", "org-1");
  auto connect = [&](Project project, const std::string& kind, const std::string& password) {
    keep(
        call("taveno_connect", {{"kind", kind},
                                {"url", cloud.url(project)},
                                {"anonKey", cloud.anon_key(project)},
                                {"email", project == Project::Agents ? "ann@agents.test" : "eve@engine.test"},
                                {"password", password}}));
  };
  connect(Project::Agents, "agents", "Agents-Secret-Pw");
  connect(Project::Engine, "engine", "Engine-Secret-Pw");
  // A wrong password is a secret as well: the user typed it, and the refusal must not repeat it.
  connect(Project::Agents, "agents", "Wrong-Secret-Pw");
  keep(call("taveno_status"));
  keep(call("probe_mailbox_server", {{"address", "ann@x.com"}}));
  report();
  cloud.revoke_relay_credentials();
  report();
  // Refusals and failures that quote the server's words and the client's.
  cloud.vendor.on("GET", kToken, HttpReply::text(503, "busy"));
  cloud.vendor.on("POST", kProbe, HttpReply::json(401, R"({"error":"bad_token"})"));
  keep(call("probe_mailbox_server", {{"address", "ann@x.com"}}));
  // Refuses both ways of signing in, by refresh token and by password, so that the error texts of
  // the collection and of a new sign-in join the ones searched.
  cloud.agents.on("POST", "/auth/v1/token?grant_type=refresh_token", HttpReply::json(401, "{}"));
  cloud.agents.on("POST", "/auth/v1/token?grant_type=password", HttpReply::json(400, "{}"));
  texts.push_back(error_text([] { relay_credential(); }));
  connect(Project::Agents, "agents", "Agents-Secret-Pw");
  keep(call("send_suggestion", {{"text", "idea"}, {"email", "ann@agents.test"}}));

  // The fake lists the secrets it knows. The wrong password has to be added by hand, as no account
  // holds it.
  std::vector<std::string> secrets = cloud.secrets();
  secrets.push_back("Wrong-Secret-Pw");
  // This check and the two for the log and the store files keep the search from passing idly: with
  // no secrets to look for, or empty text to look in, nothing could be found.
  ASSERT_GT(secrets.size(), 8u);
  const std::string log = debug_log_text();
  ASSERT_FALSE(log.empty());
  std::string store_files;
  for (const auto& file : std::filesystem::directory_iterator(data.data_dir())) {
    // Matches by the start of the name, so any files kept beside the database under that name are
    // searched along with it.
    if (file.path().filename().string().starts_with("tavenomail.db")) store_files += file_text(file.path());
  }
  ASSERT_FALSE(store_files.empty());
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(store_files.find(secret), std::string::npos) << secret;
    for (const std::string& text : texts)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

}  // namespace
}  // namespace taveno::cloud::test
