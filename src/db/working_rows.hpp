#pragma once
// Working rows that background tasks and a few commands read only to work with them.
#include <string>

#include "db/sqlite.hpp"

namespace taveno::db {

// The column names of drafts, as the draft id rebuild lists them.
inline constexpr const char* kDraftsColumnsQuery = "SELECT name FROM pragma_table_info('drafts')";

// Reads a single text column. Lists of it stop at the first row that fails.
std::string read_name_row(const Statement& row);

}  // namespace taveno::db
