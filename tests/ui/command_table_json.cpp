// Prints the backend's command table as JSON, {"name": ["argKey", ...], ...}, for the page's
// contract test: every wrapper must send exactly the keys its command reads.
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"

int main() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& def : taveno::app::command_table()) {
    auto keys = nlohmann::ordered_json::array();
    for (const auto& p : def.params) {
      if (p.sort == taveno::app::ParamSort::Keyed) keys.push_back(std::string(p.key));
    }
    out[std::string(def.name)] = keys;
  }
  std::cout << out.dump(1) << '\n';
  return 0;
}
