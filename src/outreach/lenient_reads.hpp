#pragma once
// Store reads for the outreach checks and the reply sweep, which never stop on a bad row: a read
// that fails counts as no rows, and a row that cannot be read is passed over.
#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace taveno::outreach {

// What `read` answers, or no rows when it fails.
template <class Rows, class Read>
Rows read_or_empty(Read&& read) {
  try {
    return read();
  } catch (const core::AppError&) {
    return Rows{};
  }
}

// Hands each row of `sql` to `row`, passing over the rows it cannot read. Answers false when the
// query itself fails; the caller then drops what it gathered.
template <class Row>
bool each_readable_row(db::Connection& conn, const char* sql, Row&& row) {
  try {
    db::Statement rows = conn.prepare(sql);
    while (rows.step()) {
      try {
        row(rows);
      } catch (const core::AppError&) {
        // An unreadable row is skipped.
      }
    }
    return true;
  } catch (const core::AppError&) {
    return false;
  }
}

}  // namespace taveno::outreach
