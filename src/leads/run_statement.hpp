#pragma once
// One statement run once on a locked connection: the pipeline commands that write step by step
// under one lock hold, with no transaction, run each of their writes this way.
#include "db/sqlite.hpp"

namespace taveno::leads {

// Prepares `sql`, binds `values` to ?1, ?2, ... and runs it; a failure throws the store's error.
template <class... Values>
void run_one(db::Connection& c, const char* sql, const Values&... values) {
  db::Statement stmt = c.prepare(sql);
  stmt.bind_all(values...);
  stmt.run();
}

}  // namespace taveno::leads
