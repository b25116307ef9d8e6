// Ending the other copies of the desk that serve this data folder, quitting and restarting. The
// copies are copies of /bin/sleep under a name of this test's own, so no desk the developer runs
// is touched.
#include "services/quit_restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/backup_restore.hpp"
#include "services/desk_doubles.hpp"
#include "services/settings_harness.hpp"
#include "platform/processes.hpp"
#include "services/sleepers.hpp"
#include "support/build_paths.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Sleepers;
using Calls = std::vector<std::string>;

std::string debug_log() {
  return testkit::debug_log_text();
}

// The data folder of another home folder or profile of the same user.
fs::path other_folder(const testkit::DeskCalls& desk) {
  return desk.dir.root() / "other-home" / "com.tavenolabs.tavenomail";
}

TEST(StopOtherInstances, EndsOnlyThisUsersCopiesThatServeThisDataFolder) {
  testkit::DeskCalls desk;
  Sleepers s;
  const fs::path here = desk.dir.data_dir(), there = other_folder(desk);
  struct Case {
    const char* what;
    std::string file;
    fs::path serves;
    void (*prepare)();
    bool ended;
  };
  std::vector<Case> cases = {
      {"a copy of this folder", s.name, here, nullptr, true},
      {"a second copy of this folder", s.name, here, nullptr, true},
      {"a copy that ignores SIGTERM", s.name, here, [] { ::signal(SIGTERM, SIG_IGN); }, true},
      {"a copy of another home folder", s.name, there, nullptr, false},
      {"a copy that serves no folder", s.name, {}, nullptr, false},
      {"another program holding the mark", "tvd-other-name", here, nullptr, false},
  };
  if (::getuid() == 0)
    cases.push_back({"another user's copy", s.name, here, [] { (void)::setuid(65534); }, false});
  std::vector<pid_t> pids;
  for (const Case& c : cases) pids.push_back(s.start(c.file, c.prepare, c.serves));
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(Sleepers::serving(pids[i], cases[i].serves), !cases[i].serves.empty()) << cases[i].what;

  stop_other_instances("quit", s.name);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Sleepers::running(pids[i]), !cases[i].ended) << cases[i].what;
  EXPECT_NE(debug_log().find("quit: force-stopped other TavenoDesk processes (3 ended)\n"), std::string::npos)
      << debug_log();

  // The caller's own pid is never ended; a folder no copy ever marked has none; none left is
  // still a line.
  const pid_t holder = pids[5];
  EXPECT_EQ(platform::stop_copies_serving(here, "tvd-other-name", holder).ended, 0u);
  EXPECT_TRUE(Sleepers::running(holder));
  const platform::StopOutcome unmarked = platform::stop_copies_serving(desk.dir.root() / "never", s.name, 0);
  EXPECT_EQ(unmarked.ended, 0u);
  EXPECT_FALSE(unmarked.error);
  stop_other_instances("update", s.name + "-none");
  EXPECT_NE(debug_log().find("update: force-stopped other TavenoDesk processes (0 ended)\n"),
            std::string::npos);
}

