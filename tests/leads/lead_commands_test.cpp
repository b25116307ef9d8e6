// Listing, adding, importing and editing leads through the desk's command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_arguments.hpp"
#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Exercises add_lead, import_leads, list_leads and the single-field edits, each on a fresh store,
// checking both the command's answer and the rows it left. This query fixes the shape of the
// expected rows: columns are joined by "|" in the order given here, an empty piece is a stored
// empty text and a missing value is spelled NULL. Ids count up from 1 within a store, so later
// calls can name a lead by the order it was added.
constexpr const char* kLeadColumns =
    "SELECT id, email, name, company, pathway, status, source, notes, agent_id FROM leads ORDER BY id";

TEST(AddLead, NewAddressThenTheSameAddressUpdatesOnlyNameAndCompany) {
  LeadsDesk t;
  EXPECT_EQ(t.ok("add_lead", {{"email", " Ann@X.Test "}}), 1);
  // The address is trimmed and lower-cased before it is stored. Fields left out fall back to
  // pathway "general" and source "manual"; notes become empty text while agent_id stays NULL.
  EXPECT_EQ(t.select(kLeadColumns), Rows{"1|ann@x.test|||general|new|manual||NULL"});

  // The same address in lower case: the same lead, its name filled, its pathway kept.
  EXPECT_EQ(t.ok("add_lead", {{"email", "ann@x.test"}, {"name", " Ann "}, {"pathway", "events"}}), 1);
  EXPECT_EQ(t.select(kLeadColumns), Rows{"1|ann@x.test|Ann||general|new|manual||NULL"});

  EXPECT_EQ(
      t.ok("add_lead", {{"email", "ANN@x.test"}, {"company", "Acme"}, {"source", "fair"}, {"notes", "n"}}),
      1);
  // A blank name and an absent company keep what is stored; notes and source never change.
  EXPECT_EQ(
      t.ok("add_lead", {{"email", "ann@x.test"}, {"name", "   "}, {"company", nullptr}, {"notes", "m"}}), 1);
  EXPECT_EQ(t.select(kLeadColumns), Rows{"1|ann@x.test|Ann|Acme|general|new|manual||NULL"});

  EXPECT_EQ(
      t.ok("add_lead", {{"email", "bo@y.test"}, {"pathway", "fairs"}, {"source", "card"}, {"notes", "met"}}),
      2);
  // Rows come in id order, so index 1 is the second lead. A new address does take the pathway,
  // source and notes that are ignored for a known one.
  EXPECT_EQ(t.select(kLeadColumns)[1], "2|bo@y.test|||fairs|new|card|met|NULL");
}

TEST(AddLead, AnImplausibleAddressWritesNothing) {
  LeadsDesk t;
  // The last three pass the loose test but are no plain address a touch could go to.
  for (const char* bad :
       {"x@y", "a b@c.d", "a@b@c.d", "   ", "x,victim@y.test", "\"x\"@y.test", "x@y.test."}) {
    EXPECT_EQ(t.fails("add_lead", {{"email", bad}, {"name", "N"}}),
              "That doesn't look like an email address.");
  }
  EXPECT_EQ(t.select(kLeadColumns), Rows{});
}

// Characters nobody sees or that only look like letters: refused with their own sentence when
// added, left out when imported; an umlaut domain is an address like any other.
TEST(AddLead, HiddenAndLookAlikeCharactersAreRefusedWithASentence) {
  LeadsDesk t;
  const std::vector<std::string> hidden = {
      "ann@acme\u200b.test", "ann\u202e@acme.test", "\uff41nn@acme.test", "ann@acme.test\ufeff",
      "ann@ac\u00adme.test", "ann\u2060@acme.test", "ann\uff20acme.test"};
  json rows = json::array();
  for (const std::string& bad : hidden) {
    EXPECT_EQ(
        t.fails("add_lead", {{"email", bad}}),
        "This address holds a hidden or look-alike character (such as a zero-width space, a direction "
        "mark or a full-width letter), so no mail server would take it. Type the address again by hand.")
        << bad;
    rows.push_back({{"email", bad}});
  }
  rows.push_back({{"email", "Anna@Müller.test"}});
  // Eight rows go in and one is counted: the seven hidden-character rows are dropped without an
  // error, and the umlaut address is stored in lower case.
  EXPECT_EQ(t.ok("import_leads", {{"rows", rows}}), 1);
  EXPECT_EQ(t.select("SELECT email FROM leads"), Rows{"anna@müller.test"});
}

