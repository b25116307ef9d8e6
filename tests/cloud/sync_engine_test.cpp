// Leads with TavenoEngine: promotion of replied and booked leads to clients, the outreach status
// push with its chunks and single retries, and the two writers' requests.
#include <gtest/gtest.h>

#include "cloud/access_tokens.hpp"
#include "cloud/lead_progress.hpp"
#include "sync_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;

// Seeds the local leads table with SQL, runs one engine phase directly and checks its count, its
// log lines and the requests the fake engine recorded. SetUp stores an engine sign-in whose
// connection the helpers pass on. Promotion writes a client id into a lead's remote_id, and that
// link is what the status push works from, so the push tests insert leads with remote_id already
// set. The last test skips the phases and calls the request writers with its own access token and
// ids.
class EngineSync : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    conn = engine();
  }
  // The extra columns and values are pasted straight into the statement, so both must begin with a
  // comma and match in number, and text values need their own SQL quotes, as in ", outcome" with
  // ", 'lost'".
  std::int64_t promotable(const std::string& email, const std::string& status = "replied",
                          const std::string& extra_columns = "", const std::string& extra_values = "") {
    return insert("INSERT INTO leads (email, status" + extra_columns + ") VALUES ('" + email + "', '" +
                  status + "'" + extra_values + ")");
  }
  // A fresh result for each call makes the count that of this run alone, which is how a second run
  // can show 0 after a first that showed 2.
  TavenoSyncResult promote() {
    TavenoSyncResult r;
    promote_to_engine_clients(*desk, conn, r);
    return r;
  }
  TavenoSyncResult push() {
    TavenoSyncResult r;
    push_outreach_statuses(*desk, conn, r);
    return r;
  }
  std::vector<testkit::RecordedRequest> creations() const {
    return cloud.engine.requests_to("POST", "/rest/v1/clients");
  }
  std::vector<testkit::RecordedRequest> status_posts() const {
    return cloud.engine.requests_to("POST", testkit::kOutreachStatusTarget);
  }
  db::Conn conn;
};

TEST_F(EngineSync, PromotesRepliedAndBookedLeadsOnce) {
  const std::int64_t replied =
      promotable("Ann@Shop.COM", "replied", ", company, name, country", ", 'Shop Ltd', 'Ann', 'UK'");
  // Of the five leads two qualify: a lost outcome, the status new and an existing link each rule
  // one out, while the empty remote_id of the booked lead counts as no link.
  promotable("lost@shop.test", "replied", ", outcome", ", 'lost'");
  const std::int64_t booked = promotable("jo@gmail.com", "booked", ", remote_id", ", ''");
  promotable("new@shop.test", "new");
  promotable("linked@shop.test", "replied", ", remote_id", ", 'client-old'");
  EXPECT_EQ(promote().promoted, 2u);
  EXPECT_EQ(promote().promoted, 0u) << "a stored remote_id is never promoted again";
  ASSERT_EQ(creations().size(), 2u);
  EXPECT_EQ(text("SELECT remote_id FROM leads WHERE id=" + std::to_string(replied)), "client-1");
  EXPECT_EQ(text("SELECT remote_id FROM leads WHERE id=" + std::to_string(booked)), "client-2");

  const testkit::RecordedRequest first = creations()[0];
  EXPECT_EQ(first.header("Prefer"), "return=representation");
  EXPECT_EQ(
      first.body,
      R"([{"contact":"Ann","country":"UK","details":{"fit_reason":"","qualification":"","source":"tavenodesk"},)"
      R"("email":"Ann@Shop.COM","name":"Shop Ltd","notes":"Found by an TavenoDesk agent and promoted after they )"
      R"(replied.","org_id":"org-9","source":"outreach","website":"https://shop.com"}])");
  const json second = json::parse(creations()[1].body)[0];
  // Without a company or a name the address itself becomes the client's name, and a gmail.com
  // address yields no website.
  EXPECT_EQ(second["name"], "jo@gmail.com");
  EXPECT_TRUE(second["website"].is_null());
  EXPECT_TRUE(second["country"].is_null());
}

