#pragma once
// A child process the test talks to over its standard input and output, as the official MCP SDK
// programs under node are run.
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace taveno::testkit {

struct PipedChild {
  pid_t pid = -1;
  int to = -1;    // the child's standard input
  int from = -1;  // the child's standard output
  int error = 0;  // posix_spawnp's answer when the child could not be started
};

// Starts `argv` (its first word looked up on PATH) in the folder `cwd` with the environment
// `envp`. The parent keeps one end of each pipe; a failed start leaves them open, the child's
// input already without a reader. Throws only when the pipes cannot be made.
inline PipedChild spawn_piped(const std::vector<std::string>& argv, const std::string& cwd,
                              char* const envp[]) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  PipedChild child;
  child.error = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.to = in[1];
  child.from = out[0];
  return child;
}

}  // namespace taveno::testkit
