#pragma once
// One folder of an account as the sidebar lists it: its name, role and message counts.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace taveno::db {

struct FolderInfoDto {
  std::string name;                 // as the server lists it
  std::optional<std::string> kind;  // "inbox", "sent", "drafts" or "trash"; none without a role
  std::int64_t total = 0;
  std::int64_t unread = 0;
  bool operator==(const FolderInfoDto&) const = default;
};

nlohmann::ordered_json to_json(const FolderInfoDto& folder);

}  // namespace taveno::db
