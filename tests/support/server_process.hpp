#pragma once
// Starting and stopping the test kit's real servers as child processes.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace taveno::testkit {

// Polls `ready` until it holds (true), the child exits (false, pid set to -1: most often its
// port was taken meanwhile) or `limit` passes (false, the child stopped).
bool wait_server_ready(pid_t& pid, std::chrono::seconds limit, const std::function<bool()>& ready);

// SIGTERM, then SIGKILL after 5 s; pid set to -1. Does nothing for pid <= 0.
void stop_server_process(pid_t& pid);

}  // namespace taveno::testkit
