// The rule editor's and the out-of-office page's commands, called through the real command
// table over a fresh store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/ooo_commands.hpp"
#include "services/settings_harness.hpp"
#include "support/fake_clock.hpp"

namespace taveno::services {
namespace {

using nlohmann::json;

// A complete rule as the editor sends it, but without an id, so that saving it makes a new row.
// Callers add "id" or "action_arg" where a case needs them.
json rule(const std::string& value, const std::string& action = "read") {
  return {{"name", "r"},          {"enabled", true}, {"match_field", "from"}, {"match_op", "contains"},
          {"match_value", value}, {"action", action}};
}

// Calls a command that is expected to succeed and gives back its JSON text. The check is an EXPECT
// because GoogleTest's ASSERT macros cannot be used in a function that returns a value; after a
// failure the caller goes on with the error text.
std::string answer(testkit::DeskCalls& desk, const std::string& name, const json& args = json::object()) {
  const testkit::Outcome out = desk.call(name, args);
  EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
  return out.text;
}

// Reads the first column of the first row straight from the store, past the commands. -1 stands
// for no row at all.
std::int64_t stored_int(testkit::DeskCalls& desk, const std::string& sql) {
  return db::lock_db(*desk.store, [&](db::Connection& c) {
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_int(0) : std::int64_t{-1};
  });
}

// The stored text as it is, without the defaults get_ooo fills in. "(none)" stands for a missing
// row and is not JSON, so a caller that parses it fails loudly.
std::string stored_ooo(testkit::DeskCalls& desk) {
  return db::lock_db(*desk.store, [](db::Connection& c) {
    db::Statement s = c.prepare("SELECT value FROM settings WHERE key='ooo_config'");
    return s.step() ? s.column_text(0) : std::string("(none)");
  });
}

TEST(RuleCommands, SaveListAndDelete) {
  testkit::DeskCalls desk;
  // save_rule answers the row's id as text. That is why it can be compared with dump() below,
  // joined into SQL, and has to go through stoll where a command wants a number.
  const std::string first = answer(desk, "save_rule", {{"input", rule("billing")}});
  const std::string second = answer(desk, "save_rule", {{"input", rule("billing")}});
  // Equal rules are not merged: the same content saved twice makes two rows.
  EXPECT_NE(first, second);

  // An id without a row is answered and makes nothing.
  json ghost = rule("x");
  ghost["id"] = 77;
  EXPECT_EQ(answer(desk, "save_rule", {{"input", ghost}}), "77");

  json filed = rule("news", "move");
  // The blanks around the folder name are there to be trimmed; the list must show "Projects".
  filed["action_arg"] = " Projects ";
  filed["enabled"] = false;
  const std::string third = answer(desk, "save_rule", {{"input", filed}});
  // A rule from before the folder column existed holds NULL there.
  desk.exec("INSERT INTO rules (name, match_value, action, action_arg) VALUES ('old', 'o', 'read', NULL)");

  const json listed = json::parse(answer(desk, "list_rules"));
  // Two billing rules, the filed one and the old one make four. A fifth would mean that saving
  // under id 77 had made a row.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["id"].dump(), first);
  EXPECT_EQ(listed[1]["id"].dump(), second);
  EXPECT_EQ(listed[2]["id"].dump(), third);
  EXPECT_EQ(listed[0]["action_arg"], "");
  EXPECT_EQ(listed[2]["action_arg"], "Projects");
  EXPECT_EQ(listed[2]["enabled"], false);
  EXPECT_EQ(listed[3]["action_arg"], "");
  EXPECT_EQ(stored_int(desk, "SELECT enabled FROM rules WHERE id=" + third), 0);

  // Saving under an id changes that rule in place.
  json changed = rule("invoice", "star");
  changed["id"] = std::stoll(first);
  EXPECT_EQ(answer(desk, "save_rule", {{"input", changed}}), first);
  EXPECT_EQ(json::parse(answer(desk, "list_rules"))[0]["match_value"], "invoice");

  // Deleting an id that does not exist is answered like a real deletion. Of the two calls only the
  // second removes a row, so four become three.
  EXPECT_EQ(answer(desk, "delete_rule", {{"id", 999}}), "null");
  EXPECT_EQ(answer(desk, "delete_rule", {{"id", std::stoll(second)}}), "null");
  EXPECT_EQ(json::parse(answer(desk, "list_rules")).size(), 3u);

  json incomplete = rule("x");
  // A missing field is refused by name and nothing is stored, so the count stays at three.
  incomplete.erase("match_op");
  const testkit::Outcome refused = desk.call("save_rule", {{"input", incomplete}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("missing field `match_op`"), std::string::npos) << refused.text;
  EXPECT_EQ(json::parse(answer(desk, "list_rules")).size(), 3u);
}

TEST(OooCommands, GetFallsBackToTheDefault) {
  testkit::DeskCalls desk;
  const json fallback = {{"on", false}, {"subject", "Out of the office"}, {"body", ""},       {"start", 0},
                         {"end", 0},    {"accounts", json::array()},      {"cooldownDays", 4}};
  // Compared as parsed JSON, where the order of the keys does not matter; the exact text is
  // checked at the end.
  EXPECT_EQ(json::parse(answer(desk, "get_ooo")), fallback);
  // The first value is no JSON at all, the second is JSON with a text where a boolean belongs.
  // Both give the whole default, not an error.
  for (const char* stored : {"x", R"({"on":"yes"})"}) {
    desk.exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('ooo_config', '") + stored +
              "')");
    EXPECT_EQ(json::parse(answer(desk, "get_ooo")), fallback) << stored;
  }
  desk.exec(
      R"(INSERT OR REPLACE INTO settings (key, value) VALUES ('ooo_config', '{"on":true,"body":"Away"}'))");
  // Keys missing from a readable value are filled in one by one, and the stored ones stay. The
  // comparison is of text, so it also fixes the order of the keys the page receives.
  EXPECT_EQ(answer(desk, "get_ooo"),
            R"({"on":true,"subject":"Out of the office","body":"Away","start":0,"end":0,"accounts":[],)"
            R"("cooldownDays":4})");
}

TEST(OooCommands, SetChecksOnlyWhatSwitchesRepliesOn) {
  testkit::DeskCalls desk;
  // The first case has a blank body and reversed dates and expects the body's text, so the body is
  // checked first. Start and end may be equal, and an end without a start is accepted. With "on"
  // false the same reversed dates are stored.
  struct Case {
    json config;
    const char* refusal;  // nullptr: stored
  } cases[] = {
      {{{"on", true}, {"body", "  "}, {"start", 200}, {"end", 100}}, kOooBlankBodyText},
      {{{"on", true}, {"body", "Away"}, {"start", 200}, {"end", 100}}, kOooReversedDatesText},
      {{{"on", true}, {"body", "Away"}, {"start", 200}, {"end", 200}}, nullptr},
      {{{"on", true}, {"body", "Away"}, {"end", 100}}, nullptr},
      {{{"on", false}, {"body", ""}, {"start", 200}, {"end", 100}}, nullptr},
      {{{"on", false}, {"body", "b"}, {"cooldownDays", 0}}, nullptr},
  };
  for (const Case& c : cases) {
    // Each case begins without a stored config, so "(none)" after a refusal shows that this very
    // call wrote nothing.
    desk.exec("DELETE FROM settings");
    const testkit::Outcome out = desk.call("set_ooo", {{"config", c.config}});
    if (c.refusal) {
      EXPECT_FALSE(out.ok) << c.config;
      EXPECT_EQ(out.text, json(c.refusal).dump());
      EXPECT_EQ(stored_ooo(desk), "(none)");
      continue;
    }
    EXPECT_TRUE(out.ok) << out.text;
    const json got = json::parse(answer(desk, "get_ooo"));
    // Looks just at the keys the case sent; the others come back as defaults.
    for (const auto& [key, value] : c.config.items()) EXPECT_EQ(got[key], value) << key;
  }
}

TEST(OooCommands, SwitchingOnRecordsTheMomentOnce) {
  // The clock counts milliseconds and onSince seconds, so t below is this number divided by 1000.
  testkit::InstalledFakeClock clock(1'800'000'000'000);
  testkit::DeskCalls desk;
  const std::int64_t t = 1'800'000'000;
  const json on = {{"on", true}, {"body", "Away"}};
  // Gives null when the key is absent, which is how a switched-off config is told from one that is
  // on.
  auto on_since = [&] { return json::parse(stored_ooo(desk)).value("onSince", json()); };

  ASSERT_EQ(answer(desk, "set_ooo", {{"config", on}}), "null");
  EXPECT_EQ(on_since(), t);
  clock->advance(std::chrono::hours(24));
  json reworded = on;
  reworded["subject"] = "Back Monday";
  answer(desk, "set_ooo", {{"config", reworded}});
  // A day has passed and the subject has changed, but replies were on all the time, so the first
  // moment stays.
  EXPECT_EQ(on_since(), t);
  // Parsed as ordered_json to see the order as written; plain json would sort the keys.
  EXPECT_EQ(nlohmann::ordered_json::parse(stored_ooo(desk)).begin().key(), "on");

  json off = on;
  off["on"] = false;
  answer(desk, "set_ooo", {{"config", off}});
  EXPECT_TRUE(on_since().is_null());
  clock->advance(std::chrono::hours(24));
  answer(desk, "set_ooo", {{"config", on}});
  // Switching off dropped the old moment, so switching on again records the present one: two
  // advances of 24 hours after t, or 172800 seconds.
  EXPECT_EQ(on_since(), t + 2 * 86'400);
  // The moment is kept in the store and not shown to the page.
  EXPECT_FALSE(json::parse(answer(desk, "get_ooo")).contains("onSince"));
}

TEST(OooCommands, RecipientsListAndClear) {
  testkit::DeskCalls desk;
  desk.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x')");
  // Makes 205 rows, p1@x sent at 1001 up to p205@x at 1205, five more than the default limit lets
  // through.
  desk.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
      "INSERT INTO ooo_sent (account_id, to_addr, sent_at) SELECT 1, 'p' || i || '@x', 1000 + i FROM n");
  const nlohmann::ordered_json limited = nlohmann::ordered_json::parse(answer(desk, "ooo_recipients"));
  ASSERT_EQ(limited.size(), 200u);
  // The newest comes first, so the default limit of 200 leaves out the five oldest.
  EXPECT_EQ(limited[0].dump(), R"({"to_addr":"p205@x","account_id":1,"sent_at":1205})");
  // A negative limit means no limit.
  EXPECT_EQ(json::parse(answer(desk, "ooo_recipients", {{"limit", -1}})).size(), 205u);
  EXPECT_EQ(json::parse(answer(desk, "ooo_recipients", {{"limit", 3}})).size(), 3u);
  EXPECT_EQ(answer(desk, "ooo_clear_recipients"), "null");
  EXPECT_EQ(answer(desk, "ooo_recipients"), "[]");
}

}  // namespace
}  // namespace taveno::services
