// The route collapse through the desk's command table: which pathway each agent keeps, what
// moves, what is backed up, and that a failure leaves everything as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

void pathway(LeadsDesk& t, const std::string& agent, const std::string& key) {
  t.ok("save_pathway", {{"key", key}, {"label", key}, {"description", ""}, {"sort", 0}, {"agentId", agent}});
}

void leads_on(LeadsDesk& t, const std::string& agent, const std::string& key, int count) {
  static int next = 0;
  for (int i = 0; i < count; ++i) {
    t.exec("INSERT INTO leads (email, pathway, agent_id) VALUES ('l" + std::to_string(++next) +
           "@x.test', '" + key + "', " + (agent.empty() ? std::string("NULL") : "'" + agent + "'") + ")");
  }
}

void templates_for(LeadsDesk& t, const json& agent, const std::string& key, int steps) {
  json touches = json::array();
  for (int s = 1; s <= steps; ++s) {
    touches.push_back(
        {{"step", s}, {"day_offset", 2 * s}, {"subject", key + std::to_string(s)}, {"body", "B"}});
  }
  t.ok("save_outreach_templates", {{"pathwayKey", key}, {"touches", touches}, {"agentId", agent}});
}

Rows pathway_rows(LeadsDesk& t) {
  return t.select("SELECT COALESCE(agent_id,'-') || '/' || key FROM pathways ORDER BY id");
}

Rows lead_routes(LeadsDesk& t) {
  return t.select("SELECT COALESCE(agent_id,'-') || '/' || pathway FROM leads ORDER BY id");
}

Rows backup(LeadsDesk& t) {
  return t.select("SELECT COALESCE(value,'NULL') FROM settings WHERE key='routes_backup_v1'");
}

TEST(CollapseRoutes, WithoutAgentPathwaysNothingIsWritten) {
  LeadsDesk t;
  pathway(t, "", "general");
  t.exec("UPDATE pathways SET agent_id=NULL");
  pathway(t, "", "events");
  templates_for(t, nullptr, "events", 2);
  leads_on(t, "", "events", 1);
  EXPECT_EQ(t.answer("collapse_routes", {{"keep", "general"}}),
            R"({"agents_collapsed":0,"routes_removed":0,"leads_moved":0,"touches_backed_up":0,"kept":[]})");
  EXPECT_EQ(pathway_rows(t), (Rows{"-/general", "/events"}));
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM outreach_templates"), Rows{"2"});
  EXPECT_EQ(backup(t), Rows{});
}

TEST(CollapseRoutes, EachAgentKeepsOnePathwayAndTheOthersAreBackedUp) {
  LeadsDesk t;
  // a1: general and events, keep by name. Its events templates go to the backup.
  pathway(t, "a1", "general");
  pathway(t, "a1", "events");
  templates_for(t, "a1", "events", 2);
  templates_for(t, "a1", "general", 1);
  leads_on(t, "a1", "events", 2);
  leads_on(t, "a1", "general", 1);
  // a2: events (older) and fairs with three leads each: the newer wins.
  pathway(t, "a2", "events");
  pathway(t, "a2", "fairs");
  leads_on(t, "a2", "events", 3);
  leads_on(t, "a2", "fairs", 3);
  // a3: "General" is not "general"; the lead counts decide.
  pathway(t, "a3", "fairs");
  t.exec("INSERT INTO pathways (agent_id, key, label) VALUES ('a3', 'General', 'General')");
  leads_on(t, "a3", "fairs", 2);
  leads_on(t, "a3", "General", 1);
  // a4 has one pathway; a lead of a4 on a key without a pathway row keeps its key.
  pathway(t, "a4", "solo");
  leads_on(t, "a4", "ghost", 1);
  // Others on removed keys keep them: a shared pathway, a lead without an agent, another agent.
  pathway(t, "", "events");
  templates_for(t, "", "events", 1);
  leads_on(t, "", "events", 1);
  leads_on(t, "a4", "events", 1);

  const std::string report = t.answer("collapse_routes", {{"keep", "general"}});
  EXPECT_EQ(report, R"x({"agents_collapsed":3,"routes_removed":3,"leads_moved":6,"touches_backed_up":2,)x"
                    R"x("kept":["a1:general","a2:fairs","a3:fairs","a4:solo (already one)"]})x");
  EXPECT_EQ(pathway_rows(t), (Rows{"a1/general", "a2/fairs", "a3/fairs", "a4/solo", "/events"}));
  EXPECT_EQ(lead_routes(t), (Rows{"a1/general", "a1/general", "a1/general", "a2/fairs", "a2/fairs",
                                  "a2/fairs", "a2/fairs", "a2/fairs", "a2/fairs", "a3/fairs", "a3/fairs",
                                  "a3/fairs", "a4/ghost", "-/events", "a4/events"}));
  EXPECT_EQ(
      t.select("SELECT COALESCE(agent_id,'-') || '/' || pathway_key || '/' || step FROM outreach_templates "
               "ORDER BY id"),
      (Rows{"a1/general/1", "/events/1"}));
  EXPECT_EQ(backup(t),
            Rows{R"([{"agent_id":"a1","route":"events","touches":[{"body":"B","day_offset":2,"step":1,)"
                 R"("subject":"events1"},{"body":"B","day_offset":4,"step":2,"subject":"events2"}]},)"
                 R"({"agent_id":"a2","route":"events","touches":[]},)"
                 R"({"agent_id":"a3","route":"General","touches":[]}])"});

  // a4's leads on keys without a row give it more pathways again at the next listing.
  t.ok("list_pathways");
  EXPECT_EQ(t.select("SELECT key FROM pathways WHERE agent_id='a4' ORDER BY key"),
            (Rows{"events", "ghost", "solo"}));
}

