#include "core/elastic_pool.hpp"

#include <system_error>
#include <thread>

#include "core/debug_log.hpp"
#include "core/fault_guard.hpp"

namespace taveno::core {

ElasticPool::ElasticPool(Options options) : options_(options) {}

ElasticPool::~ElasticPool() {
  std::unique_lock<std::mutex> lk(m_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lk, [this] { return workers_ == 0; });
}

void ElasticPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> g(m_);
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && workers_ < options_.max_workers) spawn_worker_locked();
  work_cv_.notify_one();
}

void ElasticPool::spawn_worker_locked() {
  try {
    std::thread(&ElasticPool::worker_loop, this).detach();
    ++workers_;
  } catch (const std::system_error& e) {
    // The system refused another thread: the task waits for a worker that exists. With none at
    // all it would wait for ever, so that is a fault.
    if (workers_ == 0) fatal(std::string("command pool: could not start a worker: ") + e.what());
    log_throttled("command-pool-spawn", std::string("command pool: could not start a worker: ") + e.what());
  }
}

void ElasticPool::worker_loop() {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      run_guarded(task);
      task = nullptr;  // the task's captures go before the lock is taken again
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke =
        work_cv_.wait_for(lk, options_.idle_retire, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle for the whole retire time
  }
  --workers_;
  done_cv_.notify_all();
}

std::size_t ElasticPool::worker_count() const {
  std::lock_guard<std::mutex> g(m_);
  return workers_;
}

std::size_t ElasticPool::idle_count() const {
  std::lock_guard<std::mutex> g(m_);
  return idle_;
}

ElasticPool& command_pool() {
  static ElasticPool* pool = new ElasticPool();  // never destroyed, see the header
  return *pool;
}

}  // namespace taveno::core
