/*
 * Reads leads, their outreach sequences and touches, and the per-lead outreach summary from the
 * store, and writes the first three as JSON. The row readers pick columns by number, so they
 * depend on the SELECT order of the queries in the header, while the JsonRecord tables go by
 * member and key and don't depend on it. Sequences are assembled in two stages: query_sequences
 * first reads the sequence rows, then fills in the touches of each through query_touches.
 */
#include "db/rows_leads.hpp"

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;
}  // namespace

template <>
struct JsonRecord<LeadDto> {
  static constexpr std::string_view name = "LeadDto";
  // The kOpt entries are exactly the std::optional members. The required texts that may be NULL in
  // the store, such as company or notes, are turned into '' by kLeadQuery, so they need no
  // optional type here.
  static constexpr auto fields = std::make_tuple(
      json_field("id", &LeadDto::id, kReq), json_field("email", &LeadDto::email, kReq),
      json_field("name", &LeadDto::name, kReq), json_field("company", &LeadDto::company, kReq),
      json_field("pathway", &LeadDto::pathway, kReq), json_field("status", &LeadDto::status, kReq),
      json_field("source", &LeadDto::source, kReq), json_field("notes", &LeadDto::notes, kReq),
      json_field("created_at", &LeadDto::created_at, kReq),
      json_field("agent_draft", &LeadDto::agent_draft, kReq),
      json_field("agent_fit", &LeadDto::agent_fit, kReq),
      json_field("agent_qualification", &LeadDto::agent_qualification, kReq),
      json_field("suggested_person", &LeadDto::suggested_person, kReq),
      json_field("replied_at", &LeadDto::replied_at, kOpt), json_field("outcome", &LeadDto::outcome, kOpt),
      json_field("country", &LeadDto::country, kOpt),
      json_field("follow_up_at", &LeadDto::follow_up_at, kOpt),
      json_field("agent_id", &LeadDto::agent_id, kOpt),
      json_field("answered_at", &LeadDto::answered_at, kOpt));
};

template <>
struct JsonRecord<TouchDto> {
  static constexpr std::string_view name = "TouchDto";
  // attempts and retry_after are required because kTouchQuery replaces NULL with 0. The
  // timestamps, sender addresses and last error have no such default and stay optional.
  static constexpr auto fields = std::make_tuple(
      json_field("id", &TouchDto::id, kReq), json_field("step", &TouchDto::step, kReq),
      json_field("day_offset", &TouchDto::day_offset, kReq), json_field("subject", &TouchDto::subject, kReq),
      json_field("body", &TouchDto::body, kReq), json_field("status", &TouchDto::status, kReq),
      json_field("send_at", &TouchDto::send_at, kOpt), json_field("sent_at", &TouchDto::sent_at, kOpt),
      json_field("sent_from", &TouchDto::sent_from, kOpt),
      json_field("last_error", &TouchDto::last_error, kOpt),
      json_field("attempted_from", &TouchDto::attempted_from, kOpt),
      json_field("attempts", &TouchDto::attempts, kReq),
      json_field("retry_after", &TouchDto::retry_after, kReq));
};

template <>
struct JsonRecord<SequenceDto> {
  static constexpr std::string_view name = "SequenceDto";
  // touches holds TouchDto records, so this table builds on the one above. It is required, which
  // fits a plain vector: a sequence without touches has an empty list rather than no value.
  static constexpr auto fields = std::make_tuple(
      json_field("id", &SequenceDto::id, kReq), json_field("lead_id", &SequenceDto::lead_id, kReq),
      json_field("lead_name", &SequenceDto::lead_name, kReq),
      json_field("lead_email", &SequenceDto::lead_email, kReq),
      json_field("lead_company", &SequenceDto::lead_company, kReq),
      json_field("pathway", &SequenceDto::pathway, kReq), json_field("status", &SequenceDto::status, kReq),
      json_field("created_at", &SequenceDto::created_at, kReq),
      json_field("touches", &SequenceDto::touches, kReq), json_field("runs", &SequenceDto::runs, kReq),
      json_field("bounce_kind", &SequenceDto::bounce_kind, kOpt),
      json_field("stop_reason", &SequenceDto::stop_reason, kOpt),
      json_field("outcome", &SequenceDto::outcome, kOpt),
      json_field("agent_id", &SequenceDto::agent_id, kOpt),
      json_field("answered_at", &SequenceDto::answered_at, kOpt));
};

