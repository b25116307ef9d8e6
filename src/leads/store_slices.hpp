#pragma once
// Long walks of the leads and outreach lists in short holds of the store lock. Every command of
// the window, every outside AI client and the scheduler's passes wait for the one lock, so a
// walk over hundreds of thousands of leads under one hold would freeze them all for seconds.
// Such a walk takes the lock for one slice at a time: it reads (or writes) rows until the
// slice's row cap or its time budget is spent, gives the lock back, lets the threads that queued
// for it meanwhile go first, and goes on from where it stopped. A slice boundary changes no
// answer: rows are taken in ascending id, and each slice starts right after the last id taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::leads {

struct StoreSlices {
  // Rows one slice takes at most.
  std::size_t rows = 2000;
  // A slice takes no further row once it has held the lock this long. What it still does then
  // (a commit, the touches of the sequences it read) costs about as much again at most, so a
  // hold stays well within 50 ms.
  std::chrono::microseconds budget{15'000};
  // Runs after every slice but the last, with the lock given back and the queued threads let
  // through: where a test starts a command in the middle of a walk.
  std::function<void()> between;

  // True once a slice that began at `started` and has taken `taken` rows must stop taking rows.
  bool spent(std::chrono::steady_clock::time_point started, std::size_t taken) const {
    return taken >= rows || std::chrono::steady_clock::now() - started >= budget;
  }
};

// Between two slices: lets the threads queued for the store lock take it first (for at most
// 200 ms, so that a stream of commands cannot stall the walk for good), then runs `between`.
void after_slice(db::Db& db, const StoreSlices& slices);

// Reads every row of `sql` slice by slice under the store lock and hands each to `take`
// (const db::Statement& row → the row's id), in ascending id. `sql` binds ?1 to the lowest id
// the slice may take and ?2 to the slice's row cap: "… WHERE id >= ?1 ORDER BY id LIMIT ?2".
// A row that does not read ends the walk with its error.
template <class Take>
void read_by_id(db::Db& db, const std::string& sql, const StoreSlices& slices, Take&& take) {
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const bool more = db::lock_db(db, [&](db::Connection& c) {
      const auto started = std::chrono::steady_clock::now();
      db::Statement stmt = c.prepare(sql);
      stmt.bind_all(from, static_cast<std::int64_t>(slices.rows));
      std::size_t taken = 0;
      while (stmt.step()) {
        const std::int64_t id = take(std::as_const(stmt));
        ++taken;
        if (id == std::numeric_limits<std::int64_t>::max()) return false;
        from = id + 1;
        if (slices.spent(started, taken)) return true;
      }
      return false;
    });
    if (!more) return;
    after_slice(db, slices);
  }
}

// The part of `query` before its " ORDER BY", then `tail`: the same columns in another order or
// range, so that a sliced read can never drift from the listing's own columns.
std::string with_tail(const char* query, const char* tail);

}  // namespace taveno::leads
