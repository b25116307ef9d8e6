#pragma once
// Small fixed rows of accounts, aliases, contact lists, the out-of-office log, the assistant's
// corrected drafts, and plain id lists and (id, text) pairs. Every list stops at the first row
// that does not read. Run the query functions on a connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/input_records.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

// One mail account with its unread INBOX count.
struct AccountDto {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::optional<std::string> imap_host;
  std::int64_t imap_port = 993;
  std::int64_t unread = 0;
  bool operator==(const AccountDto&) const = default;
};

inline constexpr const char* kAccountSummaryQuery =
    "SELECT a.id, a.name, a.email, a.imap_host, COALESCE(a.imap_port,993), (SELECT COUNT(*) FROM messages m "
    "WHERE m.account_id = a.id AND m.folder = 'INBOX' AND m.seen = 0) FROM accounts a ORDER BY a.id";

AccountDto read_account_summary_row(const Statement& row);
nlohmann::ordered_json to_json(const AccountDto& account);
std::vector<AccountDto> query_account_summaries(Connection& conn);

// Grouped by account, then by address. Every listed alias carries its id.
inline constexpr const char* kAliasQuery =
    "SELECT id, account_id, email, name FROM aliases ORDER BY account_id, email";

AliasDto read_alias_row(const Statement& row);
std::vector<AliasDto> query_aliases(Connection& conn);

struct ContactListDto {
  std::int64_t id = 0;
  std::string name;
  std::int64_t count = 0;
  bool operator==(const ContactListDto&) const = default;
};

// By name, ASCII letter case ignored.
inline constexpr const char* kContactListQuery =
    "SELECT l.id, l.name, (SELECT COUNT(*) FROM contact_list_members m WHERE m.list_id=l.id) FROM "
    "contact_lists l ORDER BY l.name COLLATE NOCASE";

ContactListDto read_contact_list_row(const Statement& row);
nlohmann::ordered_json to_json(const ContactListDto& list);
std::vector<ContactListDto> query_contact_lists(Connection& conn);

// One automatic out-of-office reply that went out.
struct OooSentDto {
  std::string to_addr;
  std::int64_t account_id = 0;
  std::int64_t sent_at = 0;
  bool operator==(const OooSentDto&) const = default;
};

inline constexpr const char* kOooSentQuery =
    "SELECT to_addr, account_id, sent_at FROM ooo_sent ORDER BY sent_at DESC LIMIT ?1";

OooSentDto read_ooo_sent_row(const Statement& row);
nlohmann::ordered_json to_json(const OooSentDto& row);
std::vector<OooSentDto> query_ooo_sent(Connection& conn, std::int64_t limit);

// What the assistant drafted and what the user sent instead.
struct CorrectionDto {
  std::string kind;
  std::string prompt;
  std::string draft;
  std::string final_text;
  bool operator==(const CorrectionDto&) const = default;
};

inline constexpr const char* kCorrectionQuery =
    "SELECT COALESCE(kind,''), COALESCE(prompt,''), COALESCE(draft_text,''), COALESCE(final_text,'') FROM "
    "moxel_drafts WHERE final_text IS NOT NULL AND TRIM(final_text) <> '' AND TRIM(final_text) <> "
    "TRIM(draft_text) ORDER BY COALESCE(sent_at, created_at) DESC LIMIT ?1";

CorrectionDto read_moxel_draft_example_row(const Statement& row);
nlohmann::ordered_json to_json(const CorrectionDto& row);
std::vector<CorrectionDto> query_corrections(Connection& conn, std::int64_t limit);

// Id lists: one integer column.
inline constexpr const char* kAccountIdsOrderedQuery = "SELECT id FROM accounts ORDER BY id";
// ?1 author, ?2 lower-case recipient fragment, ?3 the draft to leave out (NULL for none).
inline constexpr const char* kAuthorDraftsToQuery =
    "SELECT id FROM drafts WHERE author = ?1 AND LOWER(to_addrs) LIKE '%' || ?2 || '%' AND id IS NOT ?3 "
    "ORDER BY id";
// ?1 lower-case recipient fragment.
inline constexpr const char* kPendingOutboxToQuery =
    "SELECT id FROM outbox WHERE status = 'pending' AND LOWER(to_addrs) LIKE '%' || ?1 || '%' ORDER BY id";
inline constexpr const char* kPendingTouchIdsQuery =
    "SELECT id FROM sequence_touches WHERE sequence_id=?1 AND status='pending' ORDER BY step";
inline constexpr const char* kLeadSequenceIdsQuery = "SELECT id FROM sequences WHERE lead_id=?1";
inline constexpr const char* kAccountIdsQuery = "SELECT id FROM accounts";

std::int64_t read_id_row(const Statement& row);

// (id, text) pairs.
inline constexpr const char* kAccountNamesQuery = "SELECT id, name FROM accounts ORDER BY id";
inline constexpr const char* kTodoCandidatesQuery =
    "SELECT id, LOWER(COALESCE(from_addr,'')) FROM messages m WHERE folder='INBOX' AND seen=0 AND NOT EXISTS "
    "( SELECT 1 FROM todo_hidden h WHERE h.account_id=m.account_id AND h.folder=m.folder AND h.uid=m.uid) "
    "ORDER BY date_ts DESC LIMIT 500";

std::pair<std::int64_t, std::string> read_id_text_row(const Statement& row);

// Runs `sql` after binding `params` to ?1, ?2, ...; stops at the first row that does not read.
template <class... Params>
std::vector<std::int64_t> query_ids(Connection& conn, const char* sql, const Params&... params) {
  Statement stmt = conn.prepare(sql);
  if constexpr (sizeof...(Params) > 0) stmt.bind_all(params...);
  return collect_rows(stmt, read_id_row);
}

template <class... Params>
std::vector<std::pair<std::int64_t, std::string>> query_id_texts(Connection& conn, const char* sql,
                                                                 const Params&... params) {
  Statement stmt = conn.prepare(sql);
  if constexpr (sizeof...(Params) > 0) stmt.bind_all(params...);
  return collect_rows(stmt, read_id_text_row);
}

}  // namespace taveno::db
