#pragma once
// Runs the official MCP SDK client and the Inspector CLI from the client folder's pinned
// packages, with a home folder whose .config is a test's data folder root, as outside AI clients
// start the desk's stdio bridge with only HOME and PATH.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_data_dir.hpp"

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
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=" + std::string(std::getenv("PATH"))};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {"node"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_EQ(spawned, 0) << "node";
  (void)::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::vector<std::string> lines;
  std::string pending;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      if (on_line) on_line(lines.back());
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node exited " << status;
  return lines;
}

}  // namespace taveno::mcp::testing
