// The switch commands and the status snapshot through the desk's real command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "mcp/client_env.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/mcp_desk.hpp"
#include "mcp/relay_state.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;

// A desk whose status is read through the same command path as every other call. The base is built
// before env, so desk.dir already exists when env takes its root, and env is destroyed first.
struct StatusDesk : testing::McpDesk {
  testing::ClientEnv env{desk.dir.root()};
  // EXPECT_TRUE records a failed call but does not stop it, so the text is still parsed. An error
  // text is a JSON string rather than an object, so a caller's at() on it then throws and ends the
  // test.
  json status() {
    const auto out = desk.call("mcp_status");
    EXPECT_TRUE(out.ok) << out.text;
    return json::parse(out.text);
  }
};

TEST(McpSwitches, TheSevenCommandsHaveHandlers) {
  for (const char* name : {"mcp_status", "mcp_set_enabled", "mcp_set_mark_enabled", "mcp_set_relay_enabled",
                           "mcp_connect_all", "mcp_write_client_config", "mcp_write_voice_skill"}) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    ASSERT_NE(def, nullptr) << name;
    // Being in the table is not enough: an entry can carry the not_available placeholder, so the
    // handler is compared as well. The ASSERT before it keeps a missing entry from being
    // dereferenced.
    EXPECT_NE(def->handler, &app::not_available) << name;
  }
}

TEST(McpSwitches, DefaultsWithNoSettingsRows) {
  StatusDesk t;
  const auto out = t.desk.call("mcp_status");
  ASSERT_TRUE(out.ok) << out.text;
  // The raw text is compared, not parsed JSON, so member order is pinned too. The head stops at
  // the value of exe, and the tail check resumes at relay, leaving what lies between to the checks
  // on the parsed form.
  const std::string head =
      R"({"running":false,"port":0,"enabled":true,"last_request":null,"last_client":null,"send_enabled":false,)"
      R"("last_send":null,"mark_enabled":false,"voice_learned":false,"exe":)";
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(out.text.rfind(head, 0), 0u) << out.text;
  EXPECT_TRUE(out.text.ends_with(
      R"(,"relay":{"enabled":false,"state":"off","connected_at":null,"last_request":null,"channel_known":false}})"))
      << out.text;
  const json s = json::parse(out.text);
  // All eight clients are listed even when none is installed.
  EXPECT_EQ(s.at("clients").size(), 8u);
  for (const json& c : s.at("clients")) EXPECT_FALSE(c.at("installed").get<bool>()) << c.at("id");
}

TEST(McpSwitches, StatusReadsEachSettingAsStored) {
  struct Case {
    const char* key;
    const char* value;
    const char* member;
    json expect;
  };
  // Only "0" turns off mcp_enabled, so "false" still reads as on, while mcp_send_enabled needs
  // exactly "1" and "yes" reads as off. Times must be whole numbers, negative ones included;
  // "12.5" and "soon" become null. A voice counts as learned with a non-blank style or a
  // guideline, but not from examples alone.
  const Case cases[] = {
      {"mcp_enabled", "0", "enabled", false},
      {"mcp_enabled", "false", "enabled", true},
      {"mcp_last_request", "1700000000", "last_request", 1700000000},
      {"mcp_last_request", "soon", "last_request", nullptr},
      {"mcp_last_request", "12.5", "last_request", nullptr},
      {"mcp_last_client", "", "last_client", ""},
      {"mcp_send_enabled", "1", "send_enabled", true},
      {"mcp_send_enabled", "yes", "send_enabled", false},
      {"mcp_last_send", "-5", "last_send", -5},
      {"mcp_mark_enabled", "1", "mark_enabled", true},
      {"moxel_profile", R"({"style":"   ","guidelines":[],"examples":[{"subject":"a","body":"b"}]})",
       "voice_learned", false},
      {"moxel_profile", R"({"style":"","guidelines":["Short."]})", "voice_learned", true},
      {"moxel_profile", R"({"style":"Warm."})", "voice_learned", true},
      {"moxel_profile", "not json", "voice_learned", false},
  };
  for (const Case& c : cases) {
    StatusDesk t;
    t.setting(c.key, c.value);
    EXPECT_EQ(t.status().at(c.member), c.expect) << c.key << "=" << c.value;
  }
}

