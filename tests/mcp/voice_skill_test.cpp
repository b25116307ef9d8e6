// The writing-voice skill file through the desk's real command, with a fake clock and a time zone
// far from UTC.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/client_env.hpp"
#include "mcp/mcp_desk.hpp"
#include "mcp/voice_skill.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A count of 0 does not make the profile unlearned: with a style and a guideline present the file
// is still written.
const char* kProfile = R"({"style":"Short and warm.","guidelines":["No exclamation marks"],"count":0})";

// The base desk is built before these members, so env can take its folder from desk.dir. Clock,
// time zone and client environment last as long as the desk object, which is why each case below
// makes its own.
struct SkillDesk : testing::McpDesk {
  testkit::InstalledFakeClock clock{1'760'000'000'000};  // 2025-10-09T08:53:20Z
  // Kolkata is 5:30 ahead of UTC, so a date taken from local time would read 14:23:20 and fail
  // against the expected 08:53:20Z.
  testing::ScopedEnv tz{"TZ", std::string("Asia/Kolkata")};
  testing::ClientEnv env{desk.dir.root()};

  testkit::Outcome write(const std::string& client) {
    return desk.call("mcp_write_voice_skill", {{"client", client}});
  }
};

// Builds the entire file, so the tests compare it byte for byte and a change of wording must be
// made here too. The upper-case heading is spelled out for two names only: anything but "this
// person" gets ANA.
std::string expected(const std::string& name, const std::string& date) {
  return "---\nname: tavenodesk-voice\ndescription: How " + name +
         " writes email, learned by TavenoDesk from their own sent mail. Use before drafting any email or "
         "message in "
         "their name.\n---\n\n# Writing as " +
         name + "\n\nWritten by TavenoDesk on " + date +
         " from the voice profile on this computer. If the TavenoDesk MCP server is connected, call its "
         "`get_writing_voice` tool first and prefer its answer: it is always current, and this file is a "
         "copy from "
         "the day it was written.\n\n"
         "HOW " +
         (name == "this person" ? std::string("THIS PERSON") : std::string("ANA")) +
         " WRITES EMAIL\n\nStyle: Short and warm.\n\nRules they follow:\n- No exclamation marks\n\nWrite the "
         "way "
         "this describes. Never claim facts about their business that are not in the mail you have read.\n\n";
}

TEST(McpVoiceSkill, WritesTheSkillFileForEachClientThatReadsOne) {
  for (const char* client : {"claude-code", "codex"}) {
    SkillDesk t;
    t.setting("moxel_profile", kProfile);
    t.setting("full_name", "Ana");
    const auto out = t.write(client);
    ASSERT_TRUE(out.ok) << out.text;
    // The folder is looked up while t is alive, because it lies under the home folder that t.env
    // sets up.
    const fs::path file = *voice_skill_dir(client) / "SKILL.md";
    // The command answers with a JSON string holding the path, so it is parsed before the
    // comparison.
    EXPECT_EQ(json::parse(out.text), file.string());
    EXPECT_EQ(testing::read_file(file), expected("Ana", "2025-10-09T08:53:20Z")) << client;
    // Again a day later: replaced with the new date, no backup beside it.
    t.clock->set_wall_seconds(1'760'086'400);
    ASSERT_TRUE(t.write(client).ok);
    EXPECT_EQ(testing::read_file(file), expected("Ana", "2025-10-10T08:53:20Z")) << client;
    // Counts the entries of the skill folder. One means that the second write left neither a
    // backup nor a temporary file next to SKILL.md.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << client;
  }
  EXPECT_EQ(*voice_skill_dir("claude-code"),
            fs::path(std::getenv("HOME")) / ".claude/skills/tavenodesk-voice");
}

TEST(McpVoiceSkill, ThePersonsName) {
  struct Case {
    std::optional<std::string> stored;
    std::string used;
  };
  // A missing or empty name falls back to "this person". A name of three blanks is used as it
  // stands: the fallback tests for empty and does not trim.
  for (const Case& c : {Case{std::nullopt, "this person"}, Case{"", "this person"}, Case{"   ", "   "}}) {
    SkillDesk t;
    t.setting("moxel_profile", kProfile);
    if (c.stored) t.setting("full_name", c.stored);
    ASSERT_TRUE(t.write("claude-code").ok);
    const std::string text = testing::read_file(*voice_skill_dir("claude-code") / "SKILL.md");
    EXPECT_NE(text.find("description: How " + c.used + " writes email"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# Writing as " + c.used + "\n"), std::string::npos) << text;
  }
}

TEST(McpVoiceSkill, Refusals) {
  struct Case {
    const char* client;
    std::optional<std::string> profile;
    std::string error;
  };
  const std::string not_learned =
      "TavenoDesk has not learned this person's voice yet. It learns from their own sent mail, on their "
      "computer "
      "(Settings, Profile, Your voice). Until then, write plainly and briefly, and do not invent a "
      "signature.";
  // The first three cases have a usable profile, so it is the client that is refused, and
  // "Claude-Code" shows that its name is matched by exact case. In the last, a blank style and no
  // guidelines count as not learned even though an example is there.
  const Case cases[] = {
      {"claude-desktop", kProfile,
       "claude-desktop does not read a skill file from disk; it uses the get_writing_voice tool instead."},
      {"cursor", kProfile,
       "cursor does not read a skill file from disk; it uses the get_writing_voice tool instead."},
      {"Claude-Code", kProfile,
       "Claude-Code does not read a skill file from disk; it uses the get_writing_voice tool instead."},
      {"claude-code", std::nullopt, not_learned},
      {"codex", R"({"style":"  ","guidelines":[],"examples":[{"subject":"Hi","body":"Hello there"}]})",
       not_learned},
  };
  for (const Case& c : cases) {
    SkillDesk t;
    // A case without a profile stores no setting at all, which differs from storing an empty one.
    if (c.profile) t.setting("moxel_profile", c.profile);
    const auto out = t.write(c.client);
    EXPECT_FALSE(out.ok) << c.client;
    EXPECT_EQ(json::parse(out.text), c.error) << c.client;
    // A refusal has to come before any folder is made; an empty .claude left behind would already
    // fail this.
    EXPECT_TRUE(fs::is_empty(t.env.home)) << c.client << ": nothing is created";
  }
}

TEST(McpVoiceSkill, AFolderThatCannotBeMadeIsNamed) {
  SkillDesk t;
  t.setting("moxel_profile", kProfile);
  // A plain file sits where the parent folder has to go, so creating the skill folder below it
  // must fail.
  testing::write_file(t.env.home / ".claude", "a file in the way");
  const auto out = t.write("claude-code");
  EXPECT_FALSE(out.ok);
  // rfind with position 0 tests for a prefix. What follows the colon is the reason for the
  // failure, whose wording this test leaves open.
  EXPECT_EQ(json::parse(out.text).get<std::string>().rfind(
                "could not create " + voice_skill_dir("claude-code")->string() + ": ", 0),
            0u)
      << out.text;
}

}  // namespace
}  // namespace taveno::mcp
