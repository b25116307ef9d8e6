#pragma once
// The numbered outreach templates of each owner's pathway. The page copies them into a lead's
// sequence when it drafts one; nothing that sends reads them, so changing a series never
// changes a sequence already drafted.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "db/rows_pathways.hpp"

namespace taveno::leads {

// Shared templates (agent_id NULL) first, then all others; each group by key, then step.
std::vector<db::TemplateDto2> list_outreach_templates(db::Db& db);

// Replaces the owner's whole series of `pathway_key` with `touches`, in one transaction: a
// repeated step fails with the store's unique-index error and the old series stays. The key
// need not name a pathway; texts and steps are stored exactly as sent, and the agent id as
// given (NULL stays NULL, '' stays ''). No touches deletes the series.
void save_outreach_templates(db::Db& db, const std::string& pathway_key,
                             const std::vector<db::TouchIn>& touches,
                             const std::optional<std::string>& agent_id);

nlohmann::ordered_json list_outreach_templates_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json save_outreach_templates_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
