#pragma once
// Pathways ("routes" on screen): the outreach tracks a lead is written to, each owned by one
// research agent or shared. The owner of a row is COALESCE(agent_id,''), so NULL and the empty
// text are the same shared owner everywhere but in the listing order and in move_pathway's
// first test. Each command holds the store lock once for all its statements.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_pathways.hpp"

namespace taveno::leads {

inline constexpr const char* kPathwayNeedsNameText = "A pathway needs a name.";
inline constexpr const char* kRouteClashText =
    "That owner already has a route with this name. Rename one of them first.";

// The label of a pathway restored from its key: "_" and "-" become blanks, then the first
// character takes its full upper case ("cold_call-intro" gives "Cold call intro", "ßig" "SSig").
std::string route_label(std::string_view key);

// The key save_pathway stores: trimmed, fully lower-cased, every U+0020 blank an underscore.
std::string pathway_key(std::string_view key);

// First restores, best effort, a pathway for every key an agent's leads still point at and a
// `general` one for an agent whose leads name none, logging how many it restored; then lists
// every pathway, shared ones first. Only the listing can fail.
std::vector<db::PathwayDto> list_pathways(db::Db& db);

// Creates or updates the owner's pathway of the normalised key, keeping an existing row's id
// and agent_id. A blank key or label is refused with kPathwayNeedsNameText.
void save_pathway(db::Db& db, const std::string& key, const std::string& label,
                  const std::string& description, std::int64_t sort,
                  const std::optional<std::string>& agent_id);

// Deletes the owner's templates of the key, then its pathway. Leads keep the key.
void delete_pathway(db::Db& db, const std::string& key, const std::optional<std::string>& agent_id);

// Hands the pathway and its templates to another owner in one transaction, refusing with
// kRouteClashText when that owner has the key already. Owners that are both absent, or the
// same text, answer at once.
void move_pathway(db::Db& db, const std::string& key, const std::optional<std::string>& from_agent_id,
                  const std::optional<std::string>& to_agent_id);

nlohmann::ordered_json list_pathways_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json save_pathway_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_pathway_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json move_pathway_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
