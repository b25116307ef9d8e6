#pragma once
// Long walks over the store without long holds of the store lock. Every command of the window,
// every outside AI client and the scheduler's passes wait for the one lock, so a walk over
// hundreds of thousands of rows under one hold would freeze them all for seconds. A walk holds
// the lock one slice at a time instead: a slice takes rows (or writes items) until its row cap
// or its time budget is spent, gives the lock back, lets the threads that queued for it
// meanwhile go first, and the walk goes on from where it stopped.
//
// What a walk reads comes one of two ways:
//  - read_by_id: slice by slice in ascending id, each slice starting right after the last id
//    taken, for a walk whose answer is the rows themselves (the leads and sequences lists). No
//    slice boundary changes that answer.
//  - read_snapshot: all at once on a read-only connection of its own inside one read
//    transaction, for a walk that must judge one consistent state (the reply sweep, the bounce
//    scan). WAL lets that reader and the desk's connection go on side by side, so nothing waits
//    for the walk's reading.
// What it writes goes through write_in_slices: one short transaction a slice.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

// How much one slice of a walk may take, and where a test looks in.
struct StoreSlices {
  // Rows (or items) one slice takes at most.
  std::size_t rows = 2000;
  // A slice takes no further row once it has held the lock this long. What it still does then
  // (a commit, the touches of the sequences it read) costs about as much again at most, so a
  // hold stays well within 50 ms.
  std::chrono::microseconds budget{15'000};
  // Runs after every slice, with the lock given back and the queued threads let through: where
  // a test starts a command in the middle of a walk.
  std::function<void()> between;
};

// The clock and cap of the slice that holds the lock now.
class Slice {
 public:
  explicit Slice(const StoreSlices& slices) : slices_(slices), started_(std::chrono::steady_clock::now()) {}
  // True once a slice that has taken `taken` rows must stop taking rows.
  bool spent(std::size_t taken) const {
    return taken >= slices_.rows || std::chrono::steady_clock::now() - started_ >= slices_.budget;
  }

 private:
  const StoreSlices& slices_;
  std::chrono::steady_clock::time_point started_;
};

// After a slice, with the store lock given back: when more slices follow, the threads queued
// for the lock go first (for at most 200 ms, so that a stream of commands cannot stall the walk
// for good); then the walk's `between` and the process's slice observer run.
void slice_ended(Db& db, std::string_view walk, const StoreSlices& slices, bool more);

// The one loop every sliced walk runs: hold(Connection&, const Slice&) under the store lock,
// answering whether more is left, then released() with the lock given back (where a slice's
// rows join the whole list, or its log lines are written: nothing that grows with the walk
// happens under the lock), then slice_ended; again until hold answers false. `walk` names the
// walk to the slice observer ("reply sweep", "bounce scan"). An error thrown under the lock ends
// the walk with that error.
template <class Hold, class Released>
void walk_in_slices(Db& db, std::string_view walk, const StoreSlices& slices, Hold&& hold, Released&& released,
                    std::source_location where = std::source_location::current()) {
  for (bool more = true; more;) {
    more = lock_db(
        db,
        [&](Connection& conn) -> bool {
          const Slice slice(slices);
          return hold(conn, slice);
        },
        where);
    released();
    slice_ended(db, walk, slices, more);
  }
}

// Reads every row of `sql` slice by slice with `read` (const Statement& row → one record), in
// ascending id, `id_of` giving a record's id. `sql` binds ?1 to the lowest id the slice may
// take and ?2 to the slice's row cap: "… WHERE id >= ?1 ORDER BY id LIMIT ?2". A slice fills a
// list of its own, sized for its cap, and the whole list grows only between slices: growing a
// list of hundreds of thousands of records moves all of them, which must not happen under the
// lock. A row that does not read ends the walk with its error.
template <class Read, class IdOf>
auto read_by_id(Db& db, std::string_view walk, const std::string& sql, const StoreSlices& slices, Read&& read,
                IdOf&& id_of, std::source_location where = std::source_location::current()) {
  using Record = std::decay_t<decltype(read(std::declval<const Statement&>()))>;
  std::vector<Record> all;
  std::vector<Record> taken;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  walk_in_slices(
      db, walk, slices,
      [&](Connection& conn, const Slice& slice) {
        taken.clear();
        taken.reserve(std::min<std::size_t>(slices.rows, 4096));
        Statement stmt = conn.prepare(sql);
        stmt.bind_all(from, static_cast<std::int64_t>(slices.rows));
        while (stmt.step()) {
          taken.push_back(read(std::as_const(stmt)));
          const std::int64_t id = id_of(taken.back());
          if (id == std::numeric_limits<std::int64_t>::max()) return false;
          from = id + 1;
          if (slice.spent(taken.size())) return true;
        }
        return false;
      },
      [&] { all.insert(all.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())); },
      where);
  return all;
}

