/*
 * Saves, updates, deletes and lists aliases through the functions under test, then reads the table
 * back with plain SQL as id|account_id|email|name. Each test starts from two seeded accounts, 1
 * and 2, because an alias row refers to its account through a foreign key. Failures are compared
 * as text, so the wording of the messages is pinned here as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/aliases.hpp"
#include "accounts/store_fixture.hpp"
#include "core/app_error.hpp"
#include "db/db.hpp"

namespace taveno::accounts {
namespace {

class AliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = &fixture.db();
    exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Ann', 'Ann@Shop.com'), (2, 'Bo', 'bo@x.org')");
  }
  void exec(const std::string& text) { fixture.exec(text); }
  std::vector<std::string> rows() {
    return fixture.rows("SELECT id, account_id, email, name FROM aliases ORDER BY id");
  }
  // Turns the outcome into one string, so a table can mix refusals with successes. An exception
  // other than AppError passes through and fails the test.
  std::string save_error(const db::AliasDto& input) {
    try {
      save_alias(*store, input);
    } catch (const core::AppError& e) {
      return e.text();
    }
    return "(saved)";
  }

  testing::TestStore fixture;
  db::Db* store = nullptr;
};

TEST_F(AliasTest, AddressChecks) {
  struct Case {
    const char* email;
    const char* expect;
  };
  const Case cases[] = {
      {"@x", kNotAnAddressText},
      {"x@", kNotAnAddressText},
      {"", kNotAnAddressText},
      {"   ", kNotAnAddressText},
      {"x@y", "(saved)"},
      {"ann@shop.com", kAlreadyAnInboxText},
      {" ANN@SHOP.COM ", kAlreadyAnInboxText},
  };
  for (const Case& c : cases) {
    // The save is for account 2 while the clashing inbox belongs to account 1, so an inbox address
    // is refused across accounts.
    EXPECT_EQ(save_error({std::nullopt, 2, c.email, ""}), c.expect) << c.email;
  }
}

TEST_F(AliasTest, StoredTrimmedAndLowerCased) {
  const std::int64_t id = save_alias(*store, {std::nullopt, 1, " A@B.C ", "  Sales  "});
  // The capital É must come back as é, so lower-casing has to reach beyond ASCII.
  save_alias(*store, {std::nullopt, 1, "ÉQUIPE@B.C", ""});
  EXPECT_EQ(rows(), (std::vector<std::string>{std::to_string(id) + "|1|a@b.c|Sales", "2|1|équipe@b.c|"}));
  EXPECT_EQ(list_aliases(*store).dump(), R"([{"id":1,"account_id":1,"email":"a@b.c","name":"Sales"},)"
                                         R"({"id":2,"account_id":1,"email":"équipe@b.c","name":""}])");
}

TEST_F(AliasTest, SavingTwiceKeepsOneRowAndTwoAccountsTwo) {
  const std::int64_t first = save_alias(*store, {std::nullopt, 1, "team@x.org", "Old"});
  // This row in between gives the id check its force: returning the last inserted id for the
  // repeated save would give 2, not 1.
  save_alias(*store, {std::nullopt, 1, "other@x.org", ""});
  const std::int64_t again = save_alias(*store, {std::nullopt, 1, "team@x.org", "New"});
  EXPECT_EQ(first, again);
  const std::int64_t for_bo = save_alias(*store, {std::nullopt, 2, "team@x.org", "Bo's"});
  EXPECT_NE(for_bo, first);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"1|1|team@x.org|New", "2|1|other@x.org|", "3|2|team@x.org|Bo's"}));
}

TEST_F(AliasTest, UpdateByIdKeepsTheAccount) {
  const std::int64_t id = save_alias(*store, {std::nullopt, 1, "a@x.org", ""});
  // The input names account 2, yet the row stays with account 1: an update by id changes the
  // address and name but not the owner.
  EXPECT_EQ(save_alias(*store, {id, 2, "b@x.org", "B"}), id);
  EXPECT_EQ(rows(), std::vector<std::string>{"1|1|b@x.org|B"});
  save_alias(*store, {std::nullopt, 1, "c@x.org", ""});
  // Unlike a save without an id, which merges into the matching row, an update onto a sibling's
  // address fails.
  EXPECT_EQ(save_error({id, 1, "c@x.org", ""}),
            "database error: UNIQUE constraint failed: aliases.account_id, aliases.email");
}

TEST_F(AliasTest, UnknownAccountCascadeAndMissingDelete) {
  EXPECT_EQ(save_error({std::nullopt, 9, "a@x.org", ""}), "database error: FOREIGN KEY constraint failed");
  save_alias(*store, {std::nullopt, 1, "a@x.org", ""});
  EXPECT_NO_THROW(delete_alias(*store, 77));
  EXPECT_EQ(rows().size(), 1u);
  exec("DELETE FROM accounts WHERE id = 1");
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace taveno::accounts
