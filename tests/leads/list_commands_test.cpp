// Contact lists and their members through the desk's command table.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Checks the contact list commands against the two tables behind them, contact_lists and
// contact_list_members, each test on a store of its own. Members are read in id order, so the
// expected rows also show whether a change kept a row or made a new one. The last test goes wider:
// it looks up commands for lists, follow-ups, hidden people, mail searches and touches in the
// command table and checks that each reports a poisoned store lock.
constexpr const char* kMembers = "SELECT list_id, email, name FROM contact_list_members ORDER BY id";

TEST(ContactLists, NamesAreTrimmedNeitherUniqueNorRequired) {
  LeadsDesk t;
  EXPECT_EQ(t.ok("create_list", {{"name", " Fair 2025 "}}), 1);
  EXPECT_EQ(t.ok("create_list", {{"name", "Fair 2025"}}), 2);
  EXPECT_EQ(t.ok("create_list", {{"name", " \t "}}), 3);
  t.ok("rename_list", {{"id", 2}, {"name", "  Bakers\n"}});
  // The blank name is stored as empty text rather than refused, and renaming list 2 trims it as
  // creating does.
  EXPECT_EQ(t.select("SELECT id, name FROM contact_lists ORDER BY id"),
            (Rows{"1|Fair 2025", "2|Bakers", "3|"}));
}

TEST(ContactLists, ListedByNameIgnoringCaseWithTheirCounts) {
  LeadsDesk t;
  t.ok("create_list", {{"name", "Bakers"}});
  t.ok("create_list", {{"name", "apples"}});
  t.ok("add_list_member", {{"listId", 1}, {"email", "a@x.test"}, {"name", ""}});
  t.ok("add_list_member", {{"listId", 1}, {"email", "b@x.test"}, {"name", ""}});
  // In byte order "B" (66) would come before "a" (97); the listing ignores case, so apples is
  // first. A list without members is still listed, with count 0.
  EXPECT_EQ(t.answer("list_lists"),
            R"([{"id":2,"name":"apples","count":0},{"id":1,"name":"Bakers","count":2}])");
}

TEST(ContactLists, MembersAreNormalisedAndOneRowPerAddressAndList) {
  LeadsDesk t;
  t.ok("create_list", {{"name", "A"}});
  t.ok("create_list", {{"name", "B"}});
  EXPECT_EQ(t.ok("add_list_member", {{"listId", 1}, {"email", " Ann@X.TEST "}, {"name", " Ann "}}), nullptr);
  EXPECT_EQ(t.select(kMembers), Rows{"1|ann@x.test|Ann"});
  // Full Unicode lower case, not only A to Z.
  t.ok("add_list_member", {{"listId", 1}, {"email", "ÉLODIE@X.TEST"}, {"name", "élodie"}});
  // Same list and same address once normalised, so the name changes in place. In the rows below
  // Annie still comes before élodie; a deleted and re-inserted row would have a higher id and come
  // after.
  t.ok("add_list_member", {{"listId", 1}, {"email", "ANN@x.test"}, {"name", "Annie"}});
  t.ok("add_list_member", {{"listId", 2}, {"email", "ann@x.test"}, {"name", ""}});
  EXPECT_EQ(t.select(kMembers), (Rows{"1|ann@x.test|Annie", "1|élodie@x.test|élodie", "2|ann@x.test|"}));
  // Names ignoring ASCII case, then the address: a member without a name comes first.
  t.ok("add_list_member", {{"listId", 1}, {"email", "zed@x.test"}, {"name", ""}});
  EXPECT_EQ(t.answer("list_members", {{"listId", 1}}),
            R"([{"email":"zed@x.test","name":""},{"email":"ann@x.test","name":"Annie"},)"
            R"({"email":"élodie@x.test","name":"élodie"}])");
  EXPECT_EQ(t.ok("list_members", {{"listId", 99}}), json::array());

  // The address is normalised for the removal too, otherwise this spelling would match no row.
  t.ok("remove_list_member", {{"listId", 1}, {"email", "  aNN@X.test "}});
  EXPECT_EQ(t.select("SELECT email FROM contact_list_members WHERE list_id=1 ORDER BY id"),
            (Rows{"élodie@x.test", "zed@x.test"}));
}

