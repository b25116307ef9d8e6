// The desk on the real GTK shell, as separate processes with a fresh home each: a second launch
// hands over and ends, with and without a session bus; a notification click brings the window
// back and tells the page; the tray's quit ends the process while a pool task still runs; a quit
// ends its own home's copies and no other home's.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "platform/display_session.hpp"
#include "platform/processes.hpp"
#include "support/piped_child.hpp"
#include "support/build_paths.hpp"

// Runs the probe, and in some tests the built desk as a stdio bridge, as real child processes and
// judges them from outside. Tests work in temporary homes: desk_env turns a home into an
// environment, spawn starts the children, and wait_for polls the debug log in that home until an
// expected line appears. Then come checks on what the children left: log lines, JSON records of
// fake services, files, exit statuses, /proc entries. Fake services must report ready before the
// desk starts, and children must be stopped before their home goes out of scope and its folder is
// deleted.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Home {
  fs::path root;
  Home() {
    // mkdtemp writes the final name over the six X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/taveno-shell-home-XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path log_file() const { return root / ".config/com.tavenolabs.tavenomail/tavenomail-debug.log"; }
  std::vector<std::string> log() const {
    // A log that does not exist yet reads as empty, which lets the waits start polling before the
    // desk has written anything.
    std::ifstream in(log_file());
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) {
      // Cuts off the first word, so "T setup: done" reads as "setup: done" and callers can match
      // on the message alone. A line without a blank is kept whole.
      const auto blank = l.find(' ');
      lines.push_back(blank == std::string::npos ? l : l.substr(blank + 1));
    }
    return lines;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    // Matches by prefix, so a caller that needs an exact value has to include what ends it, as in
    // "accounts=2 " with its blank.
    for (const auto& l : log()) n += l.starts_with(prefix);
    return n;
  }
};

// Spawns `argv` with the current environment changed by `env` (an empty value unsets).
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      all.erase(k);
    else
      all[k] = v;
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : all) flat.push_back(k + "=" + v);
  // The pointers go straight into the strings' buffers, so `flat` must be complete first: a later
  // push_back could reallocate it and leave them dangling. The same holds for `argv_copy` below,
  // copied because posix_spawn takes non-const char pointers.
  std::vector<char*> envp, args;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does no PATH search, so the first argument has
  // to be a path. The child belongs to this process and is reaped with wait_exit or stop.
  EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
  return pid;
}

