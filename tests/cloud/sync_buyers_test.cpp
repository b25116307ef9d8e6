// Released buyers into leads: the do-not-contact list, the rejections, the upsert's keeping
// rules and every way the two lists can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "db/lock_timing.hpp"
#include "sync_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;

// Keys in extra win over the defaults, so {"company":"Other"} replaces "Shop Ltd". A nullptr
// contact gives a row whose public_contact is null.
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
  // Each call starts from a fresh result, so the counts of one pass never run into the next. In
  // the expectations the first number counts leads newly inserted and the second buyers held back
  // by the do-not-contact list or a rejection. Updated leads and buyers without a usable address
  // show up in neither.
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
    // ADD_FAILURE marks the test as failed but does not end it, so a loop over several replies
    // still runs its remaining cases. An exception of another type is not caught here and fails
    // the test by itself.
    ADD_FAILURE() << "the import went through";
    return {};
  }
  std::size_t buyer_requests() const {
    return cloud.agents.requests_to("GET", testkit::kReleasedBuyersTarget).size();
  }
  db::Conn conn;
};

TEST_F(BuyerImport, AddressesAreTrimmedLowerCasedAndRequired) {
  // The first four have no usable address: a null contact, no email, one without an at sign and a
  // number. They are passed over without being counted as skipped, so the result is 1 and 0, not 1
  // and 4.
  sync.set_buyers(
      json::array({buyer("b1", nullptr), buyer("b2", {{"name", "No Mail"}}),
                   buyer("b3", {{"email", "no-at-sign"}}), buyer("b4", {{"email", 7}}),
                   buyer("b5", {{"email", " Ann@Shop.COM "}, {"name", " Ann "}, {"source", " web "}})}));
  const TavenoSyncResult r = import();
  EXPECT_EQ(r, (TavenoSyncResult{1, 0, 0, 0}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 1);
  // The contact's own source lands in contact_source, while source is always "tavenoagents" for a
  // lead that the import creates. In SQL, joining with a NULL gives NULL, so this text also shows
  // that none of these columns is unset.
  EXPECT_EQ(
      text(
          "SELECT email || '|' || name || '|' || source || '|' || taveno_lead_id || '|' || contact_source || "
          "'|' || pathway || '|' || agent_id FROM leads"),
      "ann@shop.com|Ann|tavenoagents|b5|web|general|agent-1");
}

TEST_F(BuyerImport, TheDoNotContactListAndRejectionsSkipBuyers) {
  // Domains and companies are matched without regard to case or outer spaces. An empty, null or
  // blank value must match nobody; the last entry has nothing else, and the buyer b6 still gets
  // through.
  sync.set_suppressions(json::array({{{"domain", " Shop.COM "}, {"company", nullptr}},
                                     {{"domain", ""}, {"company", " ACME "}},
                                     {{"domain", nullptr}, {"company", "  "}}}));
  exec("INSERT INTO lead_rejections (email, reason) VALUES ('ANN@BLOCKED.TEST', 'no')");
  exec("INSERT INTO lead_rejections (domain, reason) VALUES ('gone.test', 'no')");
  // Each of the first five can be stopped by one rule only: b1's company and b2's domain, for
  // instance, are on no list. That makes 5 skipped and 1 imported, and a rule that stopped working
  // would change both numbers.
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
  // Neither stored lead has a taveno_lead_id yet, so the first pass can only find them by address.
  // The second is spelled with capitals, while the buyer's address arrives in lower case.
  exec(
      "INSERT INTO leads (email, name, pathway, source, status) VALUES ('mine@shop.test', 'My Name', 'wine', "
      "'manual', 'replied')");
  exec("INSERT INTO leads (email, name, source) VALUES ('Ann@Shop.com', 'Ann Stored', 'manual')");
  sync.set_buyers(json::array({
      buyer("b1", {{"email", "mine@shop.test"}, {"suggested_person", "Jo"}},
            {{"pathway", "  "}, {"qualification", {{"volume", 12}, {"ok", true}}}, {"fit_reason", " good "}}),
      buyer("b2", {{"email", "ann@shop.com"}, {"name", "Ann New"}}),
  }));
  // Both buyers update stored leads, and updates are not counted. The second pass meets rows that
  // already carry their buyer's id and must leave the same result.
  EXPECT_EQ(import(), (TavenoSyncResult{0, 0, 0, 0}));
  EXPECT_EQ(import(), (TavenoSyncResult{0, 0, 0, 0}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 2) << "one person never gets two rows";
  // The buyer gives no name and a blank pathway, so the user's own values stay. suggested_person
  // and the qualification are stored as JSON text, hence the quotes around Jo and the keys in
  // sorted order; fit_reason is plain text and trimmed.
  EXPECT_EQ(text("SELECT name || '|' || pathway || '|' || source || '|' || status || '|' || taveno_lead_id "
                 "|| '|' || "
                 "suggested_person || '|' || agent_qualification || '|' || agent_fit FROM leads WHERE "
                 "email='mine@shop.test'"),
            R"(My Name|wine|manual|replied|b1|"Jo"|{"ok":true,"volume":12}|good)");
  // A name the buyer does give replaces the stored one, but the address keeps the spelling it was
  // stored with.
  EXPECT_EQ(text("SELECT name || '|' || taveno_lead_id FROM leads WHERE email='Ann@Shop.com'"), "Ann New|b2");

  sync.set_buyers(json::array({buyer("b9", {{"email", "new@else.test"}}, {{"pathway", "  "}})}));
  EXPECT_EQ(import(), (TavenoSyncResult{1, 0, 0, 0}));
  // With no stored value to keep, a blank pathway becomes "general". The two missing fields are
  // empty text and not NULL, since a NULL would have turned the whole joined text into NULL.
  EXPECT_EQ(text("SELECT pathway || '|' || agent_qualification || '|' || suggested_person FROM leads WHERE "
                 "email='new@else.test'"),
            "general||");
}

TEST_F(BuyerImport, AnUnreadableOrRefusedDoNotContactListImportsNobody) {
  sync.set_buyers(json::array({buyer("b1", {{"email", "a@b.test"}})}));
  // A refusal, a page that is not JSON, a domain of the wrong type and an object in place of the
  // array all end with the same text. Treating one of them as an empty list would let in buyers
  // who must not be contacted.
  for (const HttpReply& reply :
       {HttpReply::json(503, "{}"), HttpReply::text(200, "<html>"), HttpReply::json(200, R"([{"domain":5}])"),
        HttpReply::json(200, R"({"a":1})")}) {
    cloud.agents.on("GET", testkit::kSuppressionsTarget, reply);
    EXPECT_EQ(import_error(),
              "Couldn't read the do-not-contact list — refusing to import buyers without it.");
  }
  // The do-not-contact list is read before the buyers, so after a failure there the buyers are not
  // even asked for.
  EXPECT_EQ(buyer_requests(), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 0);
  cloud.agents.on("GET", testkit::kSuppressionsTarget, HttpReply::json(200, "[]"));
  // An empty list is a valid answer and lets the import go on; only a list that cannot be read
  // stops it.
  EXPECT_EQ(import(), (TavenoSyncResult{1, 0, 0, 0}));
}

TEST_F(BuyerImport, BuyerListFailuresEndThePhase) {
  struct Case {
    HttpReply reply;
    std::string error;
  };
  // 400 characters of body, of which the error text may carry only the first 160.
  const std::string body(400, 'z');
  const std::vector<Case> cases = {
      {HttpReply::text(500, body),
       "Couldn't load your buyers (500 Internal Server Error). " + std::string(160, 'z')},
      {HttpReply::text(200, "<html>"), "error decoding response body"},
      {HttpReply::json(200, R"({"rows":[]})"), "error decoding response body"},
  };
  for (const Case& c : cases) {
    cloud.agents.on("GET", testkit::kReleasedBuyersTarget, c.reply);
    EXPECT_EQ(import_error(), c.error);
  }
  cloud.agents.on("GET", testkit::kReleasedBuyersTarget, HttpReply::dropped());
  const std::string dropped = import_error();
  EXPECT_FALSE(dropped.empty());
  // The wording of a dropped connection is left open here. It only has to be some text, and not
  // the sentence that goes with an HTTP status.
  EXPECT_EQ(dropped.find("Couldn't load"), std::string::npos) << dropped;
}

// A released buyer that cannot be read, in each way a row can fail the reader, among ordinary
// ones through the sync command: it is left out with one log line, the others are imported, and
// the pass goes on to its later phases.
TEST_F(BuyerImport, AnUnreadableBuyerIsSkippedAndThePassGoesOn) {
  // The rows are raw text because some could not be made with dump(): nlohmann refuses to write a
  // string with invalid UTF-8, such as the lone byte e9 in "Caf". The nested one opens and closes
  // 100,000 arrays.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nested past the bound", R"({"id":"b2","public_contact":{"email":"deep@a.test"},"qualification":)" +
                                    std::string(100'000, '[') + std::string(100'000, ']') + "}"},
      {"bad bytes", "{\"id\":\"b2\",\"company\":\"Caf\xe9\",\"public_contact\":{\"email\":\"bad@a.test\"}}"},
      {"no id", R"({"company":"No id","public_contact":{"email":"noid@a.test"}})"},
      {"a wrong type", R"({"id":"b2","company":9,"public_contact":{"email":"nine@a.test"}})"},
  };
  lead("pushed@a.test", "c0ffee", "booked");  // the stage push after the import reports it
  for (const auto& [form, row] : cases) {
    // Each case starts without the buyers imported by the one before, or they would count as
    // updates and pulled would drop to 0. The lead to be pushed is kept out of the delete.
    exec("DELETE FROM leads WHERE source='tavenoagents' AND email <> 'pushed@a.test'");
    // The bad row sits between two good ones, so the third address shows that reading went on
    // after it.
    sync.set_buyer_rows({buyer("b1", {{"email", "first@a.test"}}).dump(), row,
                         buyer("b3", {{"email", "third@a.test"}}).dump()});
    const std::string logged = logged_by([&] { EXPECT_EQ(pass()["pulled"], 2) << form; });
    EXPECT_EQ(text("SELECT group_concat(email, ' ') FROM (SELECT email FROM leads WHERE email <> "
                   "'pushed@a.test' ORDER BY email)"),
              "first@a.test third@a.test")
        << form;
    EXPECT_NE(logged.find("taveno: skipped 1 released buyer(s) that could not be read; the first: "),
              std::string::npos)
        << form << "\n"
        << logged;
  }
  ASSERT_TRUE(sync.cloud_lead("c0ffee"));
  EXPECT_EQ(sync.cloud_lead("c0ffee")->pipeline_stage, "meeting") << "the phases after the import ran";
}

// One buyer row larger than any answer may hold, among small ones: the pages shrink down to that
// one row, which is left out with a log line naming its place, and every small buyer is imported.
TEST_F(BuyerImport, ARowTooLargeToReadIsSkippedAndTheSmallOnesImported) {
  std::vector<std::string> rows;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "b" + std::to_string(i);
    json extra = json::object();
    // 20 MiB is over the limit of 16,777,216 bytes for one answer, so this row cannot be read even
    // on a page of its own.
    if (i == 2) extra["draft_message"] = std::string(20 * 1024 * 1024, 'd');
    rows.push_back(buyer(id, {{"email", id + "@big.test"}}, extra).dump());
  }
  sync.set_buyer_rows(std::move(rows));
  const std::string logged =
      logged_by([&] { EXPECT_EQ(large_pass(std::chrono::seconds(120))["pulled"], 5); });
  EXPECT_EQ(text("SELECT group_concat(email, ' ') FROM (SELECT email FROM leads ORDER BY email)"),
            "b0@big.test b1@big.test b3@big.test b4@big.test b5@big.test");
  // Rows are counted from 0, so "row 2" is the third one, b2, whose address is also the one
  // missing from the list above.
  EXPECT_NE(
      logged.find("taveno: skipped row 2 of /rest/v1/leads_app, too large to read (over 16777216 bytes)"),
      std::string::npos)
      << logged;
}

