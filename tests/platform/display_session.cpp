/*
 * Starts an X server and a session bus as child processes and publishes their addresses through
 * this process's environment. Each child reports its address as one line on a pipe, and its pid
 * goes into a shared list that is stopped at exit. The order matters: the display comes first,
 * then the bus, then gtk_init, which reads the environment when it opens the display.
 */
#include "platform/display_session.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace taveno::testkit {
namespace {

std::vector<pid_t> g_children;

void stop_children() {
  for (pid_t p : g_children) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
}

// Spawns argv with `fd` inherited and reads one line the child writes to it.
std::string spawn_and_read_line(std::vector<std::string> args, int write_fd, int read_fd) {
  // The pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, read_fd);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(write_fd);
  g_children.push_back(pid);
  // Reading ends at a newline or at end of file. The latter can arrive because the parent has
  // already closed its own write end; otherwise a child that died silently would leave this loop
  // blocked.
  std::string line;
  char c;
  while (::read(read_fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(read_fd);
  if (line.empty()) throw std::runtime_error(args[0] + " did not start");
  return line;
}

// With -displayfd the server picks a free display number itself and writes it once ready, so "99"
// becomes ":99".
std::string start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string n = spawn_and_read_line(
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"},
      fds[1], fds[0]);
  return ":" + n;
}

}  // namespace

std::string start_private_display() {
  static std::once_flag once;
  static std::string display;
  std::call_once(once, [] {
    display = start_xvfb();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Exit handlers run in reverse order of registration, so this one runs before the pid list is
    // destroyed. It also covers a bus added to the list later.
    std::atexit(stop_children);
  });
  return display;
}

const DisplaySession& ensure_display_session() {
  static std::once_flag once;
  static DisplaySession s;
  std::call_once(once, [] {
    // Window tests take turns through their ctest resource lock (taveno_window_tests).
    s.display = start_private_display();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    s.bus_address = spawn_and_read_line(
        {"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, fds[1],
        fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", s.bus_address.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    gtk_init(nullptr, nullptr);
  });
  return s;
}

}  // namespace taveno::testkit