TEST(McpSwitches, RelayPartOfTheStatus) {
  StatusDesk t;
  t.setting("mcp_relay_enabled", "1");
  t.setting("mcp_relay_state", "reconnecting: timed out");
  t.setting("mcp_relay_last_request", "1700000100");
  t.setting("mcp_relay_channel", "relay:abc");
  // This value is not a settings row and outlives the desk, so it is put back to 0 below; 0 is
  // reported as null.
  relay_connected_at = 1700000050;
  // ordered_json keeps the members in the order they were sent, where plain json would sort them
  // and hide a change of order.
  EXPECT_EQ(
      nlohmann::ordered_json::parse(t.desk.call("mcp_status").text).at("relay").dump(),
      R"({"enabled":true,"state":"reconnecting: timed out","connected_at":1700000050,"last_request":1700000100,"channel_known":false})");
  // The prefix decides: "relay:abc" left the channel unknown, "mcp:abc" makes it known.
  t.setting("mcp_relay_channel", "mcp:abc");
  relay_connected_at = 0;
  const json relay = t.status().at("relay");
  EXPECT_EQ(relay.at("channel_known"), true);
  EXPECT_EQ(relay.at("connected_at"), nullptr);
}

TEST(McpSwitches, SwitchesStoreOneOrZeroAndTakeEffectAtTheNextCall) {
  struct Case {
    const char* command;
    const char* key;
  };
  for (const Case& c :
       {Case{"mcp_set_enabled", "mcp_enabled"}, Case{"mcp_set_mark_enabled", "mcp_mark_enabled"},
        Case{"mcp_set_relay_enabled", "mcp_relay_enabled"}}) {
    StatusDesk t;
    EXPECT_TRUE(t.desk.call(c.command, {{"enabled", false}}).ok) << c.command;
    EXPECT_EQ(t.read(c.key), "0") << c.command;
    EXPECT_TRUE(t.desk.call(c.command, {{"enabled", true}}).ok) << c.command;
    EXPECT_EQ(t.read(c.key), "1") << c.command;
  }
  StatusDesk t;
  ASSERT_TRUE(t.desk.call("mcp_set_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(t.status().at("enabled"), false);
  // The same app is used with no restart, so the stored switch must be read at call time. The
  // refusal arrives as a tool result; std::get would throw if the outcome held another
  // alternative.
  const McpOutcome out = handle_mcp_request(t.app(), "tools/call", json{{"name", "search_mail"}});
  EXPECT_EQ(std::get<json>(out), tool_result(kSwitchedOffText, true));
}

TEST(McpSwitches, AFailedWriteIsReportedAndLeavesTheValue) {
  for (const char* command : {"mcp_set_enabled", "mcp_set_mark_enabled", "mcp_set_relay_enabled"}) {
    {
      StatusDesk t;
      // The trigger fires on UPDATE only, so the first insert of "1" below passes and the
      // command's write over that row is refused.
      t.desk.exec(
          "CREATE TRIGGER refuse_switch BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'switch "
          "refused'); END");
      const std::string key = std::string(command) == "mcp_set_enabled"        ? "mcp_enabled"
                              : std::string(command) == "mcp_set_mark_enabled" ? "mcp_mark_enabled"
                                                                               : "mcp_relay_enabled";
      t.setting(key, "1");
      const auto out = t.desk.call(command, {{"enabled", false}});
      EXPECT_FALSE(out.ok) << command;
      EXPECT_NE(out.text.find("switch refused"), std::string::npos) << command << " " << out.text;
      EXPECT_EQ(t.read(key), "1") << command;
    }
    {
      StatusDesk t;
      t.poison();
      const auto out = t.desk.call(command, {{"enabled", true}});
      EXPECT_FALSE(out.ok) << command;
      // Errors come back as JSON strings, hence the quotes inside the expected text.
      EXPECT_EQ(out.text, "\"poisoned lock: another task failed inside\"") << command;
    }
  }
  StatusDesk t;
  t.poison();
  // Called directly because status() would record the expected failure as a test failure.
  EXPECT_EQ(t.desk.call("mcp_status").text, "\"poisoned lock: another task failed inside\"");
}

}  // namespace
}  // namespace taveno::mcp
