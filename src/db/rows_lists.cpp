/*
 * Reads fixed lists out of the SQLite store into plain records and turns such records into JSON. A
 * query function prepares its SQL constant from the header, binds any parameters and lets
 * collect_rows, or collect_rows_skipping for the text templates, hand rows to the matching reader.
 * Readers pick columns by position, so a SELECT list, its reader and the record it fills have to
 * change together. The JSON side is separate: to_json passes a record to write_record, and the key
 * names and member pointers stand in the JsonRecord specializations. Nothing is kept here between
 * calls.
 */
#include "db/rows_lists.hpp"

#include "core/clock.hpp"
#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
// Goes with the std::optional members, here the account_id of events, signatures and both calendar
// records. In AccountStat and EmailVerdictDto account_id is a plain integer and uses kReq.
constexpr Presence kOpt = Presence::Optional;
}  // namespace

// An explicit specialization has to be declared before anything instantiates JsonRecord for the
// same type, so these stand above the to_json functions. A member added to EventDto does not reach
// the JSON until it also gets an entry here.
template <>
struct JsonRecord<EventDto> {
  static constexpr std::string_view name = "EventDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &EventDto::id, kReq), json_field("summary", &EventDto::summary, kReq),
      json_field("start_ts", &EventDto::start_ts, kReq), json_field("end_ts", &EventDto::end_ts, kReq),
      json_field("location", &EventDto::location, kReq), json_field("calendar", &EventDto::calendar, kReq),
      json_field("all_day", &EventDto::all_day, kReq), json_field("color", &EventDto::color, kReq),
      json_field("account_id", &EventDto::account_id, kOpt), json_field("uid", &EventDto::uid, kReq),
      json_field("cal_url", &EventDto::cal_url, kReq),
      json_field("description", &EventDto::description, kReq),
      json_field("meet_url", &EventDto::meet_url, kReq),
      json_field("event_color", &EventDto::event_color, kReq),
      json_field("reminders", &EventDto::reminders, kReq));
};

// Describes the built row, not the stored ReadChangeValues: undone_at and refs have no key, and
// the derived undone, can_undo and subjects stand in their place.
template <>
struct JsonRecord<ReadChangeRow> {
  static constexpr std::string_view name = "ReadChangeRow";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &ReadChangeRow::id, kReq), json_field("at", &ReadChangeRow::at, kReq),
      json_field("seen", &ReadChangeRow::seen, kReq), json_field("reason", &ReadChangeRow::reason, kReq),
      json_field("count", &ReadChangeRow::count, kReq), json_field("undone", &ReadChangeRow::undone, kReq),
      json_field("can_undo", &ReadChangeRow::can_undo, kReq),
      json_field("subjects", &ReadChangeRow::subjects, kReq));
};

template <>
struct JsonRecord<AccountStat> {
  static constexpr std::string_view name = "AccountStat";
  static constexpr auto fields = std::make_tuple(json_field("account_id", &AccountStat::account_id, kReq),
                                                 json_field("inbox_total", &AccountStat::inbox_total, kReq),
                                                 json_field("unread", &AccountStat::unread, kReq),
                                                 json_field("sent_total", &AccountStat::sent_total, kReq),
                                                 json_field("received_7d", &AccountStat::received_7d, kReq),
                                                 json_field("sent_7d", &AccountStat::sent_7d, kReq));
};

template <>
struct JsonRecord<ListMemberDto> {
  static constexpr std::string_view name = "ListMemberDto";
  static constexpr auto fields = std::make_tuple(json_field("email", &ListMemberDto::email, kReq),
                                                 json_field("name", &ListMemberDto::name, kReq));
};

template <>
struct JsonRecord<SignatureDto> {
  static constexpr std::string_view name = "SignatureDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &SignatureDto::id, kReq), json_field("account_id", &SignatureDto::account_id, kOpt),
      json_field("lang", &SignatureDto::lang, kReq), json_field("name", &SignatureDto::name, kReq),
      json_field("html", &SignatureDto::html, kReq),
      json_field("is_default", &SignatureDto::is_default, kReq));
};