TEST(ContactLists, AMemberOfAnUnknownListIsAStoreErrorAndWritesNothing) {
  LeadsDesk t;
  // The refusal comes from the store's foreign key, passed on behind the "database error: "
  // prefix.
  EXPECT_EQ(t.fails("add_list_member", {{"listId", 7}, {"email", "a@x.test"}, {"name", "A"}}),
            "database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(t.select(kMembers), Rows{});
}

TEST(ContactLists, DeletingAListRemovesItsMembersButNoOtherList) {
  LeadsDesk t;
  t.ok("create_list", {{"name", "A"}});
  t.ok("create_list", {{"name", "B"}});
  t.ok("add_list_member", {{"listId", 1}, {"email", "a@x.test"}, {"name", ""}});
  t.ok("add_list_member", {{"listId", 2}, {"email", "b@x.test"}, {"name", ""}});
  // With the cascade off the members must still go: they are deleted by the command itself.
  t.exec("PRAGMA foreign_keys=OFF");
  EXPECT_EQ(t.ok("delete_list", {{"id", 1}}), nullptr);
  t.exec("PRAGMA foreign_keys=ON");
  EXPECT_EQ(t.select("SELECT id FROM contact_lists"), Rows{"2"});
  EXPECT_EQ(t.select(kMembers), Rows{"2|b@x.test|"});
}

TEST(ContactLists, DeleteStopsAtAFailingFirstStatement) {
  LeadsDesk t;
  t.ok("create_list", {{"name", "A"}});
  // Refuses member deletes only, so adding a member below still works and delete_list fails at its
  // first step.
  t.exec(
      "CREATE TEMP TRIGGER no_member_delete BEFORE DELETE ON contact_list_members "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  t.ok("add_list_member", {{"listId", 1}, {"email", "a@x.test"}, {"name", ""}});
  EXPECT_EQ(t.fails("delete_list", {{"id", 1}}), "database error: kept");
  // Members are deleted before the list, so the failure stops the command while the list row is
  // still there.
  EXPECT_EQ(t.select("SELECT id FROM contact_lists"), Rows{"1"});
}

TEST(ListFollowupAndFinderCommandRows, EveryRowHasItsHandlerAndMeetsAPoisonedLock) {
  // Each call carries complete arguments; an argument error would otherwise be reported before the
  // handler reaches the store lock.
  const std::vector<std::pair<const char*, json>> calls = {
      {"create_list", {{"name", "A"}}},
      {"rename_list", {{"id", 1}, {"name", "A"}}},
      {"delete_list", {{"id", 1}}},
      {"list_lists", json::object()},
      {"list_members", {{"listId", 1}}},
      {"add_list_member", {{"listId", 1}, {"email", "a@x.test"}, {"name", ""}}},
      {"remove_list_member", {{"listId", 1}, {"email", "a@x.test"}}},
      {"list_followups", json::object()},
      {"snooze_followup", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}, {"untilTs", 5}}},
      {"dismiss_followup", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 1}}},
      {"hide_person", {{"email", "a@x.test"}}},
      {"unhide_person", {{"email", "a@x.test"}}},
      {"find_lead_reply", {{"email", "a@x.test"}, {"since", 0}}},
      {"find_bounce_message", {{"email", "a@x.test"}, {"since", 0}}},
      {"update_touch", {{"id", 1}, {"subject", "s"}, {"body", "b"}}},
  };
  LeadsDesk t;
  t.poison();
  for (const auto& [name, args] : calls) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    // Stops the test when a name is not in the table, since the next checks read through the
    // pointer.
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
    EXPECT_EQ(def->owner, 9) << name;
    // Getting this text shows that the handler ran as far as the store lock.
    EXPECT_EQ(t.fails(name, args), "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace taveno::leads
