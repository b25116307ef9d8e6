#pragma once
// Row records of pathways, their outreach templates and the do-not-contact list, as the page
// lists them. Every list stops at the first row that does not read. Run the query functions on
// a connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.hpp"

namespace taveno::db {

struct PathwayDto {
  std::string key;
  std::string label;
  std::string description;
  std::int64_t sort = 0;
  std::optional<std::string> agent_id;  // absent for a shared pathway
  bool operator==(const PathwayDto&) const = default;
};

// Shared pathways first, then those of research agents; each group by sort, then row id.
inline constexpr const char* kPathwayQuery =
    "SELECT key, label, COALESCE(description,''), sort, agent_id FROM pathways "
    "ORDER BY (agent_id IS NOT NULL), sort, id";

PathwayDto read_pathway_row(const Statement& row);
nlohmann::ordered_json to_json(const PathwayDto& pathway);
std::vector<PathwayDto> query_pathways(Connection& conn);

// One numbered outreach template of a pathway.
struct TemplateDto2 {
  std::string pathway_key;
  std::int64_t step = 0;
  std::int64_t day_offset = 0;
  std::string subject;
  std::string body;
  std::optional<std::string> agent_id;
  bool operator==(const TemplateDto2&) const = default;
};

inline constexpr const char* kOutreachTemplateQuery =
    "SELECT pathway_key, step, day_offset, subject, body, agent_id FROM outreach_templates "
    "ORDER BY (agent_id IS NOT NULL), pathway_key, step";

TemplateDto2 read_outreach_template_row(const Statement& row);
nlohmann::ordered_json to_json(const TemplateDto2& tmpl);
std::vector<TemplateDto2> query_outreach_templates(Connection& conn);

// One entry of the do-not-contact list.
struct RejectionDto {
  std::int64_t id = 0;
  std::string email;
  std::string company;
  std::string reason;
  std::string note;
  bool pushed = false;
  std::int64_t created_at = 0;
  bool operator==(const RejectionDto&) const = default;
};

// The 500 newest, the higher id first within one second.
inline constexpr const char* kRejectionQuery =
    "SELECT id, COALESCE(email,''), COALESCE(company,''), reason, COALESCE(note,''), pushed, created_at "
    "FROM lead_rejections ORDER BY created_at DESC, id DESC LIMIT 500";

RejectionDto read_lead_rejection_row(const Statement& row);
nlohmann::ordered_json to_json(const RejectionDto& rejection);
std::vector<RejectionDto> query_lead_rejections(Connection& conn);

// One outreach template as the one-shot re-timing at start-up reads it; never sent to the page.
struct TemplateRetimeRow {
  std::int64_t id = 0;
  std::optional<std::string> agent_id;  // absent for a shared pathway
  std::string pathway_key;
  std::int64_t step = 0;
  std::int64_t day_offset = 0;
  std::string subject;
  std::string body;
};

// Rows grouped by research agent (shared pathways sort as the empty text), pathway key, step.
inline constexpr const char* kTemplateRetimeQuery =
    "SELECT id, agent_id, pathway_key, step, day_offset, subject, body FROM outreach_templates "
    "ORDER BY COALESCE(agent_id,''), pathway_key, step";

// Reads one row of kTemplateRetimeQuery. Lists of it stop at the first row that fails.
TemplateRetimeRow read_template_retime_row(const Statement& row);

}  // namespace taveno::db
