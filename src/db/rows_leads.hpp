#pragma once
// Row records of the sales pipeline: leads, their outreach sequences and the numbered touches of
// each sequence, as the page lists them, and the per-lead outreach summary the cloud sync reports.
//
// Every list here stops at the first row that does not read: the caller gets the store error and
// none of the rows. Run the query functions on a connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.hpp"

namespace taveno::db {

// One lead as the page sees it.
struct LeadDto {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string company;
  std::string pathway;
  std::string status;
  std::string source;
  std::string notes;
  std::int64_t created_at = 0;
  std::string agent_draft;
  std::string agent_fit;
  std::string agent_qualification;
  std::string suggested_person;
  std::optional<std::int64_t> replied_at;
  std::optional<std::string> outcome;
  std::optional<std::string> country;
  std::optional<std::int64_t> follow_up_at;
  std::optional<std::string> agent_id;
  std::optional<std::int64_t> answered_at;
  bool operator==(const LeadDto&) const = default;
};

// Newest first; of leads stored in the same second the higher id first. The query keeps
// suggested_person as its last column (18), although it is the record's thirteenth field.
inline constexpr const char* kLeadQuery =
    "SELECT id, email, COALESCE(name,''), COALESCE(company,''), pathway, status, COALESCE(source,''), "
    "COALESCE(notes,''), created_at, COALESCE(agent_draft,''), COALESCE(agent_fit,''), "
    "COALESCE(agent_qualification,''), replied_at, outcome, country, follow_up_at, agent_id, answered_at, "
    "COALESCE(suggested_person,'') FROM leads ORDER BY created_at DESC, id DESC";

LeadDto read_lead_row(const Statement& row);
nlohmann::ordered_json to_json(const LeadDto& lead);
std::vector<LeadDto> query_leads(Connection& conn);

// One numbered mail of an outreach sequence.
struct TouchDto {
  std::int64_t id = 0;
  std::int64_t step = 0;
  std::int64_t day_offset = 0;
  std::string subject;
  std::string body;
  std::string status;
  std::optional<std::int64_t> send_at;
  std::optional<std::int64_t> sent_at;
  std::optional<std::string> sent_from;
  std::optional<std::string> last_error;
  std::optional<std::string> attempted_from;
  std::int64_t attempts = 0;
  std::int64_t retry_after = 0;
  bool operator==(const TouchDto&) const = default;
};

// The touches of sequence ?1 in ascending step.
inline constexpr const char* kTouchQuery =
    "SELECT id, step, day_offset, subject, body, status, send_at, sent_at, sent_from, last_error, "
    "attempted_from, COALESCE(attempts, 0), COALESCE(retry_after, 0) FROM sequence_touches "
    "WHERE sequence_id=?1 ORDER BY step";

TouchDto read_touch_row(const Statement& row);
nlohmann::ordered_json to_json(const TouchDto& touch);
std::vector<TouchDto> query_touches(Connection& conn, std::int64_t sequence_id);

// One lead known to the vendor's cloud with its outreach progress; never sent to the page.
struct OutreachStatusRow {
  std::string remote_id;
  std::string pathway;
  std::string status;
  bool replied = false;  // exactly "replied", letter case included
  std::int64_t touches_sent = 0;
  std::optional<std::int64_t> last_touch_at;
  bool operator==(const OutreachStatusRow&) const = default;
};

inline constexpr const char* kOutreachStatusQuery =
    "SELECT l.remote_id, l.pathway, l.status, (SELECT COUNT(*) FROM sequence_touches t JOIN sequences s "
    "ON s.id=t.sequence_id WHERE s.lead_id=l.id AND t.status='sent'), (SELECT MAX(t.sent_at) FROM "
    "sequence_touches t JOIN sequences s ON s.id=t.sequence_id WHERE s.lead_id=l.id AND t.status='sent') "
    "FROM leads l WHERE l.remote_id IS NOT NULL AND l.remote_id <> ''";

OutreachStatusRow read_status_push_row(const Statement& row);
std::vector<OutreachStatusRow> query_outreach_status(Connection& conn);

// One outreach sequence with the lead it writes to and its touches.
struct SequenceDto {
  std::int64_t id = 0;
  std::int64_t lead_id = 0;
  std::string lead_name;
  std::string lead_email;
  std::string lead_company;
  std::string pathway;
  std::string status;
  std::int64_t created_at = 0;
  std::vector<TouchDto> touches;
  std::int64_t runs = 1;
  std::optional<std::string> bounce_kind;
  std::optional<std::string> stop_reason;
  std::optional<std::string> outcome;
  std::optional<std::string> agent_id;
  std::optional<std::int64_t> answered_at;
  bool operator==(const SequenceDto&) const = default;
};

// Newest first, the higher id first within one second. Columns 8 to 13 are bounce_kind, outcome,
// agent_id, answered_at, runs and stop_reason; a sequence whose lead is gone is not listed.
inline constexpr const char* kSequenceQuery =
    "SELECT s.id, s.lead_id, COALESCE(l.name,''), COALESCE(l.email,''), COALESCE(l.company,''), s.pathway, "
    "s.status, s.created_at, s.bounce_kind, l.outcome, l.agent_id, l.answered_at, COALESCE(s.runs,1), "
    "s.stop_reason FROM sequences s JOIN leads l ON l.id = s.lead_id ORDER BY s.created_at DESC, s.id DESC";

// Reads one row with an empty touches list.
SequenceDto read_sequence_row(const Statement& row);
nlohmann::ordered_json to_json(const SequenceDto& sequence);
// Every sequence, each with its touches from kTouchQuery.
std::vector<SequenceDto> query_sequences(Connection& conn);

}  // namespace taveno::db
