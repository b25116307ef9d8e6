#pragma once
// Row records of pathways and outreach templates.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace taveno::db {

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
