#pragma once
// The route collapse: one playbook per research agent. Every agent that owns two or more
// pathways keeps one; its leads on the others move onto it, and the others go with their
// templates, copied first into the setting routes_backup_v1. Shared pathways, leads without an
// agent and sequences are never touched.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::leads {

inline constexpr const char* kRoutesBackupKey = "routes_backup_v1";

struct CollapseReport {
  std::int64_t agents_collapsed = 0;
  std::int64_t routes_removed = 0;
  std::int64_t leads_moved = 0;
  std::int64_t touches_backed_up = 0;
  // Per agent owning a pathway, in agent order: "<agent>:<kept key>", with " (already one)"
  // for an agent that had only that one.
  std::vector<std::string> kept;
  bool operator==(const CollapseReport&) const = default;
};

nlohmann::ordered_json to_json(const CollapseReport& report);

// The whole run is one transaction under one hold of the store lock: any store error rolls it
// all back. An agent keeps its pathway whose key is exactly `keep`; without one, the pathway
// with the most leads, the newest among equals. The removed pathways are appended to the
// backup, oldest first; a stored backup that is not a JSON array is replaced.
CollapseReport collapse_routes(db::Db& db, const std::string& keep);

nlohmann::ordered_json collapse_routes_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