LeadDto read_lead_row(const Statement& row) {
  LeadDto lead;
  lead.id = row.column_int(0);
  lead.email = row.column_text(1);
  lead.name = row.column_text(2);
  lead.company = row.column_text(3);
  lead.pathway = row.column_text(4);
  lead.status = row.column_text(5);
  lead.source = row.column_text(6);
  lead.notes = row.column_text(7);
  lead.created_at = row.column_int(8);
  lead.agent_draft = row.column_text(9);
  lead.agent_fit = row.column_text(10);
  lead.agent_qualification = row.column_text(11);
  // Columns 12 to 17 are selected without COALESCE, so they are read as optionals and a NULL stays
  // distinct from 0 or an empty text.
  lead.replied_at = row.column_optional_int(12);
  lead.outcome = row.column_optional_text(13);
  lead.country = row.column_optional_text(14);
  lead.follow_up_at = row.column_optional_int(15);
  lead.agent_id = row.column_optional_text(16);
  lead.answered_at = row.column_optional_int(17);
  // Column 12, where the member order would suggest looking, holds replied_at.
  lead.suggested_person = row.column_text(18);
  return lead;
}

nlohmann::ordered_json to_json(const LeadDto& lead) {
  return json_detail::write_record(lead);
}

std::vector<LeadDto> query_leads(Connection& conn) {
  Statement stmt = conn.prepare(kLeadQuery);
  return collect_rows(stmt, read_lead_row);
}

TouchDto read_touch_row(const Statement& row) {
  // Aggregate initialization by position: this list must match both the column order of
  // kTouchQuery and the member order of TouchDto. Swapping neighbours of the same type, such as
  // send_at and sent_at, would still compile and silently mix up the values.
  return {row.column_int(0),
          row.column_int(1),
          row.column_int(2),
          row.column_text(3),
          row.column_text(4),
          row.column_text(5),
          row.column_optional_int(6),
          row.column_optional_int(7),
          row.column_optional_text(8),
          row.column_optional_text(9),
          row.column_optional_text(10),
          row.column_int(11),
          row.column_int(12)};
}

nlohmann::ordered_json to_json(const TouchDto& touch) {
  return json_detail::write_record(touch);
}

std::vector<TouchDto> query_touches(Connection& conn, std::int64_t sequence_id) {
  Statement stmt = conn.prepare(kTouchQuery);
  // The id must be bound before the rows are collected, since ?1 is what limits the result to one
  // sequence.
  stmt.bind(1, sequence_id);
  return collect_rows(stmt, read_touch_row);
}

OutreachStatusRow read_status_push_row(const Statement& row) {
  OutreachStatusRow out;
  out.remote_id = row.column_text(0);
  out.pathway = row.column_text(1);
  out.status = row.column_text(2);
  // Derived from the member set on the line above, so the status has to be read first.
  out.replied = out.status == "replied";
  out.touches_sent = row.column_int(3);
  // Both figures cover the sent touches of all sequences of the lead. Two touches sent at 100 and
  // 200 and one pending give a count of 2 and a last time of 200. With nothing sent the count is
  // 0, but MAX over no rows is NULL, hence the optional.
  out.last_touch_at = row.column_optional_int(4);
  return out;
}

std::vector<OutreachStatusRow> query_outreach_status(Connection& conn) {
  Statement stmt = conn.prepare(kOutreachStatusQuery);
  return collect_rows(stmt, read_status_push_row);
}

// Assigns by name because the columns from 8 on do not follow the member order: touches has no
// column at all, and runs comes after answered_at. The lead's name, email, company, outcome,
// agent_id and answered_at come from the joined leads row, so two sequences of one lead show the
// same values there.
SequenceDto read_sequence_row(const Statement& row) {
  SequenceDto seq;
  seq.id = row.column_int(0);
  seq.lead_id = row.column_int(1);
  seq.lead_name = row.column_text(2);
  seq.lead_email = row.column_text(3);
  seq.lead_company = row.column_text(4);
  seq.pathway = row.column_text(5);
  seq.status = row.column_text(6);
  seq.created_at = row.column_int(7);
  seq.bounce_kind = row.column_optional_text(8);
  seq.outcome = row.column_optional_text(9);
  seq.agent_id = row.column_optional_text(10);
  seq.answered_at = row.column_optional_int(11);
  seq.runs = row.column_int(12);
  seq.stop_reason = row.column_optional_text(13);
  return seq;
}

nlohmann::ordered_json to_json(const SequenceDto& sequence) {
  return json_detail::write_record(sequence);
}

// Runs one statement for the sequences and one more for each of them, so 40 sequences take 41. The
// result is a local vector, so an exception while reading touches leaves the caller with no
// partial list.
std::vector<SequenceDto> query_sequences(Connection& conn) {
  std::vector<SequenceDto> sequences;
  {
    // The inner block ends this statement's life before the touch statements are prepared; the
    // collected rows outlive it in the outer vector.
    Statement stmt = conn.prepare(kSequenceQuery);
    sequences = collect_rows(stmt, read_sequence_row);
  }
  // Iterates by reference so that the touches land in the returned elements and not in copies. The
  // order from kSequenceQuery is kept.
  for (auto& seq : sequences) seq.touches = query_touches(conn, seq.id);
  return sequences;
}

}  // namespace taveno::db