// The exit status, or -1 when the process is still running after `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // WNOHANG gives 0 while the child still runs. A match also reaps it, so the status can be had
    // only once. Death by a signal maps to 128 plus the signal number: SIGTERM is 15, giving 143.
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// SIGKILL cannot be caught, so the process gets no chance to clean up, which the killed case of
// the secret test relies on. The waitpid blocks until it is gone and leaves no zombie.
void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate runs before the deadline is looked at, so it is tried at least once, and a
  // condition met during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::map<std::string, std::string> desk_env(const Home& h, const std::string& bus) {
  // With XDG_CONFIG_HOME unset the config folder falls back to .config under HOME, where
  // Home::log_file looks. A value inherited from the session running the tests would send the log
  // elsewhere.
  return {{"HOME", h.root.string()},
          {"APPDATA", ""},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", (h.root / ".local/share").string()},
          {"XDG_CACHE_HOME", (h.root / ".cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"NO_AT_BRIDGE", "1"}};
}

void second_launch_hands_over(const std::string& bus) {
  Home h;
  const auto env = desk_env(h, bus);
  const pid_t first = spawn({TAVENO_SHELL_PROBE}, env);
  ASSERT_TRUE(wait_for([&] { return h.count("setup: done") == 1; })) << ::testing::PrintToString(h.log());
  const pid_t second = spawn({TAVENO_SHELL_PROBE, "--verbose", "extra"}, env);
  EXPECT_EQ(wait_exit(second, 60s), 0);
  ASSERT_TRUE(
      wait_for([&] { return h.count("single-instance: second launch handed off to live window") == 1; }));
  // The wait above ends at the first hand-off line; this pause gives a wrongly repeated one time
  // to arrive before the count is checked again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.count("single-instance: second launch handed off to live window"), 1);
  // Both launches write to the same log, so a single begin shows that the second one ended without
  // running setup.
  EXPECT_EQ(h.count("setup: begin"), 1);
  EXPECT_EQ(h.count("probe: window focus"), 1);
  EXPECT_EQ(wait_exit(first, 0ms), -1) << "the first desk must keep running";
  stop(first);
}

TEST(ShellProcess, SecondLaunchHandsOverOnTheSessionBus) {
  second_launch_hands_over(taveno::testkit::ensure_display_session().bus_address);
}

TEST(ShellProcess, SecondLaunchHandsOverWithoutABus) {
  taveno::testkit::ensure_display_session();
  // Unset, D-Bus would autolaunch a bus through X11; a dead address means no bus at all.
  second_launch_hands_over("unix:path=/nonexistent/taveno-no-bus");
}

TEST(ShellProcess, NotificationClickShowsTheWindowAndTellsThePage) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  const fs::path record = h.root / "notifications.jsonl";
  const pid_t server = spawn({"/usr/bin/python3", TAVENO_FAKE_NOTIFICATIONS, record.string()}, {});
  ASSERT_TRUE(wait_for([&] { return fs::exists(record.string() + ".ready"); }, 30s));
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_NOTIFY"] = "1";
  const pid_t desk = spawn({TAVENO_SHELL_PROBE}, env);
  ASSERT_TRUE(wait_for([&] { return h.count("probe: event notice-activated null") == 1; }))
      << ::testing::PrintToString(h.log());
  const auto log = h.log();
  const auto at = std::find(log.begin(), log.end(), "probe: event notice-activated null");
  // Guards the three look-backs below, which would step before the first line of a shorter log.
  ASSERT_GE(at - log.begin(), 3);
  EXPECT_EQ(*(at - 3), "probe: window unminimise");
  EXPECT_EQ(*(at - 2), "probe: window show");
  EXPECT_EQ(*(at - 1), "probe: window focus");
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto n = nlohmann::json::parse(line);
  EXPECT_EQ(n["app_name"], "TavenoDesk");
  EXPECT_EQ(n["summary"], "New mail <b>");
  // Only the body is escaped: the notification protocol allows markup there, while the summary is
  // plain text.
  EXPECT_EQ(n["body"], "Body &amp; more");
  EXPECT_EQ(n["desktop_entry"], "com.tavenolabs.tavenomail");
  // The notification protocol reports a click on the notification itself as the action named
  // default.
  EXPECT_EQ(n["actions"][0], "default");
  stop(desk);
  stop(server);
}

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

TEST(ShellProcess, NotifyAndBadgeCommandsReachTheNotificationServerAndTheTray) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  const fs::path record = h.root / "notifications.jsonl";
  const fs::path launcher = h.root / "launcher.jsonl";
  const pid_t server = spawn({"/usr/bin/python3", TAVENO_FAKE_NOTIFICATIONS, record.string()}, {});
  const pid_t dock = spawn({"/usr/bin/python3", TAVENO_LAUNCHER_LISTENER, launcher.string()}, {});
  ASSERT_TRUE(wait_for(
      [&] { return fs::exists(record.string() + ".ready") && fs::exists(launcher.string() + ".ready"); },
      30s));
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_DESKTOP"] = "1";
  env["XDG_DATA_DIRS"] = (h.root / "system").string();
  const pid_t desk = spawn({TAVENO_SHELL_PROBE}, env);
  // The probe waits for each reply before the next command and sends the badges last, so two badge
  // replies mean both notify replies are logged too. The prefix takes ok and error alike.
  ASSERT_TRUE(wait_for([&] { return h.count("probe: reply set_taskbar_badge") == 2; }))
      << ::testing::PrintToString(h.log());
  EXPECT_EQ(h.count("probe: reply notify ok null"), 2) << ::testing::PrintToString(h.log());
  EXPECT_EQ(h.count("toast: identity registered as TavenoDesk"), 1);
  const fs::path data = h.root / ".config/com.tavenolabs.tavenomail";
  const auto shown = json_lines(record);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["summary"], "New mail");
  EXPECT_EQ(shown[0]["body"], "&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(shown[1]["summary"], "Second");
  for (const auto& n : shown) {
    EXPECT_EQ(n["icon"], (data / "tavenodesk-notify.png").string());
    EXPECT_EQ(n["desktop_entry"], "com.tavenolabs.tavenomail");
    EXPECT_EQ(n["actions"][0], "default");
    EXPECT_EQ(n["timeout"], 25000);
  }
  // Written once, at the first toast: the icon deleted between the two stays deleted.
  EXPECT_FALSE(fs::exists(data / "tavenodesk-notify.png"));
  const fs::path entry = h.root / ".local/share/applications/com.tavenolabs.tavenomail.desktop";
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Icon=" + (data / "tavenodesk-notify.png").string() + "\n"), std::string::npos)
      << text.str();

  // The badge of 9 over the lower right of the tray icon, in the disc's colour.
  const fs::path badged = data / "tavenodesk-tray-9.png";
  ASSERT_TRUE(fs::exists(badged)) << ::testing::PrintToString(h.log());
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(badged.c_str(), &err);
  ASSERT_TRUE(pix) << (err ? err->message : "");
  // Scans the lower right quarter, taking the icon to be square: a width of 32 gives x and y from
  // 16 to 31, 256 pixels. Rows are stepped by the stride because they may be padded beyond width
  // times channels.
  const int w = gdk_pixbuf_get_width(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const int channels = gdk_pixbuf_get_n_channels(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  int red = 0;
  for (int y = w / 2; y < w; ++y)
    for (int x = w / 2; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      red += p[0] == 0xD6 && p[1] == 0x26 && p[2] == 0x3F;
    }
  g_object_unref(pix);
  EXPECT_GT(red, 20);
  // The listener writes in its own process, so its second record may come after the reply is
  // logged.
  ASSERT_TRUE(wait_for([&] { return json_lines(launcher).size() >= 2; }, 20s));
  const auto counts = json_lines(launcher);
  EXPECT_EQ(counts[0], nlohmann::json({{"app_uri", "application://com.tavenolabs.tavenomail.desktop"},
                                       {"count", 9},
                                       {"count_visible", true}}));
  EXPECT_EQ(counts[1]["count"], 0);
  EXPECT_EQ(counts[1]["count_visible"], false);
  stop(desk);
  stop(dock);
  stop(server);
}

TEST(ShellProcess, NotifyWithoutANotificationServiceAnswersItsText) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_DESKTOP"] = "1";
  const pid_t desk = spawn({TAVENO_SHELL_PROBE}, env);
  ASSERT_TRUE(wait_for([&] { return h.count("probe: reply set_taskbar_badge") == 2; }))
      << ::testing::PrintToString(h.log());
  // Both attempts must fail, as no fake server is started here. The reply text is JSON, so the
  // message begins with a quote.
  EXPECT_EQ(h.count("probe: reply notify error \"notification error: "), 2)
      << ::testing::PrintToString(h.log());
  stop(desk);
}

TEST(ShellProcess, TrayQuitEndsTheProcessWhileAPoolTaskBlocks) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_BLOCK"] = "1";
  const pid_t desk = spawn({TAVENO_SHELL_PROBE}, env);
  // The probe's pool task loops for ever, so an exit that waited for the pool would run into this
  // limit and give -1. The 0 is the code handle_tray_menu passes for "quit".
  const int status = wait_exit(desk, 90s);
  if (status == -1) stop(desk);
  EXPECT_EQ(status, 0) << ::testing::PrintToString(h.log());
  EXPECT_EQ(h.count("probe: pool task blocking"), 1);
  EXPECT_EQ(h.count("probe: picking quit"), 1);
  EXPECT_EQ(h.count("PANIC"), 0);
}

