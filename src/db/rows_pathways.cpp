/*
 * Turns rows of pathways, outreach templates and lead rejections into records, and those records
 * into JSON. Each query function prepares its fixed SQL from the header and passes the statement
 * with the matching row reader to collect_rows; each to_json function hands its record to
 * json_detail::write_record. The readers address columns by number, so a select list and its
 * reader have to change together.
 */
#include "db/rows_pathways.hpp"

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;
}  // namespace

// The JSON keys are spelled out apart from the member names, so renaming a member leaves the key
// alone. agent_id is Optional to match its std::optional member.
template <>
struct JsonRecord<PathwayDto> {
  static constexpr std::string_view name = "PathwayDto";
  static constexpr auto fields = std::make_tuple(
      json_field("key", &PathwayDto::key, kReq), json_field("label", &PathwayDto::label, kReq),
      json_field("description", &PathwayDto::description, kReq), json_field("sort", &PathwayDto::sort, kReq),
      json_field("agent_id", &PathwayDto::agent_id, kOpt));
};

template <>
struct JsonRecord<TemplateDto2> {
  static constexpr std::string_view name = "TemplateDto2";
  static constexpr auto fields = std::make_tuple(json_field("pathway_key", &TemplateDto2::pathway_key, kReq),
                                                 json_field("step", &TemplateDto2::step, kReq),
                                                 json_field("day_offset", &TemplateDto2::day_offset, kReq),
                                                 json_field("subject", &TemplateDto2::subject, kReq),
                                                 json_field("body", &TemplateDto2::body, kReq),
                                                 json_field("agent_id", &TemplateDto2::agent_id, kOpt));
};

// All seven fields are Required: no member is optional, and the query turns a NULL email, company
// or note into ''.
template <>
struct JsonRecord<RejectionDto> {
  static constexpr std::string_view name = "RejectionDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &RejectionDto::id, kReq), json_field("email", &RejectionDto::email, kReq),
      json_field("company", &RejectionDto::company, kReq), json_field("reason", &RejectionDto::reason, kReq),
      json_field("note", &RejectionDto::note, kReq), json_field("pushed", &RejectionDto::pushed, kReq),
      json_field("created_at", &RejectionDto::created_at, kReq));
};

// The braces fill the members in declaration order. The first three are all strings, so swapping
// two of them in the struct would still compile and put texts under the wrong names.
PathwayDto read_pathway_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1), row.column_text(2), row.column_int(3),
          row.column_optional_text(4)};
}

nlohmann::ordered_json to_json(const PathwayDto& pathway) {
  return json_detail::write_record(pathway);
}

std::vector<PathwayDto> query_pathways(Connection& conn) {
  Statement stmt = conn.prepare(kPathwayQuery);
  return collect_rows(stmt, read_pathway_row);
}

// step and day_offset are both integers from neighbouring columns, so an exchange of 1 and 2 would
// go unnoticed by the compiler.
TemplateDto2 read_outreach_template_row(const Statement& row) {
  return {row.column_text(0), row.column_int(1),  row.column_int(2),
          row.column_text(3), row.column_text(4), row.column_optional_text(5)};
}

nlohmann::ordered_json to_json(const TemplateDto2& tmpl) {
  return json_detail::write_record(tmpl);
}

std::vector<TemplateDto2> query_outreach_templates(Connection& conn) {
  Statement stmt = conn.prepare(kOutreachTemplateQuery);
  return collect_rows(stmt, read_outreach_template_row);
}

// pushed is stored as an integer: 0 reads as false, any other value as true. The comparison is
// also needed because braces refuse to narrow an integer to bool.
RejectionDto read_lead_rejection_row(const Statement& row) {
  return {row.column_int(0),  row.column_text(1),     row.column_text(2), row.column_text(3),
          row.column_text(4), row.column_int(5) != 0, row.column_int(6)};
}

nlohmann::ordered_json to_json(const RejectionDto& rejection) {
  return json_detail::write_record(rejection);
}

std::vector<RejectionDto> query_lead_rejections(Connection& conn) {
  Statement stmt = conn.prepare(kRejectionQuery);
  return collect_rows(stmt, read_lead_rejection_row);
}

// The column order differs from read_outreach_template_row: the id comes first and agent_id
// second, so the two readers cannot stand in for each other. A NULL agent_id stays distinct from
// '' here, although the query sorts both alike.
TemplateRetimeRow read_template_retime_row(const Statement& row) {
  return {row.column_int(0), row.column_optional_text(1), row.column_text(2), row.column_int(3),
          row.column_int(4), row.column_text(5),          row.column_text(6)};
}

}  // namespace taveno::db
