// Released buyers into leads: the do-not-contact list, the rejections, the upsert's keeping
// rules and every way the two lists can fail.
#include <gtest/gtest.h>

#include <cstdio>

#include "sync_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;

json buyer(const std::string& id, json contact, json extra = json::object()) {
  json b = {
      {"id", id}, {"agent_id", "agent-1"}, {"company", "Shop Ltd"}, {"public_contact", std::move(contact)}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

class BuyerImport : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    conn = agents();
  }
  TavenoSyncResult import() {
    TavenoSyncResult r;
    import_released_buyers(*desk, conn, r);
    return r;
  }
  std::string import_error() {
    try {
      import();
    } catch (const core::AppError& e) {
      return e.text();
    }
    ADD_FAILURE() << "the import went through";
    return {};
  }
  std::size_t buyer_requests() const {
    return cloud.agents.requests_to("GET", testkit::kReleasedBuyersTarget).size();
  }
  db::Conn conn;
};

TEST_F(BuyerImport, AddressesAreTrimmedLowerCasedAndRequired) {
  sync.set_buyers(
      json::array({buyer("b1", nullptr), buyer("b2", {{"name", "No Mail"}}),
                   buyer("b3", {{"email", "no-at-sign"}}), buyer("b4", {{"email", 7}}),
                   buyer("b5", {{"email", " Ann@Shop.COM "}, {"name", " Ann "}, {"source", " web "}})}));
  const TavenoSyncResult r = import();
  EXPECT_EQ(r, (TavenoSyncResult{1, 0, 0, 0}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 1);
  EXPECT_EQ(
      text(
          "SELECT email || '|' || name || '|' || source || '|' || taveno_lead_id || '|' || contact_source || "
          "'|' || pathway || '|' || agent_id FROM leads"),
      "ann@shop.com|Ann|tavenoagents|b5|web|general|agent-1");
}

TEST_F(BuyerImport, TheDoNotContactListAndRejectionsSkipBuyers) {
  sync.set_suppressions(json::array({{{"domain", " Shop.COM "}, {"company", nullptr}},
                                     {{"domain", ""}, {"company", " ACME "}},
                                     {{"domain", nullptr}, {"company", "  "}}}));
  exec("INSERT INTO lead_rejections (email, reason) VALUES ('ANN@BLOCKED.TEST', 'no')");
  exec("INSERT INTO lead_rejections (domain, reason) VALUES ('gone.test', 'no')");
  sync.set_buyers(json::array({
      buyer("b1", {{"email", "jo@shop.com"}}, {{"company", "Other"}}),        // suppressed domain
      buyer("b2", {{"email", "jo@acme.test"}}, {{"company", "acme"}}),        // suppressed company
      buyer("b3", {{"email", "ann@blocked.test"}}, {{"company", "B"}}),       // rejected address
      buyer("b4", {{"email", "x@gone.test"}}, {{"company", "C"}}),            // rejected domain
      buyer("b5", {{"email", "y@gone.test"}}, {{"company", "D"}}),            // rejected domain
      buyer("b6", {{"email", "ok@fine.test"}}, {{"company", "Fine Foods"}}),  // through
  }));
  EXPECT_EQ(import(), (TavenoSyncResult{1, 5, 0, 0}));
  EXPECT_EQ(text("SELECT group_concat(email) FROM leads"), "ok@fine.test");
}

TEST_F(BuyerImport, ASecondPassUpdatesAndKeepsWhatTheUserWrote) {
  exec(
      "INSERT INTO leads (email, name, pathway, source, status) VALUES ('mine@shop.test', 'My Name', 'wine', "
      "'manual', 'replied')");
  exec("INSERT INTO leads (email, name, source) VALUES ('Ann@Shop.com', 'Ann Stored', 'manual')");
  sync.set_buyers(json::array({
      buyer("b1", {{"email", "mine@shop.test"}, {"suggested_person", "Jo"}},
            {{"pathway", "  "}, {"qualification", {{"volume", 12}, {"ok", true}}}, {"fit_reason", " good "}}),
      buyer("b2", {{"email", "ann@shop.com"}, {"name", "Ann New"}}),
  }));
  EXPECT_EQ(import(), (TavenoSyncResult{0, 0, 0, 0}));
  EXPECT_EQ(import(), (TavenoSyncResult{0, 0, 0, 0}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 2) << "one person never gets two rows";
  EXPECT_EQ(text("SELECT name || '|' || pathway || '|' || source || '|' || status || '|' || taveno_lead_id "
                 "|| '|' || "
                 "suggested_person || '|' || agent_qualification || '|' || agent_fit FROM leads WHERE "
                 "email='mine@shop.test'"),
            R"(My Name|wine|manual|replied|b1|"Jo"|{"ok":true,"volume":12}|good)");
  EXPECT_EQ(text("SELECT name || '|' || taveno_lead_id FROM leads WHERE email='Ann@Shop.com'"), "Ann New|b2");

  sync.set_buyers(json::array({buyer("b9", {{"email", "new@else.test"}}, {{"pathway", "  "}})}));
  EXPECT_EQ(import(), (TavenoSyncResult{1, 0, 0, 0}));
  EXPECT_EQ(text("SELECT pathway || '|' || agent_qualification || '|' || suggested_person FROM leads WHERE "
                 "email='new@else.test'"),
            "general||");
}

TEST_F(BuyerImport, AnUnreadableOrRefusedDoNotContactListImportsNobody) {
  sync.set_buyers(json::array({buyer("b1", {{"email", "a@b.test"}})}));
  for (const HttpReply& reply :
       {HttpReply::json(503, "{}"), HttpReply::text(200, "<html>"), HttpReply::json(200, R"([{"domain":5}])"),
        HttpReply::json(200, R"({"a":1})")}) {
    cloud.agents.on("GET", testkit::kSuppressionsTarget, reply);
    EXPECT_EQ(import_error(),
              "Couldn't read the do-not-contact list — refusing to import buyers without it.");
  }
  EXPECT_EQ(buyer_requests(), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 0);
  cloud.agents.on("GET", testkit::kSuppressionsTarget, HttpReply::json(200, "[]"));
  EXPECT_EQ(import(), (TavenoSyncResult{1, 0, 0, 0}));
}

TEST_F(BuyerImport, BuyerListFailuresEndThePhase) {
  struct Case {
    HttpReply reply;
    std::string error;
  };
  const std::string body(400, 'z');
  const std::vector<Case> cases = {
      {HttpReply::text(500, body),
       "Couldn't load your buyers (500 Internal Server Error). " + std::string(160, 'z')},
      {HttpReply::text(200, "<html>"), "error decoding response body"},
      {HttpReply::json(200, R"([{"company":"No id"}])"), "error decoding response body"},
      {HttpReply::json(200, R"([{"id":"b1","company":9}])"), "error decoding response body"},
  };
  for (const Case& c : cases) {
    cloud.agents.on("GET", testkit::kReleasedBuyersTarget, c.reply);
    EXPECT_EQ(import_error(), c.error);
  }
  cloud.agents.on("GET", testkit::kReleasedBuyersTarget, HttpReply::dropped());
  const std::string dropped = import_error();
  EXPECT_FALSE(dropped.empty());
  EXPECT_EQ(dropped.find("Couldn't load"), std::string::npos) << dropped;
}

// One released buyer nested far past any reader's bound, among ordinary ones, through the sync
// command: that row is the decoding failure, the others are imported, and the desk lives on.
TEST_F(BuyerImport, ABuyerNestedPastTheBoundFailsAloneThroughTheSync) {
  const std::string deep = R"({"id":"b2","public_contact":{"email":"deep@a.test"},"qualification":)" +
                           std::string(100'000, '[') + std::string(100'000, ']') + "}";
  sync.set_buyer_rows({buyer("b1", {{"email", "first@a.test"}}).dump(), deep,
                       buyer("b3", {{"email", "third@a.test"}}).dump()});
  EXPECT_EQ(failing_pass(), "error decoding response body");
  EXPECT_EQ(text("SELECT group_concat(email, ' ') FROM (SELECT email FROM leads ORDER BY email)"),
            "first@a.test third@a.test");
}

// 20 MiB of buyers is more than one answer may hold: the list is read in pages, a page too large
// is asked for again with fewer rows, every buyer is imported and the pass goes on.
TEST_F(BuyerImport, ATwentyMebibyteListImportsInPagesAndThePassGoesOn) {
  const std::string draft(40 * 1024, 'd');
  std::vector<std::string> rows;
  for (int i = 0; i < 512; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "b%07x", i);
    rows.push_back(buyer(id, {{"email", std::string(id) + "@big.test"}}, {{"draft_message", draft}}).dump());
  }
  sync.set_buyer_rows(std::move(rows));
  EXPECT_EQ(large_pass(std::chrono::seconds(120))["pulled"], 512);
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 512);
  std::vector<std::string> pages;
  for (const testkit::RecordedRequest& r : agents_requests("GET", "/rest/v1/leads_app"))
    pages.push_back(r.target.substr(r.target.find("&limit=")));
  EXPECT_EQ(pages,
            (std::vector<std::string>{"&limit=1000&offset=0", "&limit=500&offset=0", "&limit=250&offset=0",
                                      "&limit=250&offset=250", "&limit=250&offset=500"}));
  EXPECT_EQ(sync.correction_queries().size(), 6u) << "the corrections phase asked about every buyer";
}

TEST_F(BuyerImport, AFailingRejectionTestOrUpsertEndsThePhaseKeepingEarlierRows) {
  sync.set_buyers(
      json::array({buyer("b1", {{"email", "first@a.test"}}), buyer("b2", {{"email", "boom@a.test"}}),
                   buyer("b3", {{"email", "third@a.test"}})}));
  exec(
      "CREATE TRIGGER no_boom BEFORE INSERT ON leads WHEN NEW.email='boom@a.test' BEGIN SELECT "
      "RAISE(ABORT,'boom refused'); END");
  EXPECT_EQ(import_error(), "database error: boom refused");
  EXPECT_EQ(text("SELECT group_concat(email) FROM leads"), "first@a.test");

  exec("DROP TRIGGER no_boom; DELETE FROM leads; ALTER TABLE lead_rejections RENAME TO lead_rejections_gone");
  EXPECT_EQ(import_error().rfind("database error: ", 0), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 0) << "a rejection that cannot be checked imports nobody";
}

TEST_F(BuyerImport, APoisonedStoreEndsTheImport) {
  sync.set_buyers(json::array({buyer("b1", {{"email", "a@b.test"}})}));
  poison_store();
  EXPECT_EQ(import_error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::cloud::test
