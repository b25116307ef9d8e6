// Ending the other copies of the desk, quitting and restarting. The copies are copies of
// /bin/sleep under a name of this test's own, so no desk the developer runs is touched.
#include "services/quit_restart.hpp"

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

TEST(StopOtherInstances, EndsEveryCopyOfThisUserButItselfAndOtherNames) {
  testkit::DeskCalls desk;
  Sleepers s;
  const pid_t plain1 = s.start(s.name);
  const pid_t plain2 = s.start(s.name);
  const pid_t stubborn = s.start(s.name, [] { ::signal(SIGTERM, SIG_IGN); });
  const pid_t other_name = s.start("tvd-other-name");
  pid_t other_user = -1;
  if (::getuid() == 0) other_user = s.start(s.name, [] { (void)::setuid(65534); });

  stop_other_instances("quit", s.name);
  for (pid_t p : {plain1, plain2, stubborn}) EXPECT_FALSE(Sleepers::running(p)) << p;
  EXPECT_TRUE(Sleepers::running(other_name));
  if (other_user > 0) {
    EXPECT_TRUE(Sleepers::running(other_user));
  }
  EXPECT_NE(debug_log().find("quit: force-stopped other TavenoDesk processes (3 ended)\n"), std::string::npos)
      << debug_log();

  // The caller's own pid is never ended, and none left is still a line.
  const platform::StopOutcome self = platform::stop_processes_named("tvd-other-name", other_name);
  EXPECT_EQ(self.ended, 0u);
  EXPECT_TRUE(Sleepers::running(other_name));
  stop_other_instances("update", s.name + "-none");
  EXPECT_NE(debug_log().find("update: force-stopped other TavenoDesk processes (0 ended)\n"),
            std::string::npos);
}

// An outside AI client's stdio bridge: a copy of the desk in --mcp-stdio mode, reading the
// client's pipe. Ended, its client's next write finds the pipe closed.
TEST(StopOtherInstances, EndsAStdioBridgeAndItsClientSeesThePipeClose) {
  testkit::DeskCalls desk;
  Sleepers s;
  fs::copy_file(TAVENO_EXE, s.dir / s.name, fs::copy_options::overwrite_existing);
  int to_bridge[2];
  ASSERT_EQ(::pipe(to_bridge), 0);
  const std::string exe = (s.dir / s.name).string();
  const pid_t bridge = ::fork();
  if (bridge == 0) {
    ::dup2(to_bridge[0], 0);
    ::close(to_bridge[0]);
    ::close(to_bridge[1]);
    ::execl(exe.c_str(), exe.c_str(), "--mcp-stdio", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  s.children.push_back(bridge);
  ::close(to_bridge[0]);
  for (int i = 0;
       i < 500 && fs::read_symlink("/proc/" + std::to_string(bridge) + "/exe").filename() != s.name; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Sleepers::running(bridge));

  stop_other_instances("quit", s.name);
  EXPECT_FALSE(Sleepers::running(bridge));
  ::signal(SIGPIPE, SIG_IGN);
  const char line[] = "{}\n";
  EXPECT_EQ(::write(to_bridge[1], line, sizeof line - 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(to_bridge[1]);
}

struct ProcessDesk {
  testkit::DeskCalls desk;
  Sleepers sleepers;
  std::shared_ptr<testkit::RecordingProcess> process = std::make_shared<testkit::RecordingProcess>();
  ProcessDesk() {
    desk.app->registry.manage<platform::ProcessControl>(process);
    desk.app->registry.manage(std::make_shared<CopyImage>(CopyImage{sleepers.name}));
  }
};

TEST(QuitRestart, QuitHidesStopsTheCopiesAndExits) {
  ProcessDesk d;
  const pid_t copy = d.sleepers.start(d.sleepers.name);
  const auto out = d.desk.call("taveno_quit");
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(d.process->calls(), (Calls{"hide", "exit 0"}));
  EXPECT_FALSE(Sleepers::running(copy));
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
  const pid_t copy = d.sleepers.start(d.sleepers.name);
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
  const pid_t copy = d.sleepers.start(d.sleepers.name);
  const auto out = d.desk.call("relaunch");
  EXPECT_EQ(json::parse(out.text).get<std::string>(), "Couldn't start the relauncher: Exec format error");
  EXPECT_EQ(d.process->calls(), Calls{"restart with arguments"});
  EXPECT_TRUE(Sleepers::running(copy));  // a relaunch stops no other copy
  EXPECT_NE(debug_log().find("restore: relaunching to swap in the staged backup\n"), std::string::npos);
}

}  // namespace
}  // namespace taveno::services
