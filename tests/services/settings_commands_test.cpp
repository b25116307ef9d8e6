// The settings commands, the page's log lines and the build's version, called through the real
// command table over a fresh store.
#include "services/settings_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/build_version.hpp"
#include "core/debug_log.hpp"
#include "platform/app_context.hpp"
#include "services/settings_harness.hpp"

namespace taveno::services {
namespace {

using nlohmann::json;
using Rows = std::vector<std::string>;

// Gives the value as JSON text: a stored text comes with its quotes, and a key without a row as
// null. So "\"\"" is a stored empty text and "null" a setting never written.
std::string value_of(testkit::DeskCalls& desk, const std::string& key) {
  const auto out = desk.call("get_setting", {{"key", key}});
  EXPECT_TRUE(out.ok) << out.text;
  return out.text;
}

TEST(SettingsCommands, KeysAreExactAndEachHasOneRow) {
  testkit::DeskCalls desk;
  EXPECT_EQ(value_of(desk, "never_written"), "null");

  EXPECT_EQ(desk.call("set_setting", {{"key", "signature_html"}, {"value", ""}}).text, "null");
  EXPECT_EQ(value_of(desk, "signature_html"), "\"\"");

  // No trimming and no case folding, of the key or of the value.
  ASSERT_TRUE(desk.call("set_setting", {{"key", "Theme"}, {"value", " Dark "}}).ok);
  ASSERT_TRUE(desk.call("set_setting", {{"key", "theme"}, {"value", "light"}}).ok);
  EXPECT_EQ(value_of(desk, "Theme"), "\" Dark \"");
  EXPECT_EQ(value_of(desk, "theme"), "\"light\"");
  EXPECT_EQ(value_of(desk, "theme "), "null");

  ASSERT_TRUE(desk.call("set_setting", {{"key", "theme"}, {"value", "system"}}).ok);
  // The rows come in byte order of their keys, which puts the capital T ahead of the small letters
  // although signature_html was written first. The second write to "theme" replaced its value and
  // added no row.
  EXPECT_EQ(desk.rows(), (Rows{"Theme= Dark ", "signature_html=", "theme=system"}));
}

// A value of the largest size is stored; one byte more is refused with the sentence, before the
// store, and the stored value stays.
TEST(SettingsCommands, AnOversizedValueIsRefusedAndTheStoredOneStays) {
  testkit::DeskCalls desk;
  // The limit counts bytes; "v" is one byte, so the length of this text is exactly the limit.
  const std::string largest(kMaxSettingValueBytes, 'v');
  ASSERT_TRUE(desk.call("set_setting", {{"key", "k"}, {"value", largest}}).ok);
  // The same limit holds for the key. The first pair is one byte too long in its value, the second
  // in its key.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"k", largest + "v"}, {std::string(kMaxSettingValueBytes + 1, 'k'), "small"}}) {
    const auto out = desk.call("set_setting", {{"key", key}, {"value", value}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(json::parse(out.text).get<std::string>(), kOversizedSettingText);
  }
  EXPECT_EQ(value_of(desk, "k"), json(largest).dump());
  // One row is left, so the oversized key did not make one of its own.
  EXPECT_EQ(desk.rows().size(), 1u);
}

TEST(SettingsCommands, ANullValueIsAStoreErrorNotAnEmptyText) {
  testkit::DeskCalls desk;
  // Written by SQL because set_setting does not accept a null value. A NULL in the row must not
  // read as null, the answer for a key that was never written.
  desk.exec("INSERT INTO settings (key, value) VALUES ('legacy', NULL)");
  const auto out = desk.call("get_setting", {{"key", "legacy"}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(json::parse(out.text).get<std::string>().starts_with("database error: ")) << out.text;
}

TEST(SettingsCommands, AFailedWriteKeepsThePreviousValueAndSaysSo) {
  testkit::DeskCalls desk;
  // Both settings need a row before the trigger exists. It fires on UPDATE alone, so a first
  // write, being an insert, would go through and the failure would not be seen.
  ASSERT_TRUE(desk.call("set_setting", {{"key", "k"}, {"value", "before"}}).ok);
  ASSERT_TRUE(desk.call("mcp_set_send_enabled", {{"enabled", false}}).ok);
  desk.exec(
      "CREATE TRIGGER no_writes BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'settings are frozen'); "
      "END");
  const std::vector<std::pair<std::string, json>> writes = {
      {"set_setting", {{"key", "k"}, {"value", "after"}}},
      {"mcp_set_send_enabled", {{"enabled", true}}},
  };
  for (const auto& [name, args] : writes) {
    const auto out = desk.call(name, args);
    EXPECT_FALSE(out.ok) << name;
    // The trigger's own message reaches the page behind the store's prefix, so the person learns
    // why the write failed.
    EXPECT_EQ(out.text, json("database error: settings are frozen").dump()) << name;
  }
  EXPECT_EQ(desk.rows(), (Rows{"k=before", "mcp_send_enabled=0"}));
}

TEST(SettingsCommands, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* command;
    json args;
    // The argument the refusal has to name.
    const char* key;
  };
  // A number, a null and a missing argument are refused alike under the name "value". The switch
  // takes a JSON boolean only: neither "yes" nor 1 is converted.
  const std::vector<Case> cases = {
      {"set_setting", {{"key", "k"}, {"value", 5}}, "value"},
      {"set_setting", {{"key", "k"}, {"value", nullptr}}, "value"},
      {"set_setting", {{"key", "k"}}, "value"},
      {"get_setting", {{"key", 1}}, "key"},
      {"mcp_set_send_enabled", {{"enabled", "yes"}}, "enabled"},
      {"mcp_set_send_enabled", {{"enabled", 1}}, "enabled"},
      {"client_log", {{"msg", false}}, "msg"},
  };
  // One desk serves the whole table, so the empty store and log checked after the loop speak for
  // every case.
  testkit::DeskCalls desk;
  for (const Case& c : cases) {
    const auto out = desk.call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.command << " " << c.args.dump();
    // For the first case this begins: invalid args `value` for command `set_setting`. What follows
    // it is left open, as the reason differs from case to case.
    const std::string prefix = "invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: ";
    EXPECT_TRUE(json::parse(out.text).get<std::string>().starts_with(prefix)) << out.text;
  }
  EXPECT_EQ(desk.rows(), Rows{});
  EXPECT_EQ(testkit::debug_log_text().find("client: "), std::string::npos);
}

TEST(SettingsCommands, SendSwitchStoresOneOrZeroInItsOneRow) {
  testkit::DeskCalls desk;
  ASSERT_EQ(desk.call("mcp_set_send_enabled", {{"enabled", true}}).text, "null");
  // Stored as the text 1 or 0, not true or false, and the second call changes the same row.
  EXPECT_EQ(desk.rows(), Rows{"mcp_send_enabled=1"});
  ASSERT_EQ(desk.call("mcp_set_send_enabled", {{"enabled", false}}).text, "null");
  EXPECT_EQ(desk.rows(), Rows{"mcp_send_enabled=0"});
  // Read through get_setting the switch is the text "0" in quotes; code that tests it as a boolean
  // would take that text for true.
  EXPECT_EQ(value_of(desk, kMcpSendEnabledKey), "\"0\"");
  EXPECT_EQ(testkit::debug_log_text(), "");
}

TEST(SettingsCommands, ClientLinesGoToTheDebugLogAndFailuresAreCounted) {
  testkit::DeskCalls desk;
  // Empties the list of faults first, so that none counted earlier in the same process is found
  // below.
  core::take_faults();
  for (const char* msg : {"", "sync failed", "sync failed"}) {
    const auto out = desk.call("client_log", {{"msg", msg}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, "null");
  }
  const std::string log = testkit::debug_log_text();
  // regex_match covers the whole text, so an extra line fails too. The empty message still gets
  // its line, with nothing after "client: ".
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9]+ client: \n[0-9]+ client: sync failed\n"
                                               "[0-9]+ client: sync failed\n")))
      << log;
  const core::FaultList faults = core::take_faults();
  // The two equal failures become one entry with a count of 2, and the empty message is not
  // counted as a fault.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].first, "client: sync failed");
  EXPECT_EQ(faults[0].second.count, 2u);
  EXPECT_EQ(desk.rows(), Rows{});
}

TEST(SettingsCommands, AppVersionIsTheOneVersionOfTheBuild) {
  testkit::DeskCalls desk;
  const auto out = desk.call("app_version");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.text, json(std::string(core::kAppVersion)).dump());
  // Ties the constant to the version the build passes in, so the two cannot drift apart unnoticed.
  EXPECT_EQ(core::kAppVersion, TAVENO_PROJECT_VERSION);
  // The shell's description of the desk names the same version.
  EXPECT_EQ(platform::build_app_context({}).version, core::kAppVersion);
}

}  // namespace
}  // namespace taveno::services
