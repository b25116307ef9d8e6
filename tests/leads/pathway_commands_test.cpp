// Pathways and their outreach templates through the desk's command table.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_arguments.hpp"
#include "core/debug_log.hpp"
#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Checks pathways and outreach templates, two tables tied by key and owner, where the owner is an
// agent id and NULL or '' stands for the shared one. Saving and deleting work on one owner's rows
// at a time. Listing pathways can also write: it puts back pathways that an agent's leads still
// name and logs one line for that. Tests therefore read the table with this query when they want
// the rows as they stand, and use listed() when the restoring or the order matters.
constexpr const char* kPathwayRows =
    "SELECT id, COALESCE(agent_id,'NULL'), key, label, description, sort FROM pathways ORDER BY id";

// Each listed pathway as "owner/key/label/description/sort", "-" for a shared owner.
Rows listed(LeadsDesk& t) {
  Rows out;
  for (const json& p : t.ok("list_pathways")) {
    // An owner of '' becomes an empty piece, not "-", so expected rows show which of the two
    // shared forms is stored.
    const std::string owner = p["agent_id"].is_null() ? "-" : p["agent_id"].get<std::string>();
    out.push_back(owner + "/" + p["key"].get<std::string>() + "/" + p["label"].get<std::string>() + "/" +
                  p["description"].get<std::string>() + "/" + std::to_string(p["sort"].get<int>()));
  }
  return out;
}