template <>
struct JsonRecord<RuleDto> {
  static constexpr std::string_view name = "RuleDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &RuleDto::id, kReq), json_field("name", &RuleDto::name, kReq),
      json_field("enabled", &RuleDto::enabled, kReq), json_field("match_field", &RuleDto::match_field, kReq),
      json_field("match_op", &RuleDto::match_op, kReq),
      json_field("match_value", &RuleDto::match_value, kReq), json_field("action", &RuleDto::action, kReq),
      json_field("action_arg", &RuleDto::action_arg, kReq));
};

template <>
struct JsonRecord<TemplateDto> {
  static constexpr std::string_view name = "TemplateDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &TemplateDto::id, kReq), json_field("name", &TemplateDto::name, kReq),
      json_field("subject", &TemplateDto::subject, kReq), json_field("body", &TemplateDto::body, kReq));
};

template <>
struct JsonRecord<CalendarDto> {
  static constexpr std::string_view name = "CalendarDto";
  static constexpr auto fields = std::make_tuple(json_field("url", &CalendarDto::url, kReq),
                                                 json_field("name", &CalendarDto::name, kReq),
                                                 json_field("color", &CalendarDto::color, kReq),
                                                 json_field("account_id", &CalendarDto::account_id, kOpt));
};

template <>
struct JsonRecord<CalendarListDto> {
  static constexpr std::string_view name = "CalendarListDto";
  static constexpr auto fields = std::make_tuple(json_field("url", &CalendarListDto::url, kReq),
                                                 json_field("name", &CalendarListDto::name, kReq),
                                                 json_field("color", &CalendarListDto::color, kReq),
                                                 json_field("account_id", &CalendarListDto::account_id, kOpt),
                                                 json_field("writable", &CalendarListDto::writable, kReq),
                                                 json_field("sync_error", &CalendarListDto::sync_error, kReq),
                                                 json_field("sync_note", &CalendarListDto::sync_note, kReq));
};

template <>
struct JsonRecord<EmailVerdictDto> {
  static constexpr std::string_view name = "EmailVerdictDto";
  static constexpr auto fields = std::make_tuple(json_field("account_id", &EmailVerdictDto::account_id, kReq),
                                                 json_field("folder", &EmailVerdictDto::folder, kReq),
                                                 json_field("uid", &EmailVerdictDto::uid, kReq),
                                                 json_field("verdict", &EmailVerdictDto::verdict, kReq));
};

template <>
struct JsonRecord<DraftAttachmentMeta> {
  static constexpr std::string_view name = "DraftAttachmentMeta";
  static constexpr auto fields = std::make_tuple(json_field("filename", &DraftAttachmentMeta::filename, kReq),
                                                 json_field("mime", &DraftAttachmentMeta::mime, kReq),
                                                 json_field("size", &DraftAttachmentMeta::size, kReq));
};

// Columns 5, 7, 8 and 10 come from the joined calendar, the others from the event, so color is the
// calendar's and event_color the event's own. The query already replaces NULL with '' or 0 except
// in id and account_id, which is why only column 8 is read as optional.
EventDto read_event_row(const Statement& row) {
  EventDto e;
  e.id = row.column_int(0);
  e.summary = row.column_text(1);
  e.start_ts = row.column_int(2);
  e.end_ts = row.column_int(3);
  e.location = row.column_text(4);
  e.calendar = row.column_text(5);
  e.all_day = row.column_int(6) != 0;
  e.color = row.column_text(7);
  e.account_id = row.column_optional_int(8);
  e.uid = row.column_text(9);
  e.cal_url = row.column_text(10);
  e.description = row.column_text(11);
  e.meet_url = row.column_text(12);
  e.event_color = row.column_text(13);
  e.reminders = row.column_text(14);
  return e;
}

nlohmann::ordered_json to_json(const EventDto& event) {
  return json_detail::write_record(event);
}

// The range test looks at start_ts alone: with from_ts 1000 and to_ts 2000, an event running from
// 900 to 1500 is left out, while one starting at 2000 is included. An event whose start_ts is NULL
// fails the comparison and is not returned.
std::vector<EventDto> query_events(Connection& conn, std::int64_t from_ts, std::int64_t to_ts) {
  Statement stmt = conn.prepare(kEventQuery);
  stmt.bind_all(from_ts, to_ts);
  return collect_rows(stmt, read_event_row);
}