TEST(CollapseRoutes, RunsAppendToTheBackupInOrder) {
  LeadsDesk t;
  pathway(t, "a1", "general");
  pathway(t, "a1", "events");
  ASSERT_EQ(t.ok("collapse_routes", {{"keep", "general"}})["routes_removed"], 1);
  pathway(t, "a1", "fairs");
  templates_for(t, "a1", "fairs", 1);
  ASSERT_EQ(t.ok("collapse_routes", {{"keep", "general"}})["touches_backed_up"], 1);
  EXPECT_EQ(backup(t),
            Rows{R"([{"agent_id":"a1","route":"events","touches":[]},{"agent_id":"a1","route":"fairs",)"
                 R"("touches":[{"body":"B","day_offset":2,"step":1,"subject":"fairs1"}]}])"});
  // A run that removes nothing leaves the backup alone.
  EXPECT_EQ(t.ok("collapse_routes", {{"keep", "general"}})["kept"],
            json::array({"a1:general (already one)"}));
  EXPECT_EQ(backup(t).size(), 1u);
}

TEST(CollapseRoutes, ABackupThatIsNotAnArrayIsReplaced) {
  for (const char* stored : {R"({"agent_id":"a0"})", "not json", "\"[]\""}) {
    SCOPED_TRACE(stored);
    LeadsDesk t;
    t.ok("set_setting", {{"key", "routes_backup_v1"}, {"value", stored}});
    pathway(t, "a1", "general");
    pathway(t, "a1", "events");
    t.ok("collapse_routes", {{"keep", "general"}});
    EXPECT_EQ(backup(t), Rows{R"([{"agent_id":"a1","route":"events","touches":[]}])"});
  }
}

TEST(CollapseRoutes, ANullBackupFailsTheRunAndNothingChanges) {
  LeadsDesk t;
  t.exec("INSERT INTO settings (key, value) VALUES ('routes_backup_v1', NULL)");
  pathway(t, "a1", "general");
  pathway(t, "a1", "events");
  templates_for(t, "a1", "events", 1);
  leads_on(t, "a1", "events", 1);
  const std::string text = t.fails("collapse_routes", {{"keep", "general"}});
  EXPECT_TRUE(text.starts_with("database error: invalid column type Null")) << text;
  EXPECT_EQ(pathway_rows(t), (Rows{"a1/general", "a1/events"}));
  EXPECT_EQ(lead_routes(t), Rows{"a1/events"});
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM outreach_templates"), Rows{"1"});
  EXPECT_EQ(backup(t), Rows{"NULL"});
  // The transaction is closed: the store takes the next write.
  pathway(t, "a1", "fairs");
  EXPECT_EQ(pathway_rows(t).size(), 3u);
}

}  // namespace
}  // namespace taveno::leads