// A listener on 127.0.0.1:`port`, as another program that took a desk's old port would hold it.
int listen_on(std::uint16_t port) {
  // Non-blocking, so that accept4 on an empty queue returns at once with EAGAIN where it would
  // otherwise hang the test.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Lets the bind succeed while connections of the ended desk linger in TIME_WAIT on the same
  // port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// What the built bridge prints for one request line, started as outside clients start it.
std::string bridge_reply(const Home& h, const std::string& line) {
  std::vector<std::string> env_text = {"HOME=" + h.root.string(), "PATH=" + std::string(std::getenv("PATH"))};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const taveno::testkit::PipedChild child =
      taveno::testkit::spawn_piped({TAVENO_EXE, "--mcp-stdio"}, ".", envp.data());
  EXPECT_EQ(child.error, 0);
  const std::string input = line + "\n";
  (void)!::write(child.to, input.data(), input.size());
  ::close(child.to);
  // The bridge's input was closed above, so it sees end of input after the one line. Reading goes
  // on until it closes its output, because the reply may come in several pieces.
  std::string printed;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.from, buf, sizeof buf)) > 0;)
    printed.append(buf, static_cast<std::size_t>(n));
  ::close(child.from);
  waitpid(child.pid, nullptr, 0);
  return printed;
}

