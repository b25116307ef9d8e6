/*
 * Covers program start: choosing between bridge and desktop mode, running the real executable as a
 * bridge, and the order in which run() drives a shell. RecordingShell takes the place of the real
 * shell; it stores the hooks it is given, and its on_run callback plays the event loop by calling
 * them. Failures that end the process are run in forked children, and the parent then reads the
 * log they left in the shared data folder.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/dispatch_harness.hpp"
#include "core/elastic_pool.hpp"
#include "core/fault_guard.hpp"
#include "core/process_start.hpp"
#include "support/fake_clock.hpp"
#include "support/piped_child.hpp"
#include "support/temp_data_dir.hpp"
#include "support/build_paths.hpp"

extern char** environ;

namespace taveno::app {
namespace {

// The match is on the whole argument at any position: other case, an added "=1" or a trailing
// space do not count, and arguments that are not valid UTF-8 are passed over without trouble.
TEST(Entry, BridgeModeIsChosenByTheExactArgument) {
  struct Case {
    std::vector<std::string_view> args;
    bool bridge;
  } cases[] = {
      {{"--mcp-stdio"}, true},
      {{"--verbose", "--mcp-stdio"}, true},
      {{"--mcp-stdio", "--mcp-stdio"}, true},
      {{"\xFF\xFE", "--mcp-stdio"}, true},
      {{"--MCP-STDIO"}, false},
      {{"--mcp-stdio=1"}, false},
      {{"mcp-stdio"}, false},
      {{"--mcp-stdio "}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wants_mcp_stdio(c.args), c.bridge) << (c.args.empty() ? "" : c.args[0]);

  // The program path itself never counts.
  char prog[] = "--mcp-stdio";
  char* argv[] = {prog, nullptr};
  int desktop_runs = 0;
  // The 7 comes from the desktop callback, so main_entry hands its result on as the exit code.
  EXPECT_EQ(main_entry(
                1, argv, [] { FAIL() << "bridge ran"; }, [&] { return ++desktop_runs, 7; }),
            7);
  char flag[] = "--mcp-stdio";
  char* bridge_argv[] = {prog, flag, nullptr};
  // The desktop callback would give 1, so 0 shows that the bridge callback was taken instead.
  EXPECT_EQ(main_entry(
                2, bridge_argv, [] {}, [] { return 1; }),
            0);
}

// The real executable in bridge mode with nothing around it: no display, no session bus, a fresh
// home. It must touch nothing, answer that no desk runs, and end with 0 when its input ends.
TEST(Entry, BridgeModeRunsAloneAndLeavesNoTrace) {
  testkit::TempDataDir dir;  // only for a fresh folder; the child gets no APPDATA
  const std::filesystem::path home = dir.root() / "home";
  std::filesystem::create_directories(home);
  // The environment array keeps a pointer into this string, so it has to live until the child has
  // been started.
  const std::string home_env = "HOME=" + home.string();
  char* env[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  // The executable's own path, so PATH is not searched.
  const testkit::PipedChild child = testkit::spawn_piped({TAVENO_EXE, "--mcp-stdio"}, ".", env);
  ASSERT_EQ(child.error, 0);
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(write(child.to, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Closing the pipe is the end of input that tells the child to finish. Without it the read loop
  // below would wait for an end of file that never comes.
  close(child.to);
  std::string printed;
  char buf[256];
  ssize_t n;
  while ((n = read(child.from, buf, sizeof buf)) > 0) printed.append(buf, static_cast<std::size_t>(n));
  close(child.from);
  int status = 0;
  // Reaped after the output has been read to its end, so the child cannot be stuck on a full pipe
  // while the test waits for it.
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // No desk runs for this HOME: the request is told so, and nothing is created on the way.
  EXPECT_EQ(
      printed,
      "{\"error\":{\"code\":-32000,\"message\":\"TavenoDesk is not running, or was just restarted. Open "
      "TavenoDesk and try again. (TavenoDesk is not running)\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

// Records what start-up asked of it, and what the debug log held when it got control.
class RecordingShell final : public Shell {
 public:
  void add_service(ShellService s) override {
    // Taken at the first service only, to show what had been logged before any service was added.
    if (services.empty()) log_at_first_service = testkit::debug_log_text();
    services.push_back(s);
  }
  void set_window_event_hook(WindowEventHook h) override { window_hook = std::move(h); }
  void set_setup_hook(SetupHook h) override { setup_hook = std::move(h); }
  void set_command_hook(platform::CommandHandler h) override { command_hook = std::move(h); }
  std::shared_ptr<core::AppHandle> app_handle() override { return app; }
  // Measures the stack of whichever thread calls it and remembers that thread, so the test can
  // check both once run() has returned.
  void build_context() override {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &context_stack);
    pthread_attr_destroy(&attr);
    context_thread = std::this_thread::get_id();
  }
  // The 3 is simply a value that run() must pass through unchanged.
  int run() override {
    if (on_run) on_run(*this);
    return 3;
  }

  std::vector<ShellService> services;
  std::string log_at_first_service;
  WindowEventHook window_hook;
  SetupHook setup_hook;
  platform::CommandHandler command_hook;
  std::shared_ptr<testkit::TestApp> app = std::make_shared<testkit::TestApp>();
  std::size_t context_stack = 0;
  std::thread::id context_thread;
  std::function<void(RecordingShell&)> on_run;
};

TEST(Run, StartsInOrderAndHandsOverTheMainThread) {
  testkit::TempDataDir dir;
  RecordingShell shell;
  std::string ping_reply;
  bool cancelled = false;
  // Runs inside shell.run(), when the hooks have already been handed over. The setup hook
  // returning nullopt means success, and the window hook returning true is recorded as a cancelled
  // close.
  shell.on_run = [&](RecordingShell& s) {
    ASSERT_TRUE(s.setup_hook);
    EXPECT_EQ(s.setup_hook(), std::nullopt);
    cancelled = s.window_hook("main", WindowEvent::CloseRequested);
    EXPECT_TRUE(s.command_hook("ping", "{}", [&](bool ok, std::string text) {
      EXPECT_TRUE(ok);
      ping_reply = text;
    }));
    EXPECT_FALSE(s.command_hook("Ping", "{}", [](bool, std::string) { ADD_FAILURE() << "answered Ping"; }));
  };
  bool setup_ran = false;
  DesktopHooks hooks{[](std::string_view label, WindowEvent ev) {
                       return label == "main" && ev == WindowEvent::CloseRequested;
                     },
                     [&]() -> std::optional<std::string> {
                       setup_ran = true;
                       return std::nullopt;
                     }};
  EXPECT_EQ(run(shell, hooks), 3);
  // The whole list is compared, so adding, dropping or reordering a service in start-up needs a
  // matching change here.
  EXPECT_EQ(shell.services, (std::vector<ShellService>{ShellService::SingleInstance, ShellService::Opener,
                                                       ShellService::Notifications, ShellService::Updater,
                                                       ShellService::Process, ShellService::Dialogs,
                                                       ShellService::Autostart}));
  // The snapshot dates from the first add_service call, so the start line must have been written
  // before it.
  EXPECT_NE(shell.log_at_first_service.find(" === run() start ===\n"), std::string::npos);
  EXPECT_TRUE(setup_ran);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ping_reply, "\"TavenoMail backend alive\"");
  // At least 8 MiB, 8388608 bytes. The context is built on a separate thread with that much stack,
  // as the next check confirms.
  EXPECT_GE(shell.context_stack, 8u * 1024 * 1024);
  EXPECT_NE(shell.context_thread, std::this_thread::get_id());
}

// The clock stands at -86400000 ms, one day before 1970. The start time is held at 0 and does not
// become -86400.
TEST(Run, StartTimeIsZeroBeforeNineteenSeventy) {
  testkit::TempDataDir dir;
  testkit::FakeClock clock(-86'400'000);
  testkit::ScopedClock installed(clock);
  RecordingShell shell;
  // Empty hooks and no on_run: the shell returns at once, which is enough for the start time to be
  // recorded.
  run(shell, {});
  EXPECT_EQ(core::process_started_at(), 0);
}

TEST(Run, StartTimeIsTheClockAtStart) {
  testkit::TempDataDir dir;
  testkit::FakeClock clock(1'750'000'000'500);
  // Declared after the clock it installs, so it is destroyed first and never outlives that clock.
  testkit::ScopedClock installed(clock);
  RecordingShell shell;
  run(shell, {});
  // Milliseconds become whole seconds by dropping the rest: 1750000000500 gives 1750000000.
  EXPECT_EQ(core::process_started_at(), 1'750'000'000);
}

// Each death case forks before any pool thread exists; the child's log lands in the same folder.
class RunFailures : public ::testing::Test {
 protected:
  // In the fast style the child goes on from the fork and so keeps this test's folder. The
  // threadsafe style would run the test again from its beginning, building another TempDataDir,
  // and the parent could look for the log in the wrong place.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  testkit::TempDataDir dir_;
};

TEST_F(RunFailures, FailingShellRunEndsWith101) {
  // The empty pattern accepts any output on stderr; the message itself is checked in the log
  // afterwards.
  EXPECT_EXIT(
      {
        RecordingShell shell;
        shell.on_run = [](RecordingShell&) { throw std::runtime_error("no display"); };
        run(shell, {});
      },
      ::testing::ExitedWithCode(101), "");
  const std::string log = testkit::debug_log_text();
  EXPECT_NE(log.find("PANIC: panicked at src/app/entry.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(":\nerror while running TavenoMail: no display\n"), std::string::npos) << log;
}

// Here the failure is a returned string, not an exception, yet it must end the process with the
// same code and a log entry of the same shape.
TEST_F(RunFailures, SetupErrorEndsWith101) {
  EXPECT_EXIT(
      {
        RecordingShell shell;
        shell.on_run = [](RecordingShell& s) { s.setup_hook(); };
        run(shell, {nullptr, [] { return std::optional<std::string>("database error: disk I/O error"); }});
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_NE(testkit::debug_log_text().find(":\nFailed to setup app: database error: disk I/O error\n"),
            std::string::npos);
}

TEST_F(RunFailures, FaultOnTheMainThreadEndsWith101) {
  EXPECT_EXIT(
      {
        RecordingShell shell;
        shell.on_run = [](RecordingShell& s) { s.window_hook("main", WindowEvent::Focused); };
        run(shell,
            {[](std::string_view, WindowEvent) -> bool { throw std::logic_error("window gone"); }, nullptr});
      },
      ::testing::ExitedWithCode(101), "");
  const std::string log = testkit::debug_log_text();
  EXPECT_NE(log.find(":\nwindow gone\n"), std::string::npos) << log;
  // One entry only: the hook's fault must not be logged again as a failed shell run, which is how
  // an exception out of the shell's run is reported.
  EXPECT_EQ(log.find("PANIC"), log.rfind("PANIC")) << log;
}

TEST(PoolFault, OneTwoLineEntryAndTheProcessGoesOn) {
  testkit::TempDataDir dir;
  std::promise<void> after;
  core::command_pool().submit([] { throw core::Fault("ledger out of step"); });
  core::command_pool().submit([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string log;
  // The second task may finish on another worker before the first one's entry is written, so the
  // log is polled for up to 100 times 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && log.find("ledger") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = testkit::debug_log_text();
  }
  // The offset 11 is ten digits of Unix seconds plus one space. The path is that of this file
  // because the Fault is created here.
  EXPECT_EQ(log.find("PANIC: panicked at tests/app/entry_test.cpp:"), 11u) << log;  // "<seconds> " first
  EXPECT_NE(log.find(":\nledger out of step\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace taveno::app
