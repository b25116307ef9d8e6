/*
 * Reads stored mail messages and small per-message lists into records and turns the records into
 * JSON. Messages come in three column layouts with a reader for each: the full one built by
 * message_columns, a summary without bodies, and that summary followed by two conversation values.
 * The readers go by column number, so a layout and its reader must change together. The message
 * readers pass the caller's TextReading on to their text columns. The snoozed, to-do hidden and
 * auto draft lists pair a fixed query with a reader and collect_rows.
 */
#include "db/rows_messages.hpp"

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
// Used for the two bodies, which only the full layout reads; the summary readers do not set them.
constexpr Presence kOpt = Presence::Optional;
}  // namespace

template <>
struct JsonRecord<MessageDto> {
  static constexpr std::string_view name = "MessageDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &MessageDto::id, kReq), json_field("account_id", &MessageDto::account_id, kReq),
      json_field("folder", &MessageDto::folder, kReq), json_field("uid", &MessageDto::uid, kReq),
      json_field("message_id", &MessageDto::message_id, kReq), json_field("name", &MessageDto::name, kReq),
      json_field("from_addr", &MessageDto::from_addr, kReq),
      json_field("subject", &MessageDto::subject, kReq), json_field("snippet", &MessageDto::snippet, kReq),
      json_field("date_ts", &MessageDto::date_ts, kReq), json_field("seen", &MessageDto::seen, kReq),
      json_field("flagged", &MessageDto::flagged, kReq), json_field("answered", &MessageDto::answered, kReq),
      json_field("has_attach", &MessageDto::has_attach, kReq),
      json_field("body_text", &MessageDto::body_text, kOpt),
      json_field("body_html", &MessageDto::body_html, kOpt),
      json_field("to_addrs", &MessageDto::to_addrs, kReq), json_field("cc", &MessageDto::cc, kReq),
      json_field("thread_key", &MessageDto::thread_key, kReq),
      json_field("thread_count", &MessageDto::thread_count, kReq),
      json_field("unsubscribe", &MessageDto::unsubscribe, kReq),
      json_field("invite", &MessageDto::invite, kReq),
      json_field("attachments_meta", &MessageDto::attachments_meta, kReq));
};

template <>
struct JsonRecord<SnoozedDto> {
  static constexpr std::string_view name = "SnoozedDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &SnoozedDto::id, kReq), json_field("account_id", &SnoozedDto::account_id, kReq),
      json_field("folder", &SnoozedDto::folder, kReq), json_field("uid", &SnoozedDto::uid, kReq),
      json_field("until_ts", &SnoozedDto::until_ts, kReq), json_field("subject", &SnoozedDto::subject, kReq),
      json_field("from_name", &SnoozedDto::from_name, kReq));
};

template <>
struct JsonRecord<TodoHiddenDto> {
  static constexpr std::string_view name = "TodoHiddenDto";
  static constexpr auto fields = std::make_tuple(json_field("account_id", &TodoHiddenDto::account_id, kReq),
                                                 json_field("folder", &TodoHiddenDto::folder, kReq),
                                                 json_field("uid", &TodoHiddenDto::uid, kReq));
};

template <>
struct JsonRecord<AutoDraftDto> {
  static constexpr std::string_view name = "AutoDraftDto";
  static constexpr auto fields = std::make_tuple(json_field("account_id", &AutoDraftDto::account_id, kReq),
                                                 json_field("folder", &AutoDraftDto::folder, kReq),
                                                 json_field("uid", &AutoDraftDto::uid, kReq),
                                                 json_field("draft_text", &AutoDraftDto::draft_text, kReq),
                                                 json_field("created_at", &AutoDraftDto::created_at, kReq));
};

nlohmann::ordered_json to_json(const MessageDto& message) {
  return json_detail::write_record(message);
}

// Produces the 21 columns that read_message_row expects, numbered 0 to 20 in this order. An alias
// of "m" turns id into m.id, for use in a join. The alias goes into the SQL text as it stands, so
// it must be a plain identifier.
std::string message_columns(std::string_view alias) {
  std::string p;
  if (!alias.empty()) {
    p.assign(alias);
    p += '.';
  }
  std::string out;
  out.reserve(512);
  out += p + "id, " + p + "account_id, " + p + "folder, " + p + "uid, ";
  out += "COALESCE(" + p + "message_id,''), ";
  // The display name falls back in steps: NULLIF turns an empty from_name into NULL, COALESCE then
  // takes from_addr, and '' if that is NULL too. The next column selects from_addr again, so the
  // address stays available beside the name.
  out += "COALESCE(NULLIF(" + p + "from_name,''), " + p + "from_addr, ''), ";
  out += "COALESCE(" + p + "from_addr,''), ";
  out += "COALESCE(" + p + "subject,''), ";
  out += "COALESCE(" + p + "snippet,''), ";
  out += "COALESCE(" + p + "date_ts,0), ";
  out += p + "seen, " + p + "flagged, " + p + "answered, " + p + "has_attach, ";
  // The bodies have no COALESCE so that NULL survives and the reader can keep "no body stored"
  // apart from an empty body.
  out += p + "body_text, " + p + "body_html, ";
  out += "COALESCE(" + p + "to_addrs,''), ";
  out += "COALESCE(" + p + "cc,''), ";
  out += "COALESCE(" + p + "invite,0), ";
  out += p + "unsubscribe, " + p + "attachments_meta";
  return out;
}

