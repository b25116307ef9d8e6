#pragma once
// Stand-ins for other running copies of the desk: copies of /bin/sleep under a name of the test's
// own, so no desk the developer runs is ever touched, each holding the copy mark of the data
// folder it stands in for.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.hpp"

namespace taveno::testkit {

namespace fs = std::filesystem;

// A folder of sleeper copies anyone may run (the uid case runs one as another user).
struct Sleepers {
  fs::path dir;
  std::string name = "tvd-" + std::to_string(::getpid()) + "-copy";
  std::vector<pid_t> children;

  Sleepers() {
    dir = fs::temp_directory_path() / ("tvd-sleepers-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file("/bin/sleep", dir / name, fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", dir / "tvd-other-name", fs::copy_options::overwrite_existing);
  }
  ~Sleepers() {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Starts `file` sleeping; `prepare` runs in the child before the exec. With `serves`, the
  // sleeper holds that data folder's copy mark open, as a desk or a bridge of the folder does.
  pid_t start(const std::string& file, void (*prepare)() = nullptr, const fs::path& serves = {}) {
    const std::string path = (dir / file).string();
    int mark = -1;
    if (!serves.empty()) {
      fs::create_directories(serves);
      mark = ::open((serves / platform::kCopyMarkName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (mark >= 0) ::fcntl(mark, F_SETFD, 0);  // kept across the exec, in this child only
      if (prepare) prepare();
      ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (mark >= 0) ::close(mark);
    children.push_back(pid);
    // Until the exec the child is a copy of this test, not a sleeper.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == file) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  }

  // True while `pid` runs (not ended, not a zombie).
  static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // True when `pid` has the copy mark of data folder `folder` open.
  static bool serving(pid_t pid, const fs::path& folder) {
    std::error_code ec;
    const fs::path mark = fs::canonical(folder / platform::kCopyMarkName, ec);
    if (ec) return false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec) == mark) return true;
    return false;
  }
};

}  // namespace taveno::testkit
