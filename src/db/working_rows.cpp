/*
 * Reads a row's first column, index 0, as text.
 */
#include "db/working_rows.hpp"

namespace taveno::db {

std::string read_name_row(const Statement& row) {
  return row.column_text(0);
}

}  // namespace taveno::db