// A server that answers every page full of new rows (buyers without an address, so the store
// has nothing to do): one pass stops at the page bound with a log line, and the next pass goes on
// from the row where it stopped.
TEST_F(BuyerImport, AListingThatNeverEndsStopsAtItsBoundAndGoesOnAtTheNextPass) {
  std::atomic<int> pages{0};
  // Matched by path alone, because the limit and offset in the query change from page to page.
  cloud.agents.on_path("GET", "/rest/v1/leads_app", [&](const testkit::RecordedRequest& req) {
    std::size_t limit = 0;
    std::size_t offset = 0;
    // Searching from the end finds the last "&limit=" of the target, and the format needs the
    // offset right behind it. The two numbers decide which rows this page holds.
    std::sscanf(req.target.c_str() + req.target.rfind("&limit="), "&limit=%zu&offset=%zu", &limit, &offset);
    ++pages;
    std::string rows = "[";
    // The page always holds exactly as many rows as were asked for. A shorter one would tell the
    // reader that the listing has ended, and the bound would never be reached.
    for (std::size_t i = offset; i < offset + limit; ++i)
      rows += (i > offset ? ",{\"id\":\"b" : "{\"id\":\"b") + std::to_string(i) + "\"}";
    return HttpReply::json(200, rows + "]");
  });
  // Every page is full, so the last allowed page ends at this row. It is both the place named in
  // the log line and the offset where the next pass must begin.
  const std::size_t bound = kListingPageLimit * kListingPageRows;
  const std::string logged =
      logged_by([&] { EXPECT_EQ(large_pass(std::chrono::seconds(120))["pulled"], 0); });
  EXPECT_EQ(pages.load(), static_cast<int>(kListingPageLimit));
  EXPECT_NE(
      logged.find("taveno: stopped reading /rest/v1/leads_app after " + std::to_string(kListingPageLimit) +
                  " pages at row " + std::to_string(bound) + "; the next reading goes on from there"),
      std::string::npos)
      << logged.substr(0, 2000);

  // The requests of the first pass are dropped here, so that asked.front() is the first page of
  // the second pass.
  cloud.agents.clear_requests();
  large_pass(std::chrono::seconds(120));
  const auto asked = agents_requests("GET", "/rest/v1/leads_app");
  ASSERT_EQ(asked.size(), kListingPageLimit);
  EXPECT_NE(asked.front().target.find("&limit=1000&offset=" + std::to_string(bound)), std::string::npos)
      << asked.front().target;
}

