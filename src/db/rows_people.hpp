#pragma once
// Row record of the people view: one correspondent with how often mail went either way.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace taveno::db {

struct PersonDto {
  std::string name;  // the display name, or the address when none is known
  std::string email;
  std::int64_t count = 0;  // messages received from plus messages sent to the address
  std::int64_t last_ts = 0;
  bool operator==(const PersonDto&) const = default;
};

nlohmann::ordered_json to_json(const PersonDto& person);

}  // namespace taveno::db
