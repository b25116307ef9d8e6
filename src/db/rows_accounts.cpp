/*
 * Reads accounts, aliases, contact lists, out-of-office replies and corrections from the store and
 * gives most of them a JSON form. A query function prepares its SQL constant, binds a limit if it
 * takes one, and passes the matching row reader to collect_rows. The to_json functions hand a
 * record to write_record, with the JsonRecord specialisations naming its keys. Readers take
 * columns by number, so a change to a select list must be made in its reader too.
 */
#include "db/rows_accounts.hpp"

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
// Used for imap_host alone, the one value here that is read as an optional text.
constexpr Presence kOpt = Presence::Optional;
}  // namespace

// The specialisations stand before the to_json functions because a template must be specialised
// before anything instantiates it. The compiler checks the member pointers but not the key texts,
// so a mistyped key still builds.
template <>
struct JsonRecord<AccountDto> {
  static constexpr std::string_view name = "AccountDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &AccountDto::id, kReq), json_field("name", &AccountDto::name, kReq),
      json_field("email", &AccountDto::email, kReq), json_field("imap_host", &AccountDto::imap_host, kOpt),
      json_field("imap_port", &AccountDto::imap_port, kReq), json_field("unread", &AccountDto::unread, kReq));
};

template <>
struct JsonRecord<ContactListDto> {
  static constexpr std::string_view name = "ContactListDto";
  static constexpr auto fields = std::make_tuple(json_field("id", &ContactListDto::id, kReq),
                                                 json_field("name", &ContactListDto::name, kReq),
                                                 json_field("count", &ContactListDto::count, kReq));
};

template <>
struct JsonRecord<OooSentDto> {
  static constexpr std::string_view name = "OooSentDto";
  static constexpr auto fields = std::make_tuple(json_field("to_addr", &OooSentDto::to_addr, kReq),
                                                 json_field("account_id", &OooSentDto::account_id, kReq),
                                                 json_field("sent_at", &OooSentDto::sent_at, kReq));
};

template <>
struct JsonRecord<CorrectionDto> {
  static constexpr std::string_view name = "CorrectionDto";
  static constexpr auto fields = std::make_tuple(json_field("kind", &CorrectionDto::kind, kReq),
                                                 json_field("prompt", &CorrectionDto::prompt, kReq),
                                                 json_field("draft", &CorrectionDto::draft, kReq),
                                                 json_field("final_text", &CorrectionDto::final_text, kReq));
};

// The braces fill the members in declaration order. Name and email are both texts, so swapping
// them in the query would still compile and put each value in the other's member.
AccountDto read_account_summary_row(const Statement& row) {
  return {row.column_int(0),           row.column_text(1), row.column_text(2),
          row.column_optional_text(3), row.column_int(4),  row.column_int(5)};
}

nlohmann::ordered_json to_json(const AccountDto& account) {
  return json_detail::write_record(account);
}

std::vector<AccountDto> query_account_summaries(Connection& conn) {
  Statement stmt = conn.prepare(kAccountSummaryQuery);
  return collect_rows(stmt, read_account_summary_row);
}

// The first two columns are both integers, so their order in kAliasQuery has to be kept by hand.
AliasDto read_alias_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1), row.column_text(2), row.column_text(3)};
}

std::vector<AliasDto> query_aliases(Connection& conn) {
  Statement stmt = conn.prepare(kAliasQuery);
  return collect_rows(stmt, read_alias_row);
}

ContactListDto read_contact_list_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_int(2)};
}

nlohmann::ordered_json to_json(const ContactListDto& list) {
  return json_detail::write_record(list);
}

std::vector<ContactListDto> query_contact_lists(Connection& conn) {
  Statement stmt = conn.prepare(kContactListQuery);
  return collect_rows(stmt, read_contact_list_row);
}

OooSentDto read_ooo_sent_row(const Statement& row) {
  return {row.column_text(0), row.column_int(1), row.column_int(2)};
}

nlohmann::ordered_json to_json(const OooSentDto& row) {
  return json_detail::write_record(row);
}

std::vector<OooSentDto> query_ooo_sent(Connection& conn, std::int64_t limit) {
  Statement stmt = conn.prepare(kOooSentQuery);
  // Parameters are numbered from 1, while the columns in the readers are numbered from 0.
  stmt.bind(1, limit);
  return collect_rows(stmt, read_ooo_sent_row);
}

// The reader for query_corrections. All four columns are texts, so nothing but their order in
// kCorrectionQuery ties each one to its member.
CorrectionDto read_moxel_draft_example_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3)};
}

nlohmann::ordered_json to_json(const CorrectionDto& row) {
  return json_detail::write_record(row);
}

std::vector<CorrectionDto> query_corrections(Connection& conn, std::int64_t limit) {
  Statement stmt = conn.prepare(kCorrectionQuery);
  stmt.bind(1, limit);
  return collect_rows(stmt, read_moxel_draft_example_row);
}

std::int64_t read_id_row(const Statement& row) {
  return row.column_int(0);
}

// Fits a query whose first column is an integer id and whose second is a text; later columns are
// ignored.
std::pair<std::int64_t, std::string> read_id_text_row(const Statement& row) {
  std::int64_t id = row.column_int(0);
  return {id, row.column_text(1)};
}

}  // namespace taveno::db