// The part of `query` before its " ORDER BY", then `tail`: the same columns in another order or
// range, so that a sliced read can never drift from the listing's own columns.
std::string with_tail(const char* query, const char* tail);

// Writes items 0 … count-1 slice by slice, each slice one transaction under the store lock:
// write(Connection&, i) writes item i, at least one item a slice. written(from, to) runs after
// each slice with the lock given back (the slice's log lines). A slice whose transaction fails
// is rolled back and failed(error, from) answers where the walk goes on (one item on at
// least); without `failed` the error ends the walk.
template <class Write, class Written, class Failed>
void write_in_slices(Db& db, std::string_view walk, std::size_t count, const StoreSlices& slices, Write&& write,
                     Written&& written, Failed&& failed,
                     std::source_location where = std::source_location::current()) {
  if (count == 0) return;
  std::size_t from = 0;
  std::size_t to = 0;
  walk_in_slices(
      db, walk, slices,
      [&](Connection& conn, const Slice& slice) {
        to = from;
        try {
          Transaction tx(conn);
          while (to < count && (to == from || !slice.spent(to - from))) write(conn, to++);
          tx.commit();
        } catch (const core::AppError& e) {
          to = std::clamp<std::size_t>(failed(e, from), from + 1, count);
        }
        return to < count;
      },
      [&] {
        written(from, to);
        from = to;
      },
      where);
}

template <class Write, class Written>
void write_in_slices(Db& db, std::string_view walk, std::size_t count, const StoreSlices& slices, Write&& write,
                     Written&& written, std::source_location where = std::source_location::current()) {
  write_in_slices(
      db, walk, count, slices, std::forward<Write>(write), std::forward<Written>(written),
      [](const core::AppError& e, std::size_t) -> std::size_t { throw e; }, where);
}

// The file of the store's connection, or nothing for a store that lives in memory.
std::optional<std::string> store_file(Db& db);

// A read-only connection to `file` with the store's read settings, inside a read transaction
// that has taken its snapshot.
Connection open_snapshot(const std::string& file);

// Runs f(Connection&) on a snapshot connection of its own and answers what f answers; the store
// lock is held only for the moment it takes to learn the store's file. A store in memory, or
// one whose file a second connection cannot open, has no snapshot beside it: f then runs under
// the store lock, in one hold (logged once, as it slows every command behind it).
template <class F>
decltype(auto) read_snapshot(Db& db, F&& f, std::source_location where = std::source_location::current()) {
  std::optional<Connection> reader;
  if (const std::optional<std::string> file = store_file(db)) {
    try {
      reader.emplace(open_snapshot(*file));
    } catch (const core::AppError& e) {
      core::log_throttled("snapshot_read", "store: a walk reads under the store lock: " + e.text());
    }
  }
  if (!reader) return lock_db(db, std::forward<F>(f), where);
  return std::forward<F>(f)(*reader);
}

// Replaces the observer that slice_ended calls with the walk's name after every slice of every
// walk (an empty function removes it). For tests that start a command between two slices of a
// walk they cannot hand slices of their own, and watch it get the lock.
void set_slice_observer(std::function<void(std::string_view walk)> observer);

}  // namespace taveno::db
