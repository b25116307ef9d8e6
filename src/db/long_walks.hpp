#pragma once
// Long walks over the store without long holds of the store lock. A walk that must see one
// consistent state reads it on a read-only connection of its own inside one read transaction:
// WAL lets that reader and the desk's connection go on side by side, so nothing waits for the
// walk's reading. Its writes then go through the store lock in short slices, and every slice's
// end is announced, so a test can start another command exactly between two slices.
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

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

// Called by a sliced walk after each of its slices, with the store lock released; `walk` names
// the walk ("reply sweep", "bounce scan").
void slice_ended(std::string_view walk);

// Replaces the observer of slice ends (an empty function removes it). For tests that start a
// command between two slices and watch it get the lock.
void set_slice_observer(std::function<void(std::string_view walk)> observer);

}  // namespace taveno::db
