#pragma once
// Runs the official MCP SDK client and the Inspector CLI from the client folder's pinned
// packages, with a home folder whose .config is a test's data folder root, as outside AI clients
// start the desk's stdio bridge with only HOME and PATH.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/piped_child.hpp"
#include "support/temp_data_dir.hpp"
#include "support/build_paths.hpp"

namespace taveno::mcp::testing {

namespace fs = std::filesystem;

inline const std::string kClientDir = TAVENO_MCP_SDK_CLIENT;

// A home folder whose .config is the test's data folder root, so a bridge started with only HOME
// and PATH finds this run's mcp.json.
struct ClientHome {
  fs::path home;
  explicit ClientHome(const testkit::TempDataDir& dir) {
    home = dir.root().parent_path() / (dir.root().filename().string() + "-home");
    fs::create_directories(home);
    fs::create_directory_symlink(dir.root(), home / ".config");
  }
  ~ClientHome() { fs::remove_all(home); }
};

// Runs node with `args` in the client folder, `input` on its standard input and HOME set; hands
// each line of its output to `on_line` as it comes. Returns every line.
inline std::vector<std::string> run_node(const std::vector<std::string>& args, const std::string& input,
                                         const fs::path& home,
                                         const std::function<void(const std::string&)>& on_line = {},
                                         const std::string& cwd = kClientDir) {
  std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=" + std::string(std::getenv("PATH"))};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {"node"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testkit::PipedChild child = testkit::spawn_piped(argv, cwd, envp.data());
  const pid_t pid = child.pid;
  EXPECT_EQ(child.error, 0) << "node";
  (void)::write(child.to, input.data(), input.size());
  ::close(child.to);
  std::vector<std::string> lines;
  std::string pending;
  char buf[65536];
  for (ssize_t n; (n = ::read(child.from, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      if (on_line) on_line(lines.back());
    }
  }
  ::close(child.from);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node exited " << status;
  return lines;
}

}  // namespace taveno::mcp::testing
