// The lead, outcome, pathway, template and collapse commands, and the sequence, contact list,
// follow-up, hidden-people and finder commands, in the desk's table: each has its handler, reads
// its arguments strictly, and reports a poisoned store lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_arguments.hpp"
#include "app/command_table.hpp"
#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Looks up command rows by name in the shared command table, then drives some of the same commands
// through a LeadsDesk. The first two tests read the row alone (handler, owner and database
// declaration) and run nothing. The last two go through fails(): one shows that a badly typed
// argument leaves the store as it was, the other that a poisoned lock gives one fixed text
// whichever command meets it.
TEST(LeadCommandRows, EveryRowHasItsHandlerAndKeepsItsOwner) {
  struct Row {
    const char* name;
    int owner;
  };
  // Owners differ within one feature, so each row states its own: list_pathways belongs to 10
  // while save_pathway belongs to 9.
  const std::vector<Row> rows = {
      {"list_leads", 9},
      {"add_lead", 9},
      {"import_leads", 9},
      {"set_lead_pathway", 9},
      {"set_lead_status", 9},
      {"set_lead_agent", 9},
      {"set_lead_followup", 9},
      {"set_lead_outcome", 9},
      {"delete_lead", 9},
      {"undo_lead_rejection", 9},
      {"list_lead_rejections", 10},
      {"list_pathways", 10},
      {"save_pathway", 9},
      {"delete_pathway", 9},
      {"move_pathway", 9},
      {"list_outreach_templates", 10},
      {"save_outreach_templates", 10},
      {"collapse_routes", 9},
  };
  for (const Row& row : rows) {
    const app::CommandSpec* def = app::find_command(app::command_table(), row.name);
    // Must be an ASSERT, because the checks below dereference def; a missing name therefore ends
    // the test at that row.
    ASSERT_NE(def, nullptr) << row.name;
    EXPECT_NE(def->handler, &app::not_available) << row.name;
    EXPECT_EQ(def->owner, row.owner) << row.name;
    EXPECT_TRUE(def->declares_db()) << row.name;
  }
}

TEST(PipelineCommandRows, EverySequenceListFollowupAndFinderRowHasItsHandler) {
  const std::vector<const char*> rows = {
      "create_sequence", "list_sequences",     "update_touch",    "set_sequence_status", "replan_sequence",
      "create_list",     "rename_list",        "delete_list",     "list_lists",          "list_members",
      "add_list_member", "remove_list_member", "list_followups",  "snooze_followup",     "dismiss_followup",
      "hide_person",     "unhide_person",      "find_lead_reply", "find_bounce_message",
  };
  for (const char* name : rows) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
    EXPECT_EQ(def->owner, 9) << name;
    EXPECT_TRUE(def->declares_db()) << name;
  }
}

TEST(LeadCommandRows, ArgumentsOfTheWrongKindAreRefusedBeforeTheStore) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // Each case names the key that must be blamed. For import_leads the bad email sits inside a row,
  // yet the key reported is the outer "rows". Numbers are not converted: the text "1" and the
  // fraction 1.5 are both refused as ids.
  const std::vector<Case> cases = {
      {"add_lead", {{"name", "N"}}, "email"},
      {"add_lead", {{"email", "a@x.test"}, {"name", 5}}, "name"},
      {"import_leads", {{"rows", {{{"email", 7}}}}}, "rows"},
      {"set_lead_followup", {{"leadId", 1}, {"at", "soon"}}, "at"},
      {"set_lead_outcome", {{"leadId", "1"}, {"outcome", "won"}}, "leadId"},
      {"delete_lead", {{"id", 1.5}}, "id"},
      {"save_pathway", {{"key", "k"}, {"label", "L"}, {"description", ""}}, "sort"},
      {"move_pathway", {{"key", "k"}, {"toAgentId", 3}}, "toAgentId"},
      {"save_outreach_templates", {{"pathwayKey", "k"}}, "touches"},
      {"collapse_routes", {{"keep", nullptr}}, "keep"},
  };
  LeadsDesk t;
  // Gives the before and after comparison a row to lose; with no leads, an unwanted delete or
  // update would go unnoticed.
  t.ok("add_lead", {{"email", "a@x.test"}});
  const Rows before = t.select("SELECT * FROM leads");
  for (const Case& c : cases) {
    const std::string text = t.fails(c.command, c.args);
    // Only the start is compared, with an empty detail, so the wording after the key and command
    // may change freely.
    EXPECT_TRUE(text.starts_with(app::argument_error_text(c.key, c.command, ""))) << text;
  }
  EXPECT_EQ(t.select("SELECT * FROM leads"), before);
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM pathways"), Rows{"0"});
}

TEST(LeadCommandRows, APoisonedLockIsReportedByEachPart) {
  // The arguments have the right kinds, since a refused argument would answer before the lock is
  // reached and hide its error.
  const std::vector<std::pair<const char*, json>> calls = {
      {"add_lead", {{"email", "not an address"}}},  // the lock comes before the address test
      {"set_lead_outcome", {{"leadId", 1}, {"outcome", "won"}}},
      {"list_pathways", json::object()},
      {"save_outreach_templates", {{"pathwayKey", "general"}, {"touches", json::array()}}},
      {"collapse_routes", {{"keep", "general"}}},
  };
  LeadsDesk t;
  t.poison();
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(t.fails(name, args), "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace taveno::leads
