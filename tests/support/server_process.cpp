/*
 * Runs a server as a child process and keeps the caller's pid variable in step with it. The wait
 * watches for readiness and for an early exit in the same loop, and stopping reaps the child. Once
 * a child is reaped its pid variable becomes -1, so a later stop can't signal another process that
 * got the same number.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace taveno::testkit {

pid_t spawn_server_process(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  // Built before the fork: the child only calls what is safe there.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The setting survives execvp. Linux ties it to the thread that forked, so that thread must
    // live as long as the server.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(args[0], args.data());
    // Reached when execvp fails; _exit skips the exit handlers inherited from the test process.
    _exit(127);
  }
  return pid;
}

bool wait_server_ready(pid_t& pid, std::chrono::seconds limit, const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop_server_process(pid);
  return false;
}

void stop_server_process(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

}  // namespace taveno::testkit