// `first` is the position of id in the row, so the message columns may follow others: with first =
// 2, uid is read from column 5 and attachments_meta from column 22. thread_key and thread_count
// are not part of this layout and stay as a new MessageDto has them.
MessageDto read_message_row(const Statement& row, int first, TextReading reading) {
  auto c = [first](int i) { return first + i; };
  const auto text = [&](int i) { return row.column_text(c(i), reading); };
  const auto optional_text = [&](int i) { return row.column_optional_text(c(i), reading); };
  MessageDto m;
  m.id = row.column_int(c(0));
  m.account_id = row.column_int(c(1));
  m.folder = text(2);
  m.uid = row.column_int(c(3));
  m.message_id = text(4);
  m.name = text(5);
  m.from_addr = text(6);
  m.subject = text(7);
  m.snippet = text(8);
  m.date_ts = row.column_int(c(9));
  m.seen = row.column_int(c(10)) != 0;
  m.flagged = row.column_int(c(11)) != 0;
  m.answered = row.column_int(c(12)) != 0;
  m.has_attach = row.column_int(c(13)) != 0;
  m.body_text = optional_text(14);
  m.body_html = optional_text(15);
  m.to_addrs = optional_text(16).value_or("");
  m.cc = optional_text(17).value_or("");
  m.invite = row.column_int(c(18)) != 0;
  // unsubscribe and attachments_meta are selected without COALESCE, so NULL becomes '' here and
  // not in the SQL.
  m.unsubscribe = optional_text(19).value_or("");
  m.attachments_meta = optional_text(20).value_or("");
  return m;
}

std::optional<MessageDto> query_message(Connection& conn, std::int64_t id, TextReading reading) {
  Statement stmt = conn.prepare("SELECT " + message_columns() + " FROM messages WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_message_row(stmt, 0, reading);
}

// Matches the full layout up to column 13, then skips the two bodies: to_addrs, cc and invite move
// from 16, 17 and 18 to 14, 15 and 16. The statement must begin with these 17 columns. unsubscribe
// and attachments_meta are not read, so their value in such a record says nothing about the store.
MessageDto read_message_summary_row(const Statement& row, TextReading reading) {
  const auto text = [&](int i) { return row.column_text(i, reading); };
  MessageDto m;
  m.id = row.column_int(0);
  m.account_id = row.column_int(1);
  m.folder = text(2);
  m.uid = row.column_int(3);
  m.message_id = text(4);
  m.name = text(5);
  m.from_addr = text(6);
  m.subject = text(7);
  m.snippet = text(8);
  m.date_ts = row.column_int(9);
  m.seen = row.column_int(10) != 0;
  m.flagged = row.column_int(11) != 0;
  m.answered = row.column_int(12) != 0;
  m.has_attach = row.column_int(13) != 0;
  m.to_addrs = row.column_optional_text(14, reading).value_or("");
  m.cc = row.column_optional_text(15, reading).value_or("");
  m.invite = row.column_int(16) != 0;
  return m;
}

// The reader is called with the row alone, so the lambda carries `reading` along. The caller
// prepares the statement and binds its parameters beforehand.
std::vector<MessageDto> collect_message_summary_rows(Statement& stmt, TextReading reading) {
  return collect_rows(stmt,
                      [reading](const Statement& row) { return read_message_summary_row(row, reading); });
}

// The two conversation values must directly follow the summary columns 0 to 16. A column added to
// the summary moves both numbers here.
MessageDto read_conversation_row(const Statement& row, TextReading reading) {
  MessageDto m = read_message_summary_row(row, reading);
  m.thread_key = row.column_text(17, reading);
  m.thread_count = row.column_int(18);
  return m;
}

std::vector<MessageDto> collect_thread_rows(Statement& stmt, TextReading reading) {
  return collect_rows(stmt, [reading](const Statement& row) { return read_conversation_row(row, reading); });
}

std::pair<std::string, std::int64_t> read_folder_uid_row(const Statement& row) {
  std::string folder = row.column_text(0);
  return {std::move(folder), row.column_int(1)};
}

// Filled by position: columns 0 and 1, and likewise 3 and 4, are neighbouring integers, so a
// swapped pair in kSnoozedQuery would go unnoticed by the compiler.
SnoozedDto read_snoozed_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1),  row.column_text(2), row.column_int(3),
          row.column_int(4), row.column_text(5), row.column_text(6)};
}

nlohmann::ordered_json to_json(const SnoozedDto& row) {
  return json_detail::write_record(row);
}

std::vector<SnoozedDto> query_snoozed(Connection& conn) {
  Statement stmt = conn.prepare(kSnoozedQuery);
  return collect_rows(stmt, read_snoozed_row);
}

TodoHiddenDto read_todo_hidden_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_int(2)};
}

nlohmann::ordered_json to_json(const TodoHiddenDto& row) {
  return json_detail::write_record(row);
}

std::vector<TodoHiddenDto> query_todo_hidden(Connection& conn) {
  Statement stmt = conn.prepare(kTodoHiddenQuery);
  return collect_rows(stmt, read_todo_hidden_row);
}

// Starts with the same account, folder and uid order as read_todo_hidden_row, then adds the draft
// text and its creation time.
AutoDraftDto read_auto_draft_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_int(2), row.column_text(3), row.column_int(4)};
}

nlohmann::ordered_json to_json(const AutoDraftDto& row) {
  return json_detail::write_record(row);
}

std::vector<AutoDraftDto> query_auto_drafts(Connection& conn) {
  Statement stmt = conn.prepare(kAutoDraftQuery);
  return collect_rows(stmt, read_auto_draft_row);
}

}  // namespace taveno::db