// Keeps the stored form; make_read_change_row interprets seen and undone_at later. The braces fill
// ReadChangeValues by position, and columns 0, 1, 2 and 4 are integers, so two of them swapped
// would still compile.
ReadChangeValues read_read_change_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1),          row.column_int(2), row.column_text(3),
          row.column_int(4), row.column_optional_int(5), row.column_text(6)};
}

std::vector<ReadChangeValues> query_read_changes(Connection& conn) {
  Statement stmt = conn.prepare(kReadChangeQuery);
  // The cutoff follows core::clock() because it is computed here and not in SQL. At a clock of
  // 1700000000 it is 1699395200, and a change made in that very second is still returned, since
  // the query uses >=.
  stmt.bind(1, core::clock().now_seconds() - kReadChangeUndoSeconds);
  return collect_rows(stmt, read_read_change_row);
}

// Does not look at values.refs: the caller finds the referenced messages and passes their subjects
// in.
ReadChangeRow make_read_change_row(const ReadChangeValues& values, std::vector<std::string> subjects) {
  ReadChangeRow row;
  row.id = values.id;
  row.at = values.at;
  row.seen = values.seen != 0;
  row.reason = values.reason;
  row.count = values.count;
  // Any stored time counts as undone, even 0; only an absent undone_at means the change still
  // stands.
  row.undone = values.undone_at.has_value();
  // Uses the same limit as query_read_changes: an age of 604800 seconds can still be undone,
  // 604801 cannot. The clock is read again here, so a change returned right at the cutoff may have
  // can_undo false by the time its row is built.
  row.can_undo = !row.undone && core::clock().now_seconds() - values.at <= kReadChangeUndoSeconds;
  // Without the size test, resize would pad a shorter list with empty subjects, which would look
  // like messages that have none.
  if (subjects.size() > 3) subjects.resize(3);
  row.subjects = std::move(subjects);
  return row;
}

nlohmann::ordered_json to_json(const ReadChangeRow& row) {
  return json_detail::write_record(row);
}

// Whether the message is stored is decided by step() and not by the column; testing the subject
// alone would take a NULL subject for a missing message. Only the first matching row is read.
std::optional<std::string> query_read_change_subject(Connection& conn, std::int64_t account_id,
                                                     const std::string& folder, std::int64_t uid) {
  Statement stmt = conn.prepare(kReadChangeSubjectQuery);
  stmt.bind_all(account_id, folder, uid);
  if (!stmt.step()) return std::nullopt;
  // A stored message without a subject still shows, as an empty text.
  return stmt.column_optional_text(0).value_or("");
}

AccountStat read_account_stat_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1), row.column_int(2),
          row.column_int(3), row.column_int(4), row.column_int(5)};
}

nlohmann::ordered_json to_json(const AccountStat& stat) {
  return json_detail::write_record(stat);
}

// Has nothing to bind: the seven-day counts take their limit from SQLite's own 'now', not from
// core::clock(). An account without messages still yields a row of zeros, because the counts are
// subqueries on accounts and not a join.
std::vector<AccountStat> query_account_stats(Connection& conn) {
  Statement stmt = conn.prepare(kAccountStatQuery);
  return collect_rows(stmt, read_account_stat_row);
}

ListMemberDto read_list_member_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1)};
}

nlohmann::ordered_json to_json(const ListMemberDto& member) {
  return json_detail::write_record(member);
}

std::vector<ListMemberDto> query_list_members(Connection& conn, std::int64_t list_id) {
  Statement stmt = conn.prepare(kListMemberQuery);
  stmt.bind(1, list_id);
  return collect_rows(stmt, read_list_member_row);
}

SignatureDto read_signature_row(const Statement& row) {
  return {row.column_int(0),  row.column_optional_int(1), row.column_text(2),
          row.column_text(3), row.column_text(4),         row.column_int(5) != 0};
}

nlohmann::ordered_json to_json(const SignatureDto& signature) {
  return json_detail::write_record(signature);
}

std::vector<SignatureDto> query_signatures(Connection& conn) {
  Statement stmt = conn.prepare(kSignatureQuery);
  return collect_rows(stmt, read_signature_row);
}

// The query does not filter out disabled rules, so whoever applies the list has to look at
// enabled.
RuleDto read_rule_row(const Statement& row) {
  return {row.column_int(0),  row.column_text(1), row.column_int(2) != 0, row.column_text(3),
          row.column_text(4), row.column_text(5), row.column_text(6),     row.column_text(7)};
}

