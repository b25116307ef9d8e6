#pragma once
// Long walks of the leads and outreach lists in short holds of the store lock. Every command of
// the window, every outside AI client and the scheduler's passes wait for the one lock, so a
// walk over hundreds of thousands of leads under one hold would freeze them all for seconds.
// Such a walk takes the lock for one slice at a time: it reads (or writes) rows until the
// slice's row cap or its time budget is spent, gives the lock back, lets the threads that queued
// for it meanwhile go first, and goes on from where it stopped. A slice boundary changes no
// answer: rows are taken in ascending id, and each slice starts right after the last id taken.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// Reads every row of `sql` slice by slice under the store lock with `read` (const
// db::Statement& row → one record), in ascending id, `id_of` giving a record's id. `sql` binds ?1
// to the lowest id the slice may take and ?2 to the slice's row cap: "… WHERE id >= ?1 ORDER BY
// id LIMIT ?2". A slice fills a list of its own, sized for its cap, and the whole list grows
// only between slices: growing a list of hundreds of thousands of records moves all of them,
// which must not happen under the lock. A row that does not read ends the walk with its error.
template <class Read, class IdOf>
auto read_by_id(db::Db& db, const std::string& sql, const StoreSlices& slices, Read&& read, IdOf&& id_of) {
  using Record = std::decay_t<decltype(read(std::declval<const db::Statement&>()))>;
  std::vector<Record> all;
  std::vector<Record> slice;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  for (bool more = true; more;) {
    slice.clear();
    slice.reserve(std::min<std::size_t>(slices.rows, 4096));
    more = db::lock_db(db, [&](db::Connection& c) {
      const auto started = std::chrono::steady_clock::now();
      db::Statement stmt = c.prepare(sql);
      stmt.bind_all(from, static_cast<std::int64_t>(slices.rows));
      while (stmt.step()) {
        slice.push_back(read(std::as_const(stmt)));
        const std::int64_t id = id_of(slice.back());
        if (id == std::numeric_limits<std::int64_t>::max()) return false;
        from = id + 1;
        if (slices.spent(started, slice.size())) return true;
      }
      return false;
    });
    all.insert(all.end(), std::make_move_iterator(slice.begin()), std::make_move_iterator(slice.end()));
    if (more) after_slice(db, slices);
  }
  return all;
}

// The part of `query` before its " ORDER BY", then `tail`: the same columns in another order or
// range, so that a sliced read can never drift from the listing's own columns.
std::string with_tail(const char* query, const char* tail);

}  // namespace taveno::leads
