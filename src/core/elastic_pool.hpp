#pragma once
// The command pool: every page command and short background job runs as its own task here, so
// that a 120-second SMTP send never delays a list query. The pool grows by one worker whenever a
// task arrives and every worker is busy, and a worker that stays idle retires. Beyond the cap
// tasks wait in order for the next free worker. Each task runs under the fault guard: a fault is
// logged and ends only that task.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace taveno::core {

class ElasticPool {
 public:
  struct Options {
    std::size_t max_workers = 256;
    std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
  };

  ElasticPool() : ElasticPool(Options{}) {}
  explicit ElasticPool(Options options);
  // Waits for queued and running tasks to finish and every worker to leave.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `task`; never blocks on other tasks.
  void submit(std::function<void()> task);

  std::size_t worker_count() const;
  std::size_t idle_count() const;

 private:
  void worker_loop();
  void spawn_worker_locked();

  const Options options_;
  mutable std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide command pool. It lives until the process ends: an exit never waits for a
// task still talking to a server.
ElasticPool& command_pool();

}  // namespace taveno::core
