#pragma once
// Runs one fixed query with its parameters and reads every row with one row reader, under one of
// the two reading disciplines. The caller holds the store lock.
#include <string_view>

#include "db/sqlite.hpp"

namespace taveno::db {

// The first row that does not read fails the whole list with its AppError Db.
template <class Reader, class... Params>
auto query_rows_or_throw(Connection& conn, std::string_view sql, Reader&& reader, const Params&... params) {
  Statement stmt = conn.prepare(sql);
  if constexpr (sizeof...(Params) > 0) stmt.bind_all(params...);
  return collect_rows(stmt, reader);
}

// Rows that do not read are left out; a failing step ends the list with what was read. A query
// that does not prepare still fails: that is a fault of the program, not of a row.
template <class Reader, class... Params>
auto query_rows_skipping(Connection& conn, std::string_view sql, Reader&& reader, const Params&... params) {
  Statement stmt = conn.prepare(sql);
  if constexpr (sizeof...(Params) > 0) stmt.bind_all(params...);
  return collect_rows_skipping(stmt, reader);
}

}  // namespace taveno::db
