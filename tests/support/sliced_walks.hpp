#pragma once
// Slices of a set size for the sliced walks, and a command that asks for the store lock in the
// middle of one. After the walk's first slice, its hook (with the lock given back) takes the
// lock itself until another thread has queued for it, then lets go: that thread then asks ahead
// of the walk's next slice. A walk that gives the lock back lets it in before its third slice
// begins; one that kept the lock from slice to slice would make it wait for the rest of the walk.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "db/db.hpp"
#include "db/long_walks.hpp"

namespace taveno::testkit {

// Slices of `rows` rows, with no time budget to end one early.
inline db::StoreSlices slices_of(std::size_t rows) {
  db::StoreSlices s;
  s.rows = rows;
  s.budget = std::chrono::hours(1);
  return s;
}

struct WaiterSeen {
  int slices = 0;         // slices the walk took in all
  int got_in_after = -1;  // slices done when the command had the lock
};

// Runs walk(slices) in slices_of(rows), and command(conn) on a thread of its own from the
// moment the walk's first slice has ended.
inline WaiterSeen walk_with_a_waiter(db::Db& store, std::size_t rows,
                                     const std::function<void(const db::StoreSlices&)>& walk,
                                     const std::function<void(db::Connection&)>& command) {
  std::atomic<int> slices_done{0};
  std::atomic<int> got_in_after{-1};
  std::thread waiter;
  db::StoreSlices slices = slices_of(rows);
  slices.between = [&] {
    if (++slices_done != 1) return;
    db::lock_db(store, [&](db::Connection&) {
      waiter = std::thread([&] {
        db::lock_db(store, [&](db::Connection& c) {
          got_in_after = slices_done.load();
          command(c);
        });
      });
      while (store.lock_waiters() == 0) std::this_thread::yield();
    });
  };
  walk(slices);
  if (waiter.joinable()) waiter.join();
  return {slices_done.load(), got_in_after.load()};
}

}  // namespace taveno::testkit