// A desk that has ended, on purpose or not, hands its secret to nobody: after a quit its state
// file is gone; after a kill the bridge sees that the process the file names is gone. Either
// way a program listening on the old port gets no connection, and the AI is told the desk is
// not running.
TEST(ShellProcess, AnEndedDeskLeavesNoSecretForWhoeverTakesItsPortNext) {
  const auto& session = taveno::testkit::ensure_display_session();
  for (const bool quit : {true, false}) {
    Home h;
    auto env = desk_env(h, session.bus_address);
    env["TV_PROBE_MCP"] = "1";
    // With both switches set the probe's timer holds the quit back while the MCP port is still 0,
    // so the server is up before the desk ends.
    if (quit) env["TV_PROBE_BLOCK"] = "1";
    const pid_t desk = spawn({TAVENO_SHELL_PROBE}, env);
    std::optional<std::uint16_t> port;
    const auto listening = [&] {
      for (const std::string& line : h.log())
        if (line.starts_with("mcp: listening on 127.0.0.1:")) port = std::stoi(line.substr(28));
      return port.has_value();
    };
    ASSERT_TRUE(wait_for(listening)) << ::testing::PrintToString(h.log());
    const fs::path state = h.root / ".config/com.tavenolabs.tavenomail/mcp.json";
    if (quit) {
      EXPECT_EQ(wait_exit(desk, 90s), 0) << ::testing::PrintToString(h.log());
      EXPECT_FALSE(fs::exists(state)) << "quit";
    } else {
      stop(desk);
      EXPECT_TRUE(fs::exists(state)) << "killed";
    }
    // Taken over only after the desk has ended; before that the bind would fail because the port
    // is in use.
    const int taken = listen_on(*port);
    EXPECT_EQ(
        bridge_reply(h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
        "{\"error\":{\"code\":-32000,\"message\":\"TavenoDesk is not running, or was just restarted. Open "
        "TavenoDesk and try again. (TavenoDesk is not running)\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n")
        << (quit ? "quit" : "killed");
    // The bridge has ended: had it connected, its connection would wait here.
    EXPECT_LT(::accept4(taken, nullptr, nullptr, SOCK_CLOEXEC), 0) << (quit ? "quit" : "killed");
    // The kernel completes a connection on a listening socket without waiting for accept, so an
    // attempted one would be queued here; EAGAIN shows that the queue is empty.
    EXPECT_EQ(errno, EAGAIN);
    ::close(taken);
  }
}

// /proc/PID/cmdline as its arguments.
std::vector<std::string> arguments_of(pid_t pid) {
  // The kernel ends each argument with a NUL byte, so splitting at NUL gives one entry per
  // argument, and an argument with blanks stays whole.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

// A store of the desk's shape with two accounts, as a backup file.
void write_backup(const fs::path& file, const Home& h) {
  const fs::path work = h.root / "backup-work";
  fs::create_directories(work);
  {
    taveno::db::Connection c = taveno::db::open_store(work);
    taveno::db::init_schema(c);
    c.exec("INSERT INTO accounts(name, email) VALUES ('b1', 'b1@example.com'), ('b2', 'b2@example.com');");
  }
  fs::rename(work / taveno::db::kStoreFileName, file);
  fs::remove_all(work);
}

// After a restart in place the desk is the same process; a later launch hands over to it.
void restarted_desk_hands_over(const Home& h, pid_t desk, const std::map<std::string, std::string>& env) {
  ASSERT_TRUE(wait_for([&] { return h.count("setup: done") == 2; })) << ::testing::PrintToString(h.log());
  EXPECT_EQ(h.count("setup: begin"), 2);
  EXPECT_EQ(h.count("probe: restart failed"), 0);
  // The restart switch is still set in `env` but does not fire again: this launch hands over
  // before setup, and the first start's mark would stop it too.
  const pid_t second = spawn({TAVENO_SHELL_PROBE}, env);
  EXPECT_EQ(wait_exit(second, 60s), 0);
  ASSERT_TRUE(
      wait_for([&] { return h.count("single-instance: second launch handed off to live window") == 1; }));
  EXPECT_EQ(wait_exit(desk, 0ms), -1) << "the restarted desk must keep running";
}

TEST(ShellProcess, RelaunchRestartsInPlaceAndSwapsTheBackupIn) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  const fs::path backup = h.root / "b.tavenodesk";
  write_backup(backup, h);
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_RELAUNCH"] = backup.string();
  const pid_t desk = spawn({TAVENO_SHELL_PROBE, "--kept"}, env);
  restarted_desk_hands_over(h, desk, env);
  EXPECT_EQ(h.count("restore: relaunching to swap in the staged backup"), 1);
  EXPECT_EQ(h.count("restore: swapped in the backup. Previous mail kept at "), 1);
  EXPECT_EQ(h.count("setup: store has accounts=2 "), 1);
  // The pid is still the one spawned, so the restart replaced the program in place. The arguments
  // are passed on, unlike in the plain restart below.
  EXPECT_EQ(arguments_of(desk), (std::vector<std::string>{TAVENO_SHELL_PROBE, "--kept"}));
  // The task runs once per start, 8 s in; the first start was replaced before it woke.
  EXPECT_TRUE(wait_for([&] { return h.count("maintenance: wal checkpoint took ") == 1; }));
  stop(desk);
}

TEST(ShellProcess, RestartRunsAgainWithoutTheArguments) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_RESTART"] = "1";
  const pid_t desk = spawn({TAVENO_SHELL_PROBE, "--extra-argument"}, env);
  restarted_desk_hands_over(h, desk, env);
  EXPECT_EQ(h.count("restart: relauncher armed, waiting on this pid"), 1);
  EXPECT_EQ(h.count("restart: force-stopped other TavenoDesk processes (0 ended)"), 1);
  EXPECT_EQ(arguments_of(desk), std::vector<std::string>{TAVENO_SHELL_PROBE});
  stop(desk);
}