TEST_F(BuyerImport, AFailingRejectionTestOrUpsertEndsThePhaseKeepingEarlierRows) {
  sync.set_buyers(
      json::array({buyer("b1", {{"email", "first@a.test"}}), buyer("b2", {{"email", "boom@a.test"}}),
                   buyer("b3", {{"email", "third@a.test"}})}));
  // The trigger lets every insert through but the second buyer's, which fails inside the database
  // with a text that can be recognised.
  exec(
      "CREATE TRIGGER no_boom BEFORE INSERT ON leads WHEN NEW.email='boom@a.test' BEGIN SELECT "
      "RAISE(ABORT,'boom refused'); END");
  EXPECT_EQ(import_error(), "database error: boom refused");
  // The first buyer stays because a later failure does not undo the rows before it, and the third
  // is missing because the phase ends at the error.
  EXPECT_EQ(text("SELECT group_concat(email) FROM leads"), "first@a.test");

  // The trigger goes first, so the next failure can only come from the missing rejection table.
  // The leads are emptied so that the count below speaks for this run alone.
  exec("DROP TRIGGER no_boom; DELETE FROM leads; ALTER TABLE lead_rejections RENAME TO lead_rejections_gone");
  // rfind with position 0 only tests how the text begins; the rest is the database's own wording
  // and is left open.
  EXPECT_EQ(import_error().rfind("database error: ", 0), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), 0) << "a rejection that cannot be checked imports nobody";
}

