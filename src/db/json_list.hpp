#pragma once
// The page's form of a listing: a JSON array of the records' own JSON, in the listing's order.
#include <vector>

#include <nlohmann/json.hpp>

namespace taveno::db {

// Each record is written by the to_json beside its type.
template <class Row>
nlohmann::ordered_json json_list(const std::vector<Row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Row& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace taveno::db