// Whether process `pid` holds the copy mark of the data folder of `h` open.
bool serves(pid_t pid, const Home& h) {
  std::error_code ec;
  // Links under /proc/PID/fd show resolved paths, so the mark's path is made canonical before
  // comparing. That fails while the mark does not exist, which counts as not serving and lets
  // callers poll.
  const fs::path mark =
      fs::canonical(h.root / ".config/com.tavenolabs.tavenomail" / taveno::platform::kCopyMarkName, ec);
  if (ec) return false;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == mark) return true;
  return false;
}

// Two homes of one user, each with a desk and an outside AI client's stdio bridge, all four
// running the same program: a quit ends its own home's bridge and leaves the other home's desk
// and bridge running. Without a bus each desk is single through its own data folder's lock.
TEST(ShellProcess, QuitEndsTheCopiesOfItsOwnDataFolderOnly) {
  taveno::testkit::ensure_display_session();
  const std::string no_bus = "unix:path=/nonexistent/taveno-no-bus";
  Home a, b;
  // The bridges are the built desk under the probe's file name, as the desk's own are its name.
  const fs::path bridge_exe = a.root / fs::path(TAVENO_SHELL_PROBE).filename();
  // Both bridges run this one copy, so neither name nor path tells them apart; what differs is the
  // HOME they get and so the mark they hold open.
  fs::copy_file(TAVENO_EXE, bridge_exe);
  auto env_a = desk_env(a, no_bus);
  env_a["TV_PROBE_QUIT"] = "1";
  const pid_t desk_a = spawn({TAVENO_SHELL_PROBE}, env_a);
  const pid_t desk_b = spawn({TAVENO_SHELL_PROBE}, desk_env(b, no_bus));
  ASSERT_TRUE(wait_for([&] { return a.count("setup: done") == 1 && b.count("setup: done") == 1; }))
      << ::testing::PrintToString(a.log()) << ::testing::PrintToString(b.log());
  const auto start_bridge = [&](const Home& h) {
    std::vector<std::string> env_text = {"HOME=" + h.root.string(),
                                         "PATH=" + std::string(std::getenv("PATH"))};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const taveno::testkit::PipedChild child =
        taveno::testkit::spawn_piped({bridge_exe.string(), "--mcp-stdio"}, ".", envp.data());
    EXPECT_EQ(child.error, 0);
    return child;
  };
  const taveno::testkit::PipedChild bridge_a = start_bridge(a), bridge_b = start_bridge(b);
  // The quit must come after both bridges hold their marks: one still starting up could be missed,
  // and its survival would then say nothing.
  ASSERT_TRUE(wait_for([&] {
    return serves(desk_a, a) && serves(bridge_a.pid, a) && serves(desk_b, b) && serves(bridge_b.pid, b);
  }));

  { std::ofstream(a.root / ".config/com.tavenolabs.tavenomail/probe-quit") << "1"; }
  EXPECT_EQ(wait_exit(desk_a, 60s), 0) << ::testing::PrintToString(a.log());
  // A bridge ended by the quit dies of SIGTERM, so 128 + 15 = 143 is expected; one that ended by
  // itself would give its own exit code. Its pipes are still open here, so it did not end for lack
  // of input.
  EXPECT_EQ(wait_exit(bridge_a.pid, 10s), 128 + SIGTERM) << "the bridge of the quitting desk's home";
  EXPECT_EQ(a.count("quit: force-stopped other TavenoDesk processes (1 ended)"), 1)
      << ::testing::PrintToString(a.log());
  EXPECT_EQ(wait_exit(desk_b, 0ms), -1) << "the other home's desk must keep running";
  EXPECT_EQ(wait_exit(bridge_b.pid, 0ms), -1) << "the other home's bridge must keep running";
  EXPECT_EQ(b.count("quit:"), 0);
  stop(desk_b);
  stop(bridge_b.pid);
  for (int fd : {bridge_a.to, bridge_a.from, bridge_b.to, bridge_b.from}) ::close(fd);
}

