// Prints the backend's command table as JSON for the page's contract test:
//   {"commands": {"name": ["argKey", ...], ...}, "not_available": ["name", ...]}
// Every wrapper must send exactly the keys its command reads, and the commands the screen tests
// treat as not built must be exactly those whose row still answers "not available yet".
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"

int main() {
  nlohmann::ordered_json commands = nlohmann::ordered_json::object();
  nlohmann::ordered_json not_available = nlohmann::ordered_json::array();
  for (const auto& def : taveno::app::command_table()) {
    auto keys = nlohmann::ordered_json::array();
    for (const auto& p : def.params) {
      if (p.sort == taveno::app::ParamSort::Keyed) keys.push_back(std::string(p.key));
    }
    commands[std::string(def.name)] = keys;
    if (def.handler == &taveno::app::not_available) not_available.push_back(std::string(def.name));
  }
  std::cout << nlohmann::ordered_json{{"commands", commands}, {"not_available", not_available}}.dump(1)
            << '\n';
  return 0;
}
