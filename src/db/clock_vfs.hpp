#pragma once
// A file layer registered with SQLite under the desk's own name: the default unix layer with
// its clock replaced by core::clock(), so that SQL's 'now' (strftime('%s','now'), the column
// defaults, "the last 7 days") follows the same time as the rest of the desk, and a test's
// FakeClock moves it too. Every connection the desk opens goes through it.
namespace taveno::db {

// Registers the layer on first use and returns its name for sqlite3_open_v2.
const char* clock_vfs_name();

}  // namespace taveno::db