// The native dialogs through the desktop portal: a chosen file, a cancel, and a folder on a
// remote share that has no local path.
TEST(ShellProcess, DialogsGoThroughThePortal) {
  const auto& session = taveno::testkit::ensure_display_session();
  Home h;
  const fs::path record = h.root / "portal.jsonl";
  const fs::path chosen = h.root / "b.tavenodesk";
  // The arguments after the record file are the answers, given out in this order to the three
  // dialogs the probe asks for one after another.
  const pid_t portal = spawn({"/usr/bin/python3", TAVENO_FAKE_PORTAL, record.string(),
                              "file://" + chosen.string(), "cancel", "sftp://files.example.com/backups"},
                             {});
  ASSERT_TRUE(wait_for([&] { return fs::exists(record.string() + ".ready"); }, 30s));
  auto env = desk_env(h, session.bus_address);
  env["TV_PROBE_DIALOGS"] = "1";
  // Makes GTK's native file chooser go through the desktop portal, where the fake answers.
  env["GTK_USE_PORTAL"] = "1";
  const pid_t desk = spawn({TAVENO_SHELL_PROBE}, env);
  ASSERT_TRUE(wait_for([&] { return h.count("probe: dialog ") == 3; }, 30s))
      << ::testing::PrintToString(h.log()) << [&] {
           std::ifstream r(record);
           std::stringstream ss;
           ss << r.rdbuf();
           return ss.str();
         }();
  std::vector<std::string> answers;
  for (const auto& l : h.log())
    if (l.starts_with("probe: dialog ")) answers.push_back(l);
  EXPECT_EQ(answers,
            (std::vector<std::string>{"probe: dialog path " + chosen.string(), "probe: dialog cancelled",
                                      "probe: dialog error not a local path"}));
  std::ifstream in(record);
  std::vector<nlohmann::json> asked;
  for (std::string line; std::getline(in, line);) asked.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["title"], "Choose the backup to restore");
  EXPECT_EQ(asked[0]["directory"], false);
  EXPECT_EQ(asked[0]["modal"], true);
  EXPECT_EQ(asked[0]["filters"].dump(), R"([["TavenoDesk backup",[[0,"*.tavenodesk"],[0,"*.db"]]]])");
  EXPECT_EQ(asked[1]["title"], "Where should TavenoDesk save your backups?");
  EXPECT_EQ(asked[1]["directory"], true);
  stop(desk);
  stop(portal);
}

}  // namespace
