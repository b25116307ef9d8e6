#pragma once
// The start-up schema step: brings any store, new or written by an earlier version, to the
// current shape and repairs work an exit cut off.
#include <string_view>

namespace taveno::db {

class Connection;

// Registers taveno_word, creates what is missing, adds missing columns, rebuilds pathways and
// outreach_templates into their per-agent shape, runs the one-time data changes and turns rows
// left in 'sending' into 'failed'. Runs once on the freshly opened connection before Db exists.
// Throws AppError Db (fatal for start-up) when a strict step fails; what earlier steps wrote
// stays, and a failed rebuild is rolled back so no transaction is left open.
void init_schema(Connection& conn);

// True when `table` has `column`: a statement selecting it is prepared, never run.
bool has_column(Connection& conn, std::string_view table, std::string_view column);

}  // namespace taveno::db