TEST(ListLeads, EveryFieldInOrderNewestFirstAndTheHigherIdWithinASecond) {
  LeadsDesk t;
  t.clock->set_wall_seconds(1'800'000'100);
  t.ok("add_lead", {{"email", "newest@x.test"}});
  // Turning the clock back makes creation time disagree with id order. Lead 1 is newest at
  // 1800000100, leads 2 and 3 share 1800000000, so 1, 3, 2 is expected, where sorting by id alone
  // would give 3, 2, 1.
  t.clock->set_wall_seconds(1'800'000'000);
  t.ok("add_lead", {{"email", "first@x.test"}});
  t.ok("add_lead", {{"email", "second@x.test"}});
  t.exec(
      "UPDATE leads SET agent_draft='d', agent_fit='f', agent_qualification='q', replied_at=5, "
      "outcome='won', "
      "country='FR', follow_up_at=7, agent_id='a1', answered_at=9, suggested_person='Sam' WHERE id=2");

  // ordered_json keeps the keys as they arrived. Plain json would sort them by name, and comparing
  // the dump could no longer check the field order.
  const auto list = nlohmann::ordered_json::parse(t.answer("list_leads"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[1]["id"], 3);
  EXPECT_EQ(
      list[2].dump(),
      R"({"id":2,"email":"first@x.test","name":"","company":"","pathway":"general","status":"new",)"
      R"("source":"manual","notes":"","created_at":1800000000,"agent_draft":"d","agent_fit":"f",)"
      R"("agent_qualification":"q","suggested_person":"Sam","replied_at":5,"outcome":"won","country":"FR",)"
      R"("follow_up_at":7,"agent_id":"a1","answered_at":9})");
  // Columns without a value reach the page as JSON null, not as empty text.
  EXPECT_EQ(list[1]["outcome"], nullptr);
  EXPECT_EQ(list[1]["agent_id"], nullptr);
}

TEST(ImportLeads, CountsOnlyNewPlausibleAddresses) {
  LeadsDesk t;
  t.ok("add_lead", {{"email", "stored@x.test"}, {"name", "Kept"}});
  // One address already stored in another letter case, one that is no address, and a new one with
  // blanks around it, a null company and an unknown key, which is ignored.
  const json rows =
      json::array({{{"email", "Stored@X.test"}, {"name", "Other"}},
                   {{"email", "no-at-sign"}},
                   {{"email", " New@X.test "}, {"name", " Bo "}, {"company", nullptr}, {"extra", 1}}});
  EXPECT_EQ(t.ok("import_leads", {{"rows", rows}}), 1);
  EXPECT_EQ(t.ok("import_leads", {{"rows", rows}}), 0);
  EXPECT_EQ(t.ok("import_leads", {{"rows", json::array()}}), 0);
  EXPECT_EQ(
      t.ok("import_leads", {{"rows", {{{"email", "Case@x.test"}}, {{"email", "case@X.TEST"}, {"name", "2"}}}},
                            {"pathway", "fairs"},
                            {"source", "card"}}),
      1);
  // An import does not touch a lead that exists, so "Kept" stays. Imported leads default to source
  // "import" and have NULL notes, where add_lead stores empty text.
  EXPECT_EQ(t.select(kLeadColumns), (Rows{"1|stored@x.test|Kept||general|new|manual||NULL",
                                          "2|new@x.test|Bo||general|new|import|NULL|NULL",
                                          "3|case@x.test|||fairs|new|card|NULL|NULL"}));
}

TEST(ImportLeads, AgentIdIsKeptAsSentUnlessBlankWhereasSetLeadAgentTrimsIt) {
  LeadsDesk t;
  t.ok("import_leads", {{"rows", {{{"email", "a@x.test"}}}}, {"agentId", "   "}});
  t.ok("import_leads", {{"rows", {{{"email", "b@x.test"}}}}, {"agentId", " a1 "}});
  EXPECT_EQ(t.select("SELECT agent_id FROM leads ORDER BY id"), (Rows{"NULL", " a1 "}));

  struct Case {
    json agent;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {" a1 ", "a1"}, {"", "NULL"}, {"a2", "a2"}, {nullptr, "NULL"}, {"\t ", "NULL"}};
  for (const Case& c : cases) {
    t.ok("set_lead_agent", {{"id", 2}, {"agentId", c.agent}});
    EXPECT_EQ(t.select("SELECT agent_id FROM leads WHERE id=2"), Rows{c.stored}) << c.agent.dump();
  }
  // The last case left NULL behind, so an agent is set first; otherwise the call without agentId
  // would have nothing to clear.
  t.ok("set_lead_agent", {{"id", 2}, {"agentId", "a3"}});
  t.ok("set_lead_agent", {{"id", 2}});
  EXPECT_EQ(t.select("SELECT agent_id FROM leads WHERE id=2"), Rows{"NULL"});
}

TEST(ImportLeads, AFailingRowKeepsTheRowsBeforeItAndReportsTheStoreText) {
  LeadsDesk t;
  t.exec(
      "CREATE TEMP TRIGGER refuse_c BEFORE INSERT ON leads WHEN NEW.email = 'c@x.test' "
      "BEGIN SELECT RAISE(ABORT, 'no room for c'); END");
  const json rows = json::array(
      {{{"email", "a@x.test"}}, {{"email", "b@x.test"}}, {{"email", "C@x.test"}}, {{"email", "d@x.test"}}});
  EXPECT_EQ(t.fails("import_leads", {{"rows", rows}}), "database error: no room for c");
  EXPECT_EQ(t.select("SELECT email FROM leads ORDER BY id"), (Rows{"a@x.test", "b@x.test"}));
  // Nothing is left open: the next command writes and commits as usual.
  EXPECT_EQ(t.ok("add_lead", {{"email", "e@x.test"}}), 3);
}

TEST(ImportLeads, ARowWithoutAnAddressRefusesTheWholeImport) {
  LeadsDesk t;
  const std::string text =
      t.fails("import_leads", {{"rows", {{{"email", "a@x.test"}}, {{"name", "no address"}}}}});
  EXPECT_TRUE(text.starts_with(app::argument_error_text("rows", "import_leads", ""))) << text;
  EXPECT_EQ(t.select("SELECT email FROM leads"), Rows{});
}

TEST(LeadEdits, FollowUpStatusAndPathway) {
  LeadsDesk t;
  t.ok("add_lead", {{"email", "a@x.test"}});
  t.ok("set_lead_followup", {{"leadId", 1}, {"at", 1'800'000'000}});
  // Zero and negative times are refused and leave the stored time alone; 1, tried further down, is
  // accepted.
  for (const int at : {-5, 0}) {
    EXPECT_EQ(t.fails("set_lead_followup", {{"leadId", 1}, {"at", at}}), "follow-up date is not valid");
  }
  EXPECT_EQ(t.select("SELECT follow_up_at FROM leads"), Rows{"1800000000"});
  EXPECT_EQ(t.ok("set_lead_followup", {{"leadId", 1}, {"at", nullptr}}), nullptr);
  EXPECT_EQ(t.select("SELECT follow_up_at FROM leads"), Rows{"NULL"});
  t.ok("set_lead_followup", {{"leadId", 1}, {"at", 1}});
  EXPECT_EQ(t.select("SELECT follow_up_at FROM leads"), Rows{"1"});
  t.ok("set_lead_followup", {{"leadId", 1}});
  EXPECT_EQ(t.select("SELECT follow_up_at FROM leads"), Rows{"NULL"});

  // Status and pathway are stored exactly as given, whatever they are.
  EXPECT_EQ(t.ok("set_lead_status", {{"id", 1}, {"status", " Booked call "}}), nullptr);
  EXPECT_EQ(t.ok("set_lead_pathway", {{"id", 1}, {"pathway", " Trade Shows"}}), nullptr);
  const json lead = t.ok("list_leads").at(0);
  EXPECT_EQ(lead["status"], " Booked call ");
  EXPECT_EQ(lead["pathway"], " Trade Shows");

  // An id that names no lead is no error.
  for (const char* name : {"set_lead_status", "set_lead_pathway"}) {
    // Both commands get both texts, so each one also has to ignore the key it does not use.
    EXPECT_EQ(t.ok(name, {{"id", 99}, {"status", "x"}, {"pathway", "x"}}), nullptr) << name;
  }
  EXPECT_EQ(t.ok("set_lead_followup", {{"leadId", 99}, {"at", 5}}), nullptr);
}

}  // namespace
}  // namespace taveno::leads