nlohmann::ordered_json to_json(const RuleDto& rule) {
  return json_detail::write_record(rule);
}

std::vector<RuleDto> query_rules(Connection& conn) {
  Statement stmt = conn.prepare(kRuleQuery);
  return collect_rows(stmt, read_rule_row);
}

// Reads an integer and three texts without giving them a meaning; the SELECT list and the caller
// do that, as in query_templates.
TemplateRow read_template_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_text(2), row.column_text(3)};
}

nlohmann::ordered_json to_json(const TemplateDto& tmpl) {
  return json_detail::write_record(tmpl);
}

std::vector<TemplateDto> query_templates(Connection& conn) {
  Statement stmt = conn.prepare(kTemplateQuery);
  std::vector<TemplateDto> out;
  // The non-const reference lets the strings be moved out of the collected rows. With
  // kTemplateQuery, a is the name, b the subject and c the body.
  for (auto& r : collect_rows_skipping(stmt, read_template_row)) {
    out.push_back({r.id, std::move(r.a), std::move(r.b), std::move(r.c)});
  }
  return out;
}

CalendarDto read_calendar_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1), row.column_text(2), row.column_optional_int(3)};
}

nlohmann::ordered_json to_json(const CalendarDto& calendar) {
  return json_detail::write_record(calendar);
}

std::vector<CalendarDto> query_calendars(Connection& conn) {
  Statement stmt = conn.prepare(kCalendarQuery);
  return collect_rows(stmt, read_calendar_row);
}

// The first four columns are those of read_calendar_row. A NULL writable arrives in column 4 as 1,
// through the query's COALESCE, and so reads as true.
CalendarListDto read_calendar_list_row(const Statement& row) {
  return {row.column_text(0),     row.column_text(1), row.column_text(2), row.column_optional_int(3),
          row.column_int(4) != 0, row.column_text(5), row.column_text(6)};
}

nlohmann::ordered_json to_json(const CalendarListDto& calendar) {
  return json_detail::write_record(calendar);
}

// Includes read-only calendars, which query_calendars leaves out, so a caller offering a place for
// new events has to check writable.
std::vector<CalendarListDto> query_calendar_list(Connection& conn) {
  Statement stmt = conn.prepare(kCalendarListQuery);
  return collect_rows(stmt, read_calendar_list_row);
}

EmailVerdictDto read_email_class_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_int(2), row.column_text(3)};
}

nlohmann::ordered_json to_json(const EmailVerdictDto& verdict) {
  return json_detail::write_record(verdict);
}

// The query has no ORDER BY, so callers must not rely on the order of the verdicts.
std::vector<EmailVerdictDto> query_email_verdicts(Connection& conn) {
  Statement stmt = conn.prepare(kEmailVerdictQuery);
  return collect_rows(stmt, read_email_class_row);
}

// Column 2 is already computed in SQL: a Base64 text of 1000 characters gives 1000 * 3 / 4 = 750.
// Padding characters are counted, so the figure can be one or two bytes above the real size.
DraftAttachmentMeta read_attachment_summary_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1), row.column_int(2)};
}

nlohmann::ordered_json to_json(const DraftAttachmentMeta& meta) {
  return json_detail::write_record(meta);
}

std::vector<DraftAttachmentMeta> query_draft_attachments(Connection& conn, std::int64_t draft_id) {
  {
    // Asks first whether the stored text parses, so that json_each below is not run on a broken
    // one. The block ends the check statement's lifetime before the second statement is prepared.
    Statement check = conn.prepare(kDraftAttachmentsValidQuery);
    check.bind(1, draft_id);
    // Three cases end here: no such draft (step() is false), a NULL attachments_json (json_valid
    // gives NULL, taken as 0) and invalid JSON (0). A valid empty array passes and yields an empty
    // list from the second query.
    if (!check.step() || check.column_optional_int(0).value_or(0) == 0) return {};
  }
  Statement stmt = conn.prepare(kDraftAttachmentsQuery);
  stmt.bind(1, draft_id);
  return collect_rows(stmt, read_attachment_summary_row);
}

}  // namespace taveno::db