TEST_F(EngineSync, ClientWebsitesAndNotes) {
  // The padded values show where trimming happens: the notes carry them trimmed and joined by
  // blank lines, while details.fit_reason keeps the stored spaces.
  promotable("a@localhost", "replied", ", agent_fit, agent_qualification, notes",
             ", ' Buys olive oil ', ' 3 shops ', ' met at a fair '");
  promote();
  const json client = json::parse(creations()[0].body)[0];
  EXPECT_TRUE(client["website"].is_null()) << "a domain without a dot is no website";
  EXPECT_EQ(
      client["notes"],
      "Why they fit: Buys olive oil\n\nWhat the agent established: 3 shops\n\nmet at a fair\n\nFound by an "
      "TavenoDesk agent and promoted after they replied.");
  EXPECT_EQ(client["details"]["fit_reason"], " Buys olive oil ");
}

TEST_F(EngineSync, ALookupHitLinksWithoutCounting) {
  // The client already exists in the fake engine, so promotion stores its id on the lead, posts no
  // creation and leaves the count at 0.
  sync.add_client("org-9", "jo+shop@x.test", "client-known");
  const std::int64_t id = promotable("jo+shop@x.test");
  EXPECT_EQ(promote().promoted, 0u);
  EXPECT_TRUE(creations().empty());
  EXPECT_EQ(text("SELECT remote_id FROM leads WHERE id=" + std::to_string(id)), "client-known");
  const auto lookups = cloud.engine.requests();
  bool seen = false;
  for (const auto& r : lookups) {
    if (r.path() == "/rest/v1/clients" && r.method == "GET") {
      // The plus must go out as %2B, because a bare plus in a query can be read as a space and the
      // lookup would then miss the client.
      EXPECT_EQ(r.target, "/rest/v1/clients?org_id=eq.org-9&email=eq.jo%2Bshop@x.test&select=id");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(EngineSync, LookupAndCreationFailures) {
  const std::int64_t id = promotable("ann@shop.test");
  const std::string lookup = "/rest/v1/clients?org_id=eq.org-9&email=eq.ann@shop.test&select=id";
  // A lookup answered with 401 doesn't stop the lead: creation is still tried, and the log line
  // reports the creation's 409 instead of the lookup's refusal.
  cloud.engine.on("GET", lookup, HttpReply::json(401, R"({"message":"JWT expired"})"));
  cloud.engine.on("POST", "/rest/v1/clients", HttpReply::json(409, R"({"message":"duplicate"})"));
  std::string log = logged_by([&] { EXPECT_EQ(promote().promoted, 0u); });
  EXPECT_NE(log.find("taveno: create_client ann@shop.test failed: TavenoEngine rejected the new client (409 "
                     "Conflict). {\"message\":\"duplicate\"}"),
            std::string::npos)
      << log;

  // A 201 is not enough by itself. An empty array and a row without an id are both logged as
  // failures, since there is nothing to store as the link.
  for (const char* body : {"[]", "[{}]"}) {
    cloud.engine.on("POST", "/rest/v1/clients", HttpReply::json(201, body));
    log = logged_by([&] { promote(); });
    EXPECT_NE(
        log.find("taveno: create_client ann@shop.test failed: TavenoEngine didn't return the new client id."),
        std::string::npos)
        << log;
  }
  // After three failed runs remote_id is still NULL, so the lead remains open to promotion.
  EXPECT_EQ(text("SELECT remote_id FROM leads WHERE id=" + std::to_string(id)), "<null>");

  // A dropped connection differs from an error status: the exception leaves the phase instead of
  // being logged against one lead.
  cloud.engine.on("GET", lookup, HttpReply::dropped());
  try {
    promote();
    ADD_FAILURE() << "a lookup without an answer ends the phase";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Other);
    EXPECT_FALSE(e.text().empty());
  }
}

TEST_F(EngineSync, StatusRowsGoInChunksOfHundred) {
  EXPECT_EQ(push().statuses, 0u);
  EXPECT_EQ(cloud.engine.request_count(), 0u) << "no linked lead: no refresh and no request";
  for (int i = 0; i < 230; ++i) {
    char client[16];
    // Zero padding keeps text order and insertion order the same, so c000 heads the first chunk
    // either way.
    std::snprintf(client, sizeof client, "c%03d", i);
    insert("INSERT INTO leads (email, status, remote_id) VALUES ('l" + std::to_string(i) +
           "@x.test', 'in_sequence', '" + client + "')");
  }
  EXPECT_EQ(push().statuses, 230u);
  EXPECT_EQ(sync.status_batches(), (std::vector<std::size_t>{100, 100, 30}));
  const testkit::RecordedRequest first = status_posts()[0];
  EXPECT_EQ(first.header("Prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(testkit::own_header_names(first),
            (std::set<std::string>{"apikey", "authorization", "content-type", "prefer"}));
  // Searching with rfind from position 0 is a starts-with test, and the prefix runs into the
  // second row to show that rows share one array. These leads have no sequence, hence 0 touches
  // and null times, and updated_at is the fake clock's kNow.
  EXPECT_EQ(
      first.body.rfind(
          R"([{"org_id":"org-9","client_id":"c000","pathway":"general","status":"in_sequence","touches_sent":0,)"
          R"("last_touch_at":null,"replied_at":null,"updated_at":"2023-11-14T22:13:20Z"},{"org_id")",
          0),
      0u)
      << first.body.substr(0, 300);
}

TEST_F(EngineSync, OneReportPerClientWithTheMoreTouches) {
  const std::int64_t a =
      insert("INSERT INTO leads (email, status, remote_id) VALUES ('a@x.test', 'replied', 'c1')");
  const std::int64_t b =
      insert("INSERT INTO leads (email, status, remote_id) VALUES ('b@x.test', 'in_sequence', 'c1')");
  // Both leads link to c1, so one row must stand for both. Lead b wins with 3 touches against 1,
  // and the whole row is taken from it: status in_sequence, last touch at kNow - 120, or 22:11:20,
  // and no replied_at although lead a has replied.
  sequence(a, 1, "replied", kNow - 60);
  sequence(b, 3, "active", kNow - 120);
  sync.refuse_status_of("c1");
  const std::string log = logged_by([&] { EXPECT_EQ(push().statuses, 0u); });
  // The total in the log counts the 2 leads, while the request carries 1 row.
  EXPECT_NE(
      log.find("taveno: status updates failed for 1 of 2 buyers: TavenoEngine rejected the status update "
               "(400 Bad Request). "),
      std::string::npos)
      << log;
  const json sent = json::parse(status_posts()[0].body);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["touches_sent"], 3);
  EXPECT_EQ(sent[0]["status"], "in_sequence");
  EXPECT_EQ(sent[0]["last_touch_at"], "2023-11-14T22:11:20Z");
  EXPECT_TRUE(sent[0]["replied_at"].is_null());
}

TEST_F(EngineSync, RepliedTimesAndAbsentTouches) {
  const std::int64_t a =
      insert("INSERT INTO leads (email, status, remote_id) VALUES ('a@x.test', 'replied', 'c1')");
  insert("INSERT INTO leads (email, status, remote_id) VALUES ('b@x.test', 'replied', 'c2')");
  const std::int64_t c =
      insert("INSERT INTO leads (email, status, remote_id) VALUES ('c@x.test', 'in_sequence', 'c3')");
  // The touch at kNow - 60 supplies both last_touch_at and replied_at for c1. The replied lead c2
  // has no sequence, so both of its times stay null, and c3 still counts its 2 touches although
  // their time is 0.
  sequence(a, 1, "replied", kNow - 60);
  sequence(c, 2, "active", 0);
  EXPECT_EQ(push().statuses, 3u);
  const auto rows = sync.status_rows();
  EXPECT_EQ(rows.at("c1")["last_touch_at"], "2023-11-14T22:12:20Z");
  EXPECT_EQ(rows.at("c1")["replied_at"], "2023-11-14T22:12:20Z");
  EXPECT_TRUE(rows.at("c2")["last_touch_at"].is_null());
  EXPECT_TRUE(rows.at("c2")["replied_at"].is_null());
  EXPECT_TRUE(rows.at("c3")["last_touch_at"].is_null()) << "a sent_at of 0 is no time";
  EXPECT_EQ(rows.at("c3")["touches_sent"], 2);
}

TEST_F(EngineSync, ARefusedChunkIsRetriedOneByOne) {
  for (int i = 0; i < 100; ++i) {
    char client[16];
    std::snprintf(client, sizeof client, "c%03d", i);
    insert("INSERT INTO leads (email, status, remote_id) VALUES ('l" + std::to_string(i) +
           "@x.test', 'new', '" + client + "')");
  }
  sync.refuse_status_of("c042");
  const std::string log = logged_by([&] { EXPECT_EQ(push().statuses, 99u); });
  // One refused request with 100 rows is followed by 100 requests with one row each, making 101.
  // All but c042 then pass, which gives the 99.
  EXPECT_EQ(status_posts().size(), 101u);
  EXPECT_EQ(count_of(log,
                     "taveno: status updates failed for 1 of 100 buyers: TavenoEngine rejected the status "
                     "update (400 Bad Request). {\"code\":\"23514\""),
            1u)
      << log;
}

TEST_F(EngineSync, AFailedRefreshSendsNothing) {
  insert("INSERT INTO leads (email, status, remote_id) VALUES ('a@x.test', 'new', 'c1')");
  insert("INSERT INTO leads (email, status, remote_id) VALUES ('b@x.test', 'new', 'c2')");
  cloud.engine.on("POST", "/auth/v1/token?grant_type=refresh_token", HttpReply::json(503, "{}"));
  const std::string log = logged_by([&] { EXPECT_EQ(push().statuses, 0u); });
  EXPECT_TRUE(status_posts().empty());
  // The failed token refresh is counted as one failure, so the log says 1 of 2 although neither
  // lead's status went out.
  EXPECT_NE(
      log.find("taveno: status updates failed for 1 of 2 buyers: Couldn't reach TavenoEngine just now (503"),
      std::string::npos)
      << log;
}

TEST_F(EngineSync, WritersSendOneArrayAndRefuseMalformedIds) {
  const std::string access = taveno_refresh_session(conn);
  // The writer wraps even a single status in an array and passes the updated_at text "t" through
  // unchanged.
  push_outreach_status(conn, access,
                       {StatusPush{"org-9", "c1", "general", "new", 0, std::nullopt, std::nullopt, "t"}});
  EXPECT_EQ(status_posts()[0].body,
            R"([{"org_id":"org-9","client_id":"c1","pathway":"general","status":"new","touches_sent":0,)"
            R"("last_touch_at":null,"replied_at":null,"updated_at":"t"}])");
  const db::Conn agents_conn = agents();
  // The id becomes part of a request's query, so an empty id and ones holding a space, a slash or
  // a question mark are refused before a token is fetched. The check doesn't demand a full UUID:
  // ABCDEF-12 is accepted below.
  for (const std::string id : {"", "ab cd", "ab/cd", "ab?x=1"}) {
    try {
      record_lead_progress(agents_conn, id, "contacted", nlohmann::ordered_json::object());
      ADD_FAILURE() << id;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.text(), "refusing a malformed lead id");
    }
  }
  EXPECT_EQ(cloud.agents.request_count(), 0u) << "no refresh and no request for a malformed id";
  record_lead_progress(agents_conn, "ABCDEF-12", "contacted", nlohmann::ordered_json::object());
  EXPECT_EQ(sync.cloud_lead("ABCDEF-12")->pipeline_stage, "contacted");
  cloud.agents.on("PATCH", "/rest/v1/leads?id=eq.ABCDEF-12", HttpReply::text(502, ""));
  try {
    record_lead_progress(agents_conn, "ABCDEF-12", "contacted", nlohmann::ordered_json::object());
    ADD_FAILURE();
  } catch (const core::AppError& e) {
    // The reply's body follows the status, so an empty body leaves the trailing space.
    EXPECT_EQ(e.text(), "Couldn't record progress (502 Bad Gateway). ");
  }
}

}  // namespace
}  // namespace taveno::cloud::test
