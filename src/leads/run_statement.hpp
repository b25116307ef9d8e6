#pragma once
// One statement run once on a locked connection: the pipeline commands that write step by step
// under one lock hold, with no transaction, run each of their writes this way, and the outreach
// engine runs its writes this way when a failed one is simply made again by a later pass.
#include <string_view>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace taveno::leads {

// Prepares `sql`, binds `values` to ?1, ?2, ... and runs it; a failure throws the store's error.
template <class... Values>
void run_one(db::Connection& c, std::string_view sql, const Values&... values) {
  db::Statement stmt = c.prepare(sql);
  stmt.bind_all(values...);
  stmt.run();
}

// As run_one, but a statement that fails is passed over: for writes that a later pass makes
// again while what they belong to is still open.
template <class... Values>
void try_run_one(db::Connection& c, std::string_view sql, const Values&... values) {
  try {
    run_one(c, sql, values...);
  } catch (const core::AppError&) {
    // Made again by a later pass.
  }
}

}  // namespace taveno::leads