// A large import over a large store: 20,000 buyers, half of them leads stored already (a quarter
// under another spelling of the address), over 20,000 stored leads and a rejection list. Every
// hold of the store lock stays short, and each row ends as a small import leaves it.
TEST_F(BuyerImport, ALargeImportHoldsTheStoreLockBriefly) {
  constexpr int kStored = 20'000;
  constexpr int kBuyers = 20'000;
  // Every fourth stored lead has capitals in its address. Those 5,000 rows are found only if the
  // match ignores case, and a miss would show up as a second row for the same person.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kStored - 1) +
      ") INSERT INTO leads (email, name, source) SELECT CASE WHEN i % 4 = 0 THEN 'Lead' || i || '@Shop.test' "
      "ELSE 'lead' || i || '@shop.test' END, 'Stored ' || i, 'manual' FROM n");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) INSERT INTO "
      "lead_rejections (email, reason) SELECT 'Gone' || i || '@Else.test', 'no' FROM n");
  std::vector<std::string> rows;
  rows.reserve(kBuyers);
  for (int i = 0; i < kBuyers; ++i) {
    // Even buyers are stored leads (lead0, lead2, …), odd ones new; every 100th new one is rejected.
    const std::string address = i % 2 == 0     ? "lead" + std::to_string(i) + "@shop.test"
                                : i % 200 == 1 ? "gone" + std::to_string(i % 1000) + "@else.test"
                                               : "new" + std::to_string(i) + "@fresh.test";
    rows.push_back(
        buyer("b" + std::to_string(i), {{"email", address}, {"name", "Name " + std::to_string(i)}}).dump());
  }
  sync.set_buyer_rows(std::move(rows));

  TavenoSyncResult r;
  db::FileHolds holds;
  {
    // The watch lives only in this block, so the seeding above and the queries below do not count.
    // Its figures are copied out before it ends.
    const db::HoldWatch watch;
    import_released_buyers(*desk, conn, r);
    holds = watch.holds();
  }
  EXPECT_LT(holds.longest, db::kHoldGoal) << holds.longest_site;
  EXPECT_EQ(holds.over_goal, 0);

  // 20,000 / 200 makes 100 rejected. Of the 10,000 odd buyers 9,900 are new, so the store ends
  // with 29,900 leads, and 19,900 carry a buyer's id: the 10,000 updated ones and the 9,900 new.
  const int rejected = kBuyers / 200;
  EXPECT_EQ(r, (TavenoSyncResult{kBuyers / 2 - rejected, rejected, 0, 0}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads"), kStored + kBuyers / 2 - rejected) << "one person, one row";
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads WHERE taveno_lead_id IS NOT NULL"), kBuyers - rejected);
  // One row of each kind: matched under another spelling, without a buyer, matched as written, and
  // new. Without COALESCE the text of lead1 would be NULL, and group_concat would leave it out
  // silently.
  EXPECT_EQ(text("SELECT group_concat(row, ' ') FROM (SELECT email || '|' || name || '|' || source || '|' || "
                 "COALESCE(taveno_lead_id, '-') AS row FROM leads WHERE email IN ('Lead0@Shop.test', "
                 "'lead1@shop.test', 'lead2@shop.test', 'new3@fresh.test') ORDER BY id)"),
            "Lead0@Shop.test|Name 0|manual|b0 lead1@shop.test|Stored 1|manual|- "
            "lead2@shop.test|Name 2|manual|b2 new3@fresh.test|Name 3|tavenoagents|b3");
  // LIKE ignores the case of ASCII letters in SQLite, so this also finds a rejected address stored
  // as "Gone...".
  EXPECT_EQ(number("SELECT COUNT(*) FROM leads WHERE email LIKE 'gone%'"), 0);
}

TEST_F(BuyerImport, APoisonedStoreEndsTheImport) {
  // One importable buyer is waiting, so an import that got past the poisoned lock would go through
  // and be reported by import_error.
  sync.set_buyers(json::array({buyer("b1", {{"email", "a@b.test"}})}));
  poison_store();
  EXPECT_EQ(import_error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace taveno::cloud::test