// An outside AI client's stdio bridge: a copy of the desk in --mcp-stdio mode, reading the
// client's pipe, serving the data folder its environment names. Ended, its client's next write
// finds the pipe closed; a bridge of another home folder goes on.
TEST(StopOtherInstances, EndsThisFoldersStdioBridgeAndItsClientSeesThePipeClose) {
  testkit::DeskCalls desk;
  Sleepers s;
  fs::copy_file(TAVENO_EXE, s.dir / s.name, fs::copy_options::overwrite_existing);
  const std::string exe = (s.dir / s.name).string();
  // Started with APPDATA naming `appdata`; answers the bridge and the write end of its input.
  const auto start_bridge = [&](const fs::path& appdata) {
    // The folder's desk made the mark; a bridge holds only a mark that is already there.
    const fs::path folder = appdata / "com.tavenolabs.tavenomail";
    fs::create_directories(folder);
    std::ofstream(folder / std::string(platform::kCopyMarkName)).flush();
    int to_bridge[2];
    EXPECT_EQ(::pipe2(to_bridge, O_CLOEXEC), 0);
    const std::string env_appdata = "APPDATA=" + appdata.string();
    const pid_t bridge = ::fork();
    if (bridge == 0) {
      ::dup2(to_bridge[0], 0);
      char* const env[] = {const_cast<char*>(env_appdata.c_str()), nullptr};
      ::execle(exe.c_str(), exe.c_str(), "--mcp-stdio", static_cast<char*>(nullptr), env);
      ::_exit(127);
    }
    s.children.push_back(bridge);
    ::close(to_bridge[0]);
    return std::pair{bridge, to_bridge[1]};
  };
  const auto [bridge, to_bridge] = start_bridge(desk.dir.root());
  const auto [elsewhere, to_elsewhere] = start_bridge(other_folder(desk).parent_path());
  for (const auto& [pid, folder] :
       {std::pair{bridge, desk.dir.data_dir()}, {elsewhere, other_folder(desk)}}) {
    for (int i = 0; i < 500 && !Sleepers::serving(pid, folder); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Sleepers::serving(pid, folder)) << folder;
  }

  stop_other_instances("quit", s.name);
  // Left unreaped, so the sleepers' clean-up never signals a pid the system has handed on.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(bridge), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended.si_code, CLD_KILLED);
  EXPECT_EQ(ended.si_status, SIGTERM);
  EXPECT_TRUE(Sleepers::running(elsewhere));
  ::signal(SIGPIPE, SIG_IGN);
  const char line[] = "{}\n";
  EXPECT_EQ(::write(to_bridge, line, sizeof line - 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(to_bridge);
  ::close(to_elsewhere);
}

struct ProcessDesk {
  testkit::DeskCalls desk;
  Sleepers sleepers;
  std::shared_ptr<testkit::RecordingProcess> process = std::make_shared<testkit::RecordingProcess>();
  ProcessDesk() {
    desk.app->registry.manage<platform::ProcessControl>(process);
    desk.app->registry.manage(std::make_shared<CopyImage>(CopyImage{sleepers.name}));
  }
  // A copy of the desk that serves this data folder, or `folder`.
  pid_t copy(const fs::path& folder = {}) {
    return sleepers.start(sleepers.name, nullptr, folder.empty() ? desk.dir.data_dir() : folder);
  }
};

TEST(QuitRestart, QuitHidesStopsTheCopiesAndExits) {
  ProcessDesk d;
  const pid_t copy = d.copy();
  const pid_t elsewhere = d.copy(other_folder(d.desk));
  const auto out = d.desk.call("taveno_quit");
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(d.process->calls(), (Calls{"hide", "exit 0"}));
  EXPECT_FALSE(Sleepers::running(copy));
  EXPECT_TRUE(Sleepers::running(elsewhere));
  const std::string log = debug_log();
  EXPECT_LT(log.find("quit: requested from inside the app"),
            log.find("quit: force-stopped other TavenoDesk processes (1 ended)"));
}

TEST(QuitRestart, RestartChecksTheExecutableBeforeAnythingIsStopped) {
  struct Case {
    std::string exe;  // "" : not found
    std::string answer;
  };
  ProcessDesk d;
  const fs::path not_executable = d.sleepers.dir / "plain-file";
  { std::ofstream(not_executable) << "x"; }
  const pid_t copy = d.copy();
  for (const Case& c : {Case{"", "Couldn't find TavenoDesk to restart it: No such file or directory"},
                        Case{not_executable.string(), "Couldn't start the relauncher: Permission denied"}}) {
    d.process->exe = c.exe;
    const auto out = d.desk.call("taveno_restart");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(json::parse(out.text).get<std::string>(), c.answer);
  }
  EXPECT_TRUE(d.process->calls().empty());
  EXPECT_TRUE(Sleepers::running(copy));

  // A restart that goes ahead hides, stops the copies and restarts without the arguments; the
  // stand-in's failed exec is answered as the relauncher's.
  d.process->exe = d.sleepers.dir / d.sleepers.name;
  const auto out = d.desk.call("taveno_restart");
  EXPECT_EQ(json::parse(out.text).get<std::string>(), "Couldn't start the relauncher: Exec format error");
  EXPECT_EQ(d.process->calls(), (Calls{"hide", "restart without arguments"}));
  EXPECT_FALSE(Sleepers::running(copy));
  EXPECT_NE(debug_log().find("restart: relauncher armed, waiting on this pid"), std::string::npos);
}

TEST(QuitRestart, RelaunchLogsAndRestartsWithTheArguments) {
  ProcessDesk d;
  const pid_t copy = d.copy();
  const auto out = d.desk.call("relaunch");
  EXPECT_EQ(json::parse(out.text).get<std::string>(), "Couldn't start the relauncher: Exec format error");
  EXPECT_EQ(d.process->calls(), Calls{"restart with arguments"});
  EXPECT_TRUE(Sleepers::running(copy));  // a relaunch stops no other copy
  EXPECT_NE(debug_log().find("restore: relaunching to swap in the staged backup\n"), std::string::npos);
}

}  // namespace
}  // namespace taveno::services
