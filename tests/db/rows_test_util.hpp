#pragma once
// A real store made by init_schema and seeded from fixtures/rows_seed.sql, for the row record tests.
#include <string>

#include <nlohmann/json.hpp>

#include "db/json_reader.hpp"
#include "store_test_util.hpp"

namespace taveno::db::testing {

struct SeededStore {
  StoreDir dir;
  Connection conn = dir.open_upgraded();
  explicit SeededStore(bool seed = true) {
    if (seed) conn.exec(fixture_sql("rows_seed.sql"));
  }
};

// The exact text the page receives for a record.
template <class T>
std::string page_text(const T& record) {
  return dump_json(to_json(record));
}

}  // namespace taveno::db::testing
