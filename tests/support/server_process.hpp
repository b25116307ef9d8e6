#pragma once
// Starting and stopping the test kit's real servers as child processes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace taveno::testkit {

// Forks and runs `argv` (looked up on PATH) with its output appended to `log`. The child
// gets SIGTERM when the test process dies (a crash, a ctest timeout), so no server outlives
// its test. Answers the child's pid, or -1 when the fork failed.
pid_t spawn_server_process(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Polls `ready` until it holds (true), the child exits (false, pid set to -1: most often its
// port was taken meanwhile) or `limit` passes (false, the child stopped).
bool wait_server_ready(pid_t& pid, std::chrono::seconds limit, const std::function<bool()>& ready);

// SIGTERM, then SIGKILL after 5 s; pid set to -1. Does nothing for pid <= 0.
void stop_server_process(pid_t& pid);

}  // namespace taveno::testkit