// The restore lines of the debug log, without their time stamps.
Rows restore_lines() {
  Rows out;
  // The text needs a name of its own: the regex iterators point into it and would dangle on a
  // temporary.
  const std::string log = testkit::debug_log_text();
  // Group 1 takes the message after the digits of the time stamp; other log lines do not match and
  // are passed over.
  const std::regex line("[0-9]+ (playbook: [^\n]*)\n");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

json touch(int step, int day_offset, const std::string& subject) {
  return {{"step", step}, {"day_offset", day_offset}, {"subject", subject}, {"body", "Hello " + subject}};
}

// Each listed template as "owner/key/step/day_offset/subject", "-" for a shared owner.
Rows templates(LeadsDesk& t) {
  Rows out;
  for (const json& tm : t.ok("list_outreach_templates")) {
    const std::string owner = tm["agent_id"].is_null() ? "-" : tm["agent_id"].get<std::string>();
    out.push_back(owner + "/" + tm["pathway_key"].get<std::string>() + "/" +
                  std::to_string(tm["step"].get<int>()) + "/" + std::to_string(tm["day_offset"].get<int>()) +
                  "/" + tm["subject"].get<std::string>());
  }
  return out;
}

TEST(ListPathways, AnEmptyStoreListsNothingAndLogsNothing) {
  LeadsDesk t;
  EXPECT_EQ(t.ok("list_pathways"), json::array());
  EXPECT_EQ(testkit::debug_log_text(), "");
}

TEST(ListPathways, RestoresEachRouteAnAgentsLeadsStillPointAtOnce) {
  LeadsDesk t;
  // Takes out faults recorded earlier, so the check after the listing sees only what the listing
  // itself reported.
  core::take_faults();
  // Two leads of a1 name the same key and need one pathway between them. The "fairs" leads have no
  // agent, NULL or '', and nothing is restored for them.
  t.exec(
      "INSERT INTO leads (email, pathway, agent_id) VALUES ('a@x.test', 'cold_call-intro', 'a1'), "
      "('b@x.test', 'cold_call-intro', 'a1'), ('c@x.test', 'fairs', NULL), ('d@x.test', 'fairs', '')");
  // The label comes from the key, with "_" and "-" turned into blanks and a capital first letter;
  // the restored pathway has no description and sort 100.
  EXPECT_EQ(
      t.answer("list_pathways"),
      R"([{"key":"cold_call-intro","label":"Cold call intro","description":"","sort":100,"agent_id":"a1"}])");
  EXPECT_EQ(restore_lines(), Rows{"playbook: restored 1 route(s) that leads still pointed at (expected)"});
  EXPECT_TRUE(core::take_faults().empty());

  // Nothing is missing any more: the next listing restores and logs nothing.
  EXPECT_EQ(listed(t), Rows{"a1/cold_call-intro/Cold call intro//100"});
  // The log keeps growing over the test, so a count still at 1 means the second listing added no
  // line.
  EXPECT_EQ(restore_lines().size(), 1u);
}

TEST(ListPathways, AnAgentWhoseLeadsNameNoRouteGetsGeneralFirstInItsGroup) {
  LeadsDesk t;
  t.exec(
      "INSERT INTO leads (email, pathway, agent_id) VALUES ('a@x.test', 'general', 'a2'), "
      "('b@x.test', '', 'a1'), ('c@x.test', '', 'a1')");
  // The lead that names "general" gets it back with sort 100, while a1, whose leads have only
  // blank pathways, gets "general" with sort 0.
  EXPECT_EQ(listed(t), (Rows{"a1/general/General//0", "a2/general/General//100"}));
  EXPECT_EQ(restore_lines(), Rows{"playbook: restored 2 route(s) that leads still pointed at (expected)"});
}

TEST(ListPathways, SharedFirstThenBySortThenByAge) {
  LeadsDesk t;
  t.ok("save_pathway", {{"key", "b"}, {"label", "B"}, {"description", ""}, {"sort", 0}, {"agentId", "a1"}});
  t.ok("save_pathway",
       {{"key", "s"}, {"label", "S"}, {"description", ""}, {"sort", 5}, {"agentId", nullptr}});
  t.ok("save_pathway", {{"key", "a"}, {"label", "A"}, {"description", ""}, {"sort", 0}, {"agentId", "a1"}});
  t.ok("save_pathway", {{"key", "z"}, {"label", "Z"}, {"description", ""}, {"sort", -1}, {"agentId", "a9"}});
  // The empty-text owner is the shared one, yet it lists among the agents' rows.
  t.ok("save_pathway", {{"key", "e"}, {"label", "E"}, {"description", ""}, {"sort", 0}, {"agentId", ""}});
  // The NULL owner comes first in spite of its sort 5. The rest go by sort, -1 before 0, and the
  // three with 0 keep the order of saving: b, a, e. The agent id does not decide, as a9 before a1
  // shows.
  EXPECT_EQ(listed(t), (Rows{"-/s/S//5", "a9/z/Z//-1", "a1/b/B//0", "a1/a/A//0", "/e/E//0"}));
}

TEST(SavePathway, NormalisesTheKeyTrimsTheTextsAndUpdatesInPlace) {
  LeadsDesk t;
  // The key is trimmed and lower-cased and its inner blank becomes "_", while label and
  // description are only trimmed.
  EXPECT_EQ(t.ok("save_pathway", {{"key", "  Trade Shows  "},
                                  {"label", " Trade shows "},
                                  {"description", " Stands "},
                                  {"sort", 3},
                                  {"agentId", nullptr}}),
            nullptr);
  EXPECT_EQ(t.select(kPathwayRows), Rows{"1|NULL|trade_shows|Trade shows|Stands|3"});

  t.ok("save_pathway", {{"key", "other"}, {"label", "O"}, {"description", ""}, {"sort", 0}});
  // The shared owner written as '' is the NULL-owned row: updated in place, its agent_id kept.
  t.ok("save_pathway",
       {{"key", "TRADE SHOWS"}, {"label", "Fairs"}, {"description", "d"}, {"sort", 9}, {"agentId", ""}});
  EXPECT_EQ(t.select(kPathwayRows), (Rows{"1|NULL|trade_shows|Fairs|d|9", "2|NULL|other|O||0"}));
  // Another agent's row of the same key is a pathway of its own.
  t.ok("save_pathway",
       {{"key", "trade_shows"}, {"label", "Mine"}, {"description", ""}, {"sort", 0}, {"agentId", "a1"}});
  EXPECT_EQ(t.select(kPathwayRows).at(2), "3|a1|trade_shows|Mine||0");
}

TEST(SavePathway, ABlankKeyOrLabelIsRefused) {
  LeadsDesk t;
  // The last pair holds a no-break space, which counts as blank as well.
  for (const auto& [key, label] : std::vector<std::pair<const char*, const char*>>{
           {"   ", "Label"}, {"key", " \t "}, {"", ""}, {"\u00a0", "Label"}}) {
    EXPECT_EQ(t.fails("save_pathway", {{"key", key}, {"label", label}, {"description", ""}, {"sort", 0}}),
              "A pathway needs a name.")
        << key << "/" << label;
  }
  EXPECT_EQ(t.select(kPathwayRows), Rows{});
}

TEST(DeletePathway, TakesTheOwnersTemplatesAndComesBackWhileLeadsUseIt) {
  LeadsDesk t;
  t.ok("save_pathway",
       {{"key", "events"}, {"label", "My events"}, {"description", "x"}, {"sort", 2}, {"agentId", "a1"}});
  t.ok("save_outreach_templates",
       {{"pathwayKey", "events"}, {"touches", {touch(1, 0, "a")}}, {"agentId", "a1"}});
  t.ok("save_outreach_templates",
       {{"pathwayKey", "events"}, {"touches", {touch(1, 0, "s")}}, {"agentId", nullptr}});
  t.exec("INSERT INTO leads (email, pathway, agent_id) VALUES ('a@x.test', 'events', 'a1')");
  // The pathway still exists, so listing it restores nothing; this makes sure that the restore
  // line seen later comes from the delete.
  EXPECT_TRUE(listed(t).size() == 1 && restore_lines().empty());

  EXPECT_EQ(t.ok("delete_pathway", {{"key", "events"}, {"agentId", "a1"}}), nullptr);
  EXPECT_EQ(templates(t), Rows{"-/events/1/0/s"});
  // The lead still names "events", so the listing makes the pathway anew from the key: the label
  // "My events", the description "x" and the sort 2 are lost.
  EXPECT_EQ(listed(t), Rows{"a1/events/Events//100"});
  EXPECT_EQ(restore_lines(), Rows{"playbook: restored 1 route(s) that leads still pointed at (expected)"});
  EXPECT_EQ(t.select("SELECT pathway FROM leads"), Rows{"events"});

  EXPECT_EQ(t.ok("delete_pathway", {{"key", "never"}}), nullptr);
  // The shared owner, named by '' or by null.
  EXPECT_EQ(t.ok("delete_pathway", {{"key", "events"}, {"agentId", ""}}), nullptr);
  // The templates were saved with a null owner, yet deleting with '' reaches them.
  EXPECT_EQ(templates(t), Rows{});
}

TEST(MovePathway, HandsOverTheRowAndItsTemplatesButNeverTheLeads) {
  LeadsDesk t;
  t.ok("save_pathway",
       {{"key", "events"}, {"label", "E"}, {"description", ""}, {"sort", 0}, {"agentId", "a1"}});
  t.ok("save_outreach_templates",
       {{"pathwayKey", "events"}, {"touches", {touch(1, 0, "a"), touch(2, 3, "b")}}, {"agentId", "a1"}});
  t.exec("INSERT INTO leads (email, pathway, agent_id) VALUES ('a@x.test', 'events', 'a1')");

  EXPECT_EQ(t.ok("move_pathway", {{"key", "events"}, {"fromAgentId", "a1"}, {"toAgentId", "a2"}}), nullptr);
  // Reads the table directly, since list_pathways would restore "events" for a1, whose lead still
  // names it.
  EXPECT_EQ(t.select("SELECT agent_id, key FROM pathways"), Rows{"a2|events"});
  EXPECT_EQ(templates(t), (Rows{"a2/events/1/0/a", "a2/events/2/3/b"}));
  EXPECT_EQ(t.select("SELECT agent_id, pathway FROM leads"), Rows{"a1|events"});

  // To the shared owner, written NULL.
  EXPECT_EQ(t.ok("move_pathway", {{"key", "events"}, {"fromAgentId", "a2"}, {"toAgentId", nullptr}}),
            nullptr);
  EXPECT_EQ(t.select("SELECT agent_id FROM pathways"), Rows{"NULL"});
  EXPECT_EQ(t.select("SELECT DISTINCT COALESCE(agent_id,'NULL') FROM outreach_templates"), Rows{"NULL"});
}

TEST(MovePathway, EqualOwnersAnswerAtOnceAndAClashChangesNothing) {
  LeadsDesk t;
  t.ok("save_pathway", {{"key", "events"}, {"label", "E"}, {"description", ""}, {"sort", 0}});
  t.ok("save_pathway",
       {{"key", "events"}, {"label", "E"}, {"description", ""}, {"sort", 0}, {"agentId", "a1"}});
  const Rows before = t.select(kPathwayRows);

  // With equal owners the clash check must not run, or a1's own pathway would be taken for a
  // clash. An absent owner equals null, so the second and third calls count as equal too.
  for (const json& args : {json{{"key", "events"}, {"fromAgentId", "a1"}, {"toAgentId", "a1"}},
                           json{{"key", "events"}}, json{{"key", "nowhere"}, {"fromAgentId", nullptr}}}) {
    EXPECT_EQ(t.ok("move_pathway", args), nullptr) << args;
  }
  const std::string clash = "That owner already has a route with this name. Rename one of them first.";
  // Null and '' differ for the first test, so the move is tried; the check counts the pathway itself.
  EXPECT_EQ(t.fails("move_pathway", {{"key", "events"}, {"fromAgentId", nullptr}, {"toAgentId", ""}}), clash);
  // No toAgentId means the shared owner, which already holds "events".
  EXPECT_EQ(t.fails("move_pathway", {{"key", "events"}, {"fromAgentId", "a1"}}), clash);
  EXPECT_EQ(t.select(kPathwayRows), before);
  // A source owner without the pathway moves nothing and still answers.
  EXPECT_EQ(t.ok("move_pathway", {{"key", "events"}, {"fromAgentId", "a7"}, {"toAgentId", "a8"}}), nullptr);
  EXPECT_EQ(t.select(kPathwayRows), before);
}

TEST(MovePathway, AFailingSecondUpdateRollsBackTheTemplatesToo) {
  LeadsDesk t;
  t.ok("save_pathway",
       {{"key", "events"}, {"label", "E"}, {"description", ""}, {"sort", 0}, {"agentId", "a1"}});
  t.ok("save_outreach_templates",
       {{"pathwayKey", "events"}, {"touches", {touch(1, 0, "a")}}, {"agentId", "a1"}});
  t.exec(
      "CREATE TEMP TRIGGER frozen BEFORE UPDATE ON pathways BEGIN SELECT RAISE(ABORT, 'routes are frozen'); "
      "END");
  EXPECT_EQ(t.fails("move_pathway", {{"key", "events"}, {"fromAgentId", "a1"}, {"toAgentId", "a2"}}),
            "database error: routes are frozen");
  // The templates had already moved to a2 when the failure came; finding them under a1 shows that
  // both updates share one transaction.
  EXPECT_EQ(templates(t), Rows{"a1/events/1/0/a"});
  EXPECT_EQ(t.select("SELECT agent_id FROM pathways"), Rows{"a1"});
}

TEST(OutreachTemplates, ASaveReplacesOnlyItsOwnersSeries) {
  LeadsDesk t;
  // Steps are sent as 3, 1, 2 to show that the listing sorts by step; the negative day offset is
  // stored as sent.
  t.ok("save_outreach_templates", {{"pathwayKey", "general"},
                                   {"touches", {touch(3, 9, "c"), touch(1, 0, "a"), touch(2, -4, "b")}},
                                   {"agentId", nullptr}});
  t.ok("save_outreach_templates",
       {{"pathwayKey", "general"}, {"touches", {touch(1, 0, "x")}}, {"agentId", "a1"}});
  t.ok("save_outreach_templates",
       {{"pathwayKey", "aaa"}, {"touches", {touch(1, 0, "y")}}, {"agentId", "a2"}});
  // Shared templates come first, then the key decides before the owner: "aaa" of a2 stands ahead
  // of "general" of a1.
  EXPECT_EQ(templates(t), (Rows{"-/general/1/0/a", "-/general/2/-4/b", "-/general/3/9/c", "a2/aaa/1/0/y",
                                "a1/general/1/0/x"}));
  // Texts are stored exactly as sent.
  EXPECT_EQ(
      nlohmann::ordered_json::parse(t.answer("list_outreach_templates")).at(0).dump(),
      R"({"pathway_key":"general","step":1,"day_offset":0,"subject":"a","body":"Hello a","agent_id":null})");

  // '' is the shared owner: it replaces the NULL series, and its rows list among the agents'.
  t.ok("save_outreach_templates",
       {{"pathwayKey", "general"}, {"touches", {touch(7, 1, "z"), touch(8, 2, "zz")}}, {"agentId", ""}});
  EXPECT_EQ(templates(t), (Rows{"a2/aaa/1/0/y", "a1/general/1/0/x", "/general/7/1/z", "/general/8/2/zz"}));

  // An empty series deletes only that owner's templates of that key.
  t.ok("save_outreach_templates", {{"pathwayKey", "general"}, {"touches", json::array()}, {"agentId", "a1"}});
  EXPECT_EQ(templates(t), (Rows{"a2/aaa/1/0/y", "/general/7/1/z", "/general/8/2/zz"}));
}

TEST(OutreachTemplates, ARepeatedStepKeepsTheOldSeries) {
  LeadsDesk t;
  t.ok("save_outreach_templates", {{"pathwayKey", "general"}, {"touches", {touch(1, 0, "old")}}});
  // Two touches with step 2 break the unique constraint. The old series must come back whole and
  // "new" must not stay, so the delete and the inserts succeed or fail together.
  const std::string text =
      t.fails("save_outreach_templates",
              {{"pathwayKey", "general"}, {"touches", {touch(2, 0, "new"), touch(2, 3, "again")}}});
  EXPECT_TRUE(text.starts_with("database error: UNIQUE constraint failed")) << text;
  EXPECT_EQ(templates(t), Rows{"-/general/1/0/old"});
}

TEST(OutreachTemplates, AKeyWithoutAPathwayAndTheArrayFormOfATouch) {
  LeadsDesk t;
  // A touch may be sent as an array in the order step, day offset, subject, body. The key is kept
  // as sent, with its capitals and blanks, whereas save_pathway would normalise it.
  t.ok("save_outreach_templates", {{"pathwayKey", "No Such Route"},
                                   {"touches", json::array({json::array({1, 2, "s", "b"})})},
                                   {"agentId", "a1"}});
  EXPECT_EQ(templates(t), Rows{"a1/No Such Route/1/2/s"});
  // Saving templates does not create the pathway they belong to.
  EXPECT_EQ(t.select(kPathwayRows), Rows{});

  // A touch without its body is refused before the store is touched.
  const std::string text =
      t.fails("save_outreach_templates", {{"pathwayKey", "No Such Route"},
                                          {"touches", {{{"step", 1}, {"day_offset", 0}, {"subject", "s"}}}},
                                          {"agentId", "a1"}});
  EXPECT_TRUE(text.starts_with(app::argument_error_text("touches", "save_outreach_templates", ""))) << text;
  // The series saved first is unchanged, although an accepted save for this key and owner would
  // have replaced it.
  EXPECT_EQ(templates(t), Rows{"a1/No Such Route/1/2/s"});
}

}  // namespace
}  // namespace taveno::leads
