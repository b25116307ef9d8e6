// Start at login through the dispatcher, over an autostart entry in a temporary config folder:
// the page's switch writes, hides and rewrites the one entry the desk's setup published.
#include "services/autostart_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/autostart.hpp"
#include "services/settings_harness.hpp"

namespace taveno::services {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sends the page's autostart commands through a test desk and compares the answers with the
// desktop entry on disk. AutostartDesk publishes an XdgAutostart over a temporary config folder,
// and the tests then call set_autostart and autostart_enabled and read the entry back with
// read_all. One test leaves out the publishing step to cover a desk without autostart.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct AutostartDesk {
  testkit::DeskCalls desk;
  // Initialised from desk, so it has to stay declared after it, and entry after both.
  fs::path config = desk.dir.root() / "config";
  // The space in the program path is deliberate: Exec must quote the path, or it would read as a
  // program and an argument.
  std::shared_ptr<platform::XdgAutostart> entry =
      std::make_shared<platform::XdgAutostart>(config, "/opt/taveno desk/tavenodesk");
  // Registered under the interface type, while the test keeps the concrete pointer so that it can
  // ask for entry_path.
  AutostartDesk() { EXPECT_TRUE(desk.app->registry.manage<platform::Autostart>(entry)); }
};

TEST(AutostartCommands, OnOffAndOnAgainRewriteTheOneEntry) {
  AutostartDesk d;
  auto asked = d.desk.call("autostart_enabled");
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(asked.text, "false");  // no entry yet

  struct Step {
    bool on;
    bool hidden;
  };
  // Switching off keeps the file and adds Hidden=true; switching on again must drop that line.
  // Each step is also read back through autostart_enabled.
  for (const Step step : {Step{true, false}, Step{false, true}, Step{true, false}}) {
    const auto set = d.desk.call("set_autostart", {{"on", step.on}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, "null");
    const std::string text = read_all(d.entry->entry_path());
    EXPECT_NE(text.find("Exec=\"/opt/taveno desk/tavenodesk\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hidden=true") != std::string::npos, step.hidden) << text;
    const auto now = d.desk.call("autostart_enabled");
    ASSERT_TRUE(now.ok) << now.text;
    EXPECT_EQ(now.text, step.on ? "true" : "false");
  }
  EXPECT_EQ(d.entry->entry_path().parent_path(), d.config / "autostart");
}

TEST(AutostartCommands, AFolderThatCannotBeWrittenAnswersItsText) {
  {
    // A file where the autostart folder belongs stops even root.
    AutostartDesk d;
    fs::create_directories(d.config);
    std::ofstream(d.config / "autostart") << "not a folder";
    const auto set = d.desk.call("set_autostart", {{"on", true}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.text, json("Not a directory").dump());
  }
  if (geteuid() == 0) return;  // root writes into read-only folders
  AutostartDesk d;
  fs::create_directories(d.config / "autostart");
  // Readable and enterable but not writable, so creating the entry fails with a permission error.
  ASSERT_EQ(chmod((d.config / "autostart").c_str(), 0500), 0);
  const auto set = d.desk.call("set_autostart", {{"on", true}});
  // Restored before the checks, so the temporary folder can be removed whatever they find.
  chmod((d.config / "autostart").c_str(), 0700);
  EXPECT_FALSE(set.ok);
  const std::string text = json::parse(set.text).get<std::string>();
  EXPECT_NE(text.find("cannot write"), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(d.entry->entry_path()));
}

TEST(AutostartCommands, WithoutAPublishedEntryItIsOffAndCannotBeSwitched) {
  // No Autostart is registered here: the query still answers false, while the switch is refused
  // with a text for the user.
  testkit::DeskCalls desk;
  const auto asked = desk.call("autostart_enabled");
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(asked.text, "false");
  const auto set = desk.call("set_autostart", {{"on", true}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.text, json("Start at login isn't set up in this copy of TavenoDesk.").dump());
}

}  // namespace
}  // namespace taveno::services
