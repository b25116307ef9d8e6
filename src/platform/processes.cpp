#include "platform/processes.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace taveno::platform {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// True when `pid` runs an executable named `name` and belongs to `uid`.
bool matches(pid_t pid, std::string_view name, uid_t uid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) return false;
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;  // another user's process, a kernel thread or one already ending
  std::string_view target(buf, static_cast<std::size_t>(n));
  if (target.size() > kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted)
    target.remove_suffix(kDeleted.size());
  const auto slash = target.rfind('/');
  return (slash == std::string_view::npos ? target : target.substr(slash + 1)) == name;
}

struct Held {
  pid_t pid;
  int fd;
  bool gone = false;
};

bool exited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits until every held process is gone or `limit` has passed.
void wait_gone(std::vector<Held>& held, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    for (auto& h : held) {
      if (!h.gone && exited(h.fd)) h.gone = true;
      if (!h.gone) waiting.push_back({h.fd, POLLIN, 0});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) return;
    ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
  }
}

}  // namespace

StopOutcome stop_processes_named(std::string_view name, pid_t self) {
  StopOutcome out;
  const uid_t uid = ::getuid();
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    out.error = std::strerror(errno);
    return out;
  }
  std::vector<Held> held;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
    if (!matches(static_cast<pid_t>(pid), name, uid)) continue;
    const int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) continue;
    // The pid may have been reused between the look and the pidfd: look again through it.
    if (!matches(static_cast<pid_t>(pid), name, uid)) {
      ::close(fd);
      continue;
    }
    held.push_back({static_cast<pid_t>(pid), fd});
  }
  ::closedir(proc);

  for (auto& h : held) pidfd_send_signal(h.fd, SIGTERM);
  wait_gone(held, std::chrono::seconds(2));
  for (auto& h : held) {
    if (!h.gone) pidfd_send_signal(h.fd, SIGKILL);
  }
  wait_gone(held, std::chrono::seconds(5));
  for (auto& h : held) {
    if (h.gone) ++out.ended;
    ::close(h.fd);
  }
  return out;
}

}  // namespace taveno::platform
