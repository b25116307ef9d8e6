#include "platform/processes.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace taveno::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeleted = " (deleted)";

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The copy mark of a data folder as the kernel names it in /proc/PID/fd (symbolic links of the
// folder's path resolved) and as the file it is.
struct Mark {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<Mark> find_mark(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path file = fs::canonical(data_dir / kCopyMarkName, ec);
  struct stat st {};
  if (ec || ::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Mark{file.string(), st.st_dev, st.st_ino};
}

// True when the process of /proc folder `dir` has the mark open. Only a descriptor whose link
// names the mark is looked at through stat: another one may be a file on a mount that hangs.
bool holds_mark(const std::string& dir, const Mark& mark) {
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != mark.path) continue;
    struct stat st {};
    if (::fstatat(::dirfd(fds), e->d_name, &st, 0) == 0 && st.st_dev == mark.dev && st.st_ino == mark.ino) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// True when `pid` belongs to `uid`, runs an executable named `name` and holds `mark` open.
bool serves(pid_t pid, std::string_view name, uid_t uid, const Mark& mark) {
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
  if ((slash == std::string_view::npos ? target : target.substr(slash + 1)) != name) return false;
  return holds_mark(dir, mark);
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

// The inodes of the sockets of user `uid` that listen on 127.0.0.1:`port`, asked of the kernel's
// socket diagnostics for listening TCP sockets only: /proc/net/tcp would walk every connection
// of the machine (ten milliseconds with a thousand of them) for each line the bridge forwards.
std::vector<std::uint32_t> loopback_listeners(std::uint16_t port, uid_t uid) {
  std::vector<std::uint32_t> inodes;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return inodes;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << TCP_LISTEN;
  if (::send(nl, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    ::close(nl);
    return inodes;
  }
  alignas(nlmsghdr) char buf[16'384];
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) == port && m->id.idiag_src[0] == htonl(INADDR_LOOPBACK) &&
          m->idiag_uid == uid)
        inodes.push_back(m->idiag_inode);
    }
  }
  ::close(nl);
  return inodes;
}

}  // namespace

bool user_process_listens_on_loopback(pid_t pid, std::uint16_t port) {
  const uid_t uid = ::getuid();
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) return false;
  const std::vector<std::uint32_t> inodes = loopback_listeners(port, uid);
  if (inodes.empty()) return false;
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    for (const std::uint32_t inode : inodes)
      found = found || link == "socket:[" + std::to_string(inode) + "]";
    if (found) break;
  }
  ::closedir(fds);
  return found;
}

namespace {

std::optional<std::string> open_copy_mark(const fs::path& data_dir, int create) {
  // Never closed: the copy serves the folder until it ends.
  const int fd = ::open((data_dir / kCopyMarkName).c_str(), O_RDONLY | create | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hold_copy_mark(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    fs::create_directories(data_dir.parent_path(), ec);
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return open_copy_mark(data_dir, O_CREAT);
}

std::optional<std::string> hold_existing_copy_mark(const fs::path& data_dir) {
  return open_copy_mark(data_dir, 0);
}

StopOutcome stop_copies_serving(const fs::path& data_dir, std::string_view name, pid_t self) {
  StopOutcome out;
  const uid_t uid = ::getuid();
  // No mark, no copy that could be told from another folder's: nothing is ended.
  const std::optional<Mark> mark = find_mark(data_dir);
  if (!mark) return out;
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
    if (!serves(static_cast<pid_t>(pid), name, uid, *mark)) continue;
    const int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) continue;
    // The pid may have been reused between the look and the pidfd: look again, now that the
    // pidfd pins the process the signals will reach.
    if (!serves(static_cast<pid_t>(pid), name, uid, *mark)) {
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
