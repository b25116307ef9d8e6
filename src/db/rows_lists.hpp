#pragma once
// Row records of lists the page shows straight from the store: calendar events and calendars,
// read-state changes made by outside AI clients, account counts, contact list members,
// signatures, inbox rules, text templates, the assistant's verdicts and a draft's attachments.
//
// Every list stops at the first row that does not read, except the text templates, which skip
// it. Run the query functions on a connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.hpp"

namespace taveno::db {

// One calendar event with its calendar.
struct EventDto {
  std::int64_t id = 0;
  std::string summary;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
  std::string location;
  std::string calendar;
  bool all_day = false;
  std::string color;
  std::optional<std::int64_t> account_id;  // absent for a calendar of no account
  std::string uid;
  std::string cal_url;
  std::string description;
  std::string meet_url;
  std::string event_color;
  std::string reminders;
  bool operator==(const EventDto&) const = default;
};

// ?1 and ?2: first and last second of the range, both included. At equal starts the server
// calendars come before the local ones.
inline constexpr const char* kEventQuery =
    "SELECT e.id, COALESCE(e.summary,''), COALESCE(e.start_ts,0), COALESCE(e.end_ts,0), "
    "COALESCE(e.location,''), "
    "COALESCE(c.display_name,''), COALESCE(e.all_day,0), COALESCE(c.color,''), c.account_id, "
    "COALESCE(e.uid,''), "
    "COALESCE(c.url,''), COALESCE(e.description,''), COALESCE(e.meet_url,''), COALESCE(e.event_color,''), "
    "COALESCE(e.reminders,'') FROM events e JOIN calendars c ON c.id = e.calendar_id WHERE e.start_ts >= ?1 "
    "AND "
    "e.start_ts <= ?2 ORDER BY e.start_ts ASC, (CASE WHEN c.url LIKE 'tavenomail://%' THEN 1 ELSE 0 END) ASC";

EventDto read_event_row(const Statement& row);
nlohmann::ordered_json to_json(const EventDto& event);
std::vector<EventDto> query_events(Connection& conn, std::int64_t from_ts, std::int64_t to_ts);

// A read-state change is offered for undo for this long.
inline constexpr std::int64_t kReadChangeUndoSeconds = 604800;

// The seven stored values of one read-state change.
struct ReadChangeValues {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::int64_t seen = 0;
  std::string reason;
  std::int64_t count = 0;
  std::optional<std::int64_t> undone_at;
  std::string refs;
  bool operator==(const ReadChangeValues&) const = default;
};

// Newest first, at most 50, of the last seven days; ?1 is now minus 604800. (The blanks before
// WHERE are part of the statement as it has always been written.)
inline constexpr const char* kReadChangeQuery =
    "SELECT id, at, seen, reason, count, undone_at, refs FROM read_changes              WHERE source = 'ai' "
    "AND at >= ?1 ORDER BY at DESC LIMIT 50";

// The subject of one referenced message: ?1 account id, ?2 folder, ?3 uid.
inline constexpr const char* kReadChangeSubjectQuery =
    "SELECT subject FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid = ?3";

ReadChangeValues read_read_change_row(const Statement& row);
// The changes of the last seven days as of core::clock().
std::vector<ReadChangeValues> query_read_changes(Connection& conn);

// One read-state change as the page lists it for review and undo.
struct ReadChangeRow {
  std::int64_t id = 0;
  std::int64_t at = 0;
  bool seen = false;
  std::string reason;
  std::int64_t count = 0;
  bool undone = false;
  bool can_undo = false;
  std::vector<std::string> subjects;
  bool operator==(const ReadChangeRow&) const = default;
};

// Builds the page's row; undone and can_undo follow core::clock(). `subjects` are the subjects
// of at most the first three referenced messages still stored, in reference order.
ReadChangeRow make_read_change_row(const ReadChangeValues& values, std::vector<std::string> subjects);
nlohmann::ordered_json to_json(const ReadChangeRow& row);

// The subject of a stored message, '' when the message has none; none when it is not stored.
std::optional<std::string> query_read_change_subject(Connection& conn, std::int64_t account_id,
                                                     const std::string& folder, std::int64_t uid);

// The message counts of one account.
struct AccountStat {
  std::int64_t account_id = 0;
  std::int64_t inbox_total = 0;
  std::int64_t unread = 0;
  std::int64_t sent_total = 0;
  std::int64_t received_7d = 0;
  std::int64_t sent_7d = 0;
  bool operator==(const AccountStat&) const = default;
};

inline constexpr const char* kAccountStatQuery =
    "SELECT a.id, (SELECT COUNT(*) FROM messages m WHERE m.account_id=a.id AND m.folder='INBOX'), (SELECT "
    "COUNT(*) "
    "FROM messages m WHERE m.account_id=a.id AND m.folder='INBOX' AND m.seen=0), (SELECT COUNT(*) FROM "
    "messages m "
    "WHERE m.account_id=a.id AND m.folder='SENT'), (SELECT COUNT(*) FROM messages m WHERE m.account_id=a.id "
    "AND "
    "m.folder='INBOX' AND m.date_ts >= strftime('%s','now','-7 days')), (SELECT COUNT(*) FROM messages m "
    "WHERE "
    "m.account_id=a.id AND m.folder='SENT' AND m.date_ts >= strftime('%s','now','-7 days')) FROM accounts a "
    "ORDER "
    "BY a.id";

AccountStat read_account_stat_row(const Statement& row);
nlohmann::ordered_json to_json(const AccountStat& stat);
std::vector<AccountStat> query_account_stats(Connection& conn);

struct ListMemberDto {
  std::string email;
  std::string name;
  bool operator==(const ListMemberDto&) const = default;
};

// ?1 the list; by name (ASCII case ignored), then address.
inline constexpr const char* kListMemberQuery =
    "SELECT email, name FROM contact_list_members WHERE list_id=?1 ORDER BY name COLLATE NOCASE, email";

ListMemberDto read_list_member_row(const Statement& row);
nlohmann::ordered_json to_json(const ListMemberDto& member);
std::vector<ListMemberDto> query_list_members(Connection& conn, std::int64_t list_id);

struct SignatureDto {
  std::int64_t id = 0;
  std::optional<std::int64_t> account_id;
  std::string lang;
  std::string name;
  std::string html;
  bool is_default = false;
  bool operator==(const SignatureDto&) const = default;
};

// Signatures of no account first, then by account and language; a store older than the
// language column gives "en".
inline constexpr const char* kSignatureQuery =
    "SELECT id, account_id, COALESCE(lang,'en'), name, html, is_default FROM signatures ORDER BY account_id, "
    "lang";

SignatureDto read_signature_row(const Statement& row);
nlohmann::ordered_json to_json(const SignatureDto& signature);
std::vector<SignatureDto> query_signatures(Connection& conn);

struct RuleDto {
  std::int64_t id = 0;
  std::string name;
  bool enabled = false;
  std::string match_field;
  std::string match_op;
  std::string match_value;
  std::string action;
  std::string action_arg;
  bool operator==(const RuleDto&) const = default;
};

// In the order the rules are applied.
inline constexpr const char* kRuleQuery =
    "SELECT id, name, enabled, match_field, match_op, match_value, action, COALESCE(action_arg,'') FROM "
    "rules "
    "ORDER BY sort_order, id";

RuleDto read_rule_row(const Statement& row);
nlohmann::ordered_json to_json(const RuleDto& rule);
std::vector<RuleDto> query_rules(Connection& conn);

// Four values: an integer and three texts. Shared by the text templates and the unreported
// do-not-contact entries.
struct TemplateRow {
  std::int64_t id = 0;
  std::string a;
  std::string b;
  std::string c;
  bool operator==(const TemplateRow&) const = default;
};

TemplateRow read_template_row(const Statement& row);

// One reusable text template.
struct TemplateDto {
  std::int64_t id = 0;
  std::string name;
  std::string subject;
  std::string body;
  bool operator==(const TemplateDto&) const = default;
};

inline constexpr const char* kTemplateQuery =
    "SELECT id, name, subject, body FROM templates ORDER BY name COLLATE NOCASE";

nlohmann::ordered_json to_json(const TemplateDto& tmpl);
// Skips rows that do not read.
std::vector<TemplateDto> query_templates(Connection& conn);

// A calendar new events can be written to.
struct CalendarDto {
  std::string url;
  std::string name;
  std::string color;
  std::optional<std::int64_t> account_id;
  bool operator==(const CalendarDto&) const = default;
};

// Writable calendars only (NULL counts as writable), those of a mail account first, each by name.
inline constexpr const char* kCalendarQuery =
    "SELECT url, COALESCE(display_name,''), COALESCE(color,''), account_id FROM calendars WHERE "
    "COALESCE(writable,1)=1 ORDER BY (account_id IS NULL), display_name";

CalendarDto read_calendar_row(const Statement& row);
nlohmann::ordered_json to_json(const CalendarDto& calendar);
std::vector<CalendarDto> query_calendars(Connection& conn);

// Every stored calendar as the calendar view lists it, with what its last sync could not do.
struct CalendarListDto {
  std::string url;
  std::string name;
  std::string color;
  std::optional<std::int64_t> account_id;
  bool writable = false;
  std::string sync_error;  // empty when the last sync read its events
  std::string sync_note;   // what a bound left out of the last read; empty when nothing
  bool operator==(const CalendarListDto&) const = default;
};

// The Google calendars first, then the desk's own, each by name; the retired Google tasks row
// that the next Google sync removes is left out.
inline constexpr const char* kCalendarListQuery =
    "SELECT url, COALESCE(display_name,''), COALESCE(color,''), account_id, COALESCE(writable,1), "
    "COALESCE(sync_error,''), COALESCE(sync_note,'') FROM calendars WHERE url <> 'tavenomail://gtasks' "
    "ORDER BY (url LIKE 'tavenomail://%'), display_name, id";

CalendarListDto read_calendar_list_row(const Statement& row);
nlohmann::ordered_json to_json(const CalendarListDto& calendar);
std::vector<CalendarListDto> query_calendar_list(Connection& conn);

// The assistant's verdict on one message: "buyer", "supplier" or "none".
struct EmailVerdictDto {
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  std::string verdict;
  bool operator==(const EmailVerdictDto&) const = default;
};

inline constexpr const char* kEmailVerdictQuery = "SELECT account_id, folder, uid, verdict FROM email_class";

EmailVerdictDto read_email_class_row(const Statement& row);
nlohmann::ordered_json to_json(const EmailVerdictDto& verdict);
std::vector<EmailVerdictDto> query_email_verdicts(Connection& conn);

// One attachment of a stored draft without its data; size is the Base64 length times 3 / 4.
struct DraftAttachmentMeta {
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  bool operator==(const DraftAttachmentMeta&) const = default;
};

inline constexpr const char* kDraftAttachmentsValidQuery =
    "SELECT json_valid(attachments_json) FROM drafts WHERE id=?1";
inline constexpr const char* kDraftAttachmentsQuery =
    "SELECT COALESCE(json_extract(j.value,'$.filename'),''), COALESCE(json_extract(j.value,'$.mime'),''), "
    "COALESCE(length(json_extract(j.value,'$.data_b64')),0) * 3 / 4 FROM drafts d, "
    "json_each(d.attachments_json) j "
    "WHERE d.id = ?1 ORDER BY j.key";

DraftAttachmentMeta read_attachment_summary_row(const Statement& row);
nlohmann::ordered_json to_json(const DraftAttachmentMeta& meta);
// Empty when the draft is missing or its stored list is not valid JSON; json_each would fail
// the statement on such a text.
std::vector<DraftAttachmentMeta> query_draft_attachments(Connection& conn, std::int64_t draft_id);

}  // namespace taveno::db
