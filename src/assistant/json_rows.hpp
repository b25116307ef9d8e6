#pragma once
// A listing as the page receives it: a JSON array of each record's own JSON, in listing order.
#include <vector>

#include <nlohmann/json.hpp>

namespace taveno::assistant {

template <class Row>
nlohmann::ordered_json json_rows(const std::vector<Row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Row& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace taveno::assistant
