#pragma once
// Stored messages as the page sees them: the full message row, the flat-list and conversation
// rows (which carry no bodies), and the small rows that point at messages (location pairs,
// snoozed, hidden from the to-do list, prepared reply drafts).
//
// The lists here stop at the first row that does not read. Run the query functions on a
// connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.hpp"

namespace taveno::db {

// One stored message.
struct MessageDto {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  std::string message_id;
  std::string name;  // the sender's name, else the address, else ''
  std::string from_addr;
  std::string subject;
  std::string snippet;
  std::int64_t date_ts = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool has_attach = false;
  std::optional<std::string> body_text;  // absent until the body has been fetched
  std::optional<std::string> body_html;
  std::string to_addrs;
  std::string cc;
  std::string thread_key;  // '' for a message read on its own
  std::int64_t thread_count = 1;
  std::string unsubscribe;
  bool invite = false;
  std::string attachments_meta;
  bool operator==(const MessageDto&) const = default;
};

nlohmann::ordered_json to_json(const MessageDto& message);

// The 21 column expressions of a full message row, joined with ", ", each column behind
// `alias` and a point when an alias is given. The sender name falls back to the address and
// then to '', so a message with neither still reads.
std::string message_columns(std::string_view alias = {});
inline constexpr int kMessageColumnCount = 21;

// Reads the 21 columns of message_columns from column `first` on, texts under `reading`.
MessageDto read_message_row(const Statement& row, int first = 0, TextReading reading = TextReading::Strict);

// The message with this id, or none, texts under `reading`. Throws AppError Db when its row does
// not read.
std::optional<MessageDto> query_message(Connection& conn, std::int64_t id,
                                        TextReading reading = TextReading::Strict);

// The 17 columns of a message list row, without table alias, as the flat list selects them.
inline constexpr const char* kMessageSummaryColumns =
    "id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), from_addr, ''), "
    "COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), COALESCE(date_ts,0), seen, flagged, "
    "answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), COALESCE(invite,0)";

// A thread's key: thread_key when not empty, else message_id when not empty, else "uid:" and the uid.
inline constexpr const char* kThreadKeyExpression =
    "COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), 'uid:' || uid)";

// The 19 columns of a conversation row for the messages of one thread, each counted once.
inline constexpr const char* kConversationColumns =
    "id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), from_addr, ''), "
    "COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), COALESCE(date_ts,0), seen, flagged, "
    "answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), COALESCE(invite,0), "
    "COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), 'uid:' || uid), 1";

// A list row: no bodies, thread_key '', thread_count 1, unsubscribe and attachments_meta ''.
MessageDto read_message_summary_row(const Statement& row, TextReading reading = TextReading::Strict);
// Reads every row of a query over kMessageSummaryColumns; stops at the first that does not read.
std::vector<MessageDto> collect_message_summary_rows(Statement& stmt,
                                                     TextReading reading = TextReading::Strict);
// A list row followed by the thread key (column 17) and the thread's message count (18).
MessageDto read_conversation_row(const Statement& row, TextReading reading = TextReading::Strict);
// Reads every row of a query over kConversationColumns; the first row that does not read fails
// the whole list.
std::vector<MessageDto> collect_thread_rows(Statement& stmt, TextReading reading = TextReading::Strict);

// Folder (column 0) and uid (column 1) of one stored message.
std::pair<std::string, std::int64_t> read_folder_uid_row(const Statement& row);

struct SnoozedDto {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  std::int64_t until_ts = 0;
  std::string subject;
  std::string from_name;
  bool operator==(const SnoozedDto&) const = default;
};

// The soonest to wake first; a snoozed message no longer stored lists with '' subject and name.
inline constexpr const char* kSnoozedQuery =
    "SELECT s.id, s.account_id, s.folder, s.uid, s.until_ts, COALESCE(m.subject,''), "
    "COALESCE(NULLIF(m.from_name,''), m.from_addr, '') FROM snoozed s LEFT JOIN messages m ON "
    "m.account_id=s.account_id AND m.folder=s.folder AND m.uid=s.uid ORDER BY s.until_ts ASC";

SnoozedDto read_snoozed_row(const Statement& row);
nlohmann::ordered_json to_json(const SnoozedDto& row);
std::vector<SnoozedDto> query_snoozed(Connection& conn);

struct TodoHiddenDto {
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  bool operator==(const TodoHiddenDto&) const = default;
};

inline constexpr const char* kTodoHiddenQuery = "SELECT account_id, folder, uid FROM todo_hidden";

TodoHiddenDto read_todo_hidden_row(const Statement& row);
nlohmann::ordered_json to_json(const TodoHiddenDto& row);
std::vector<TodoHiddenDto> query_todo_hidden(Connection& conn);

// A reply draft prepared in the background for a message.
struct AutoDraftDto {
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  std::string draft_text;
  std::int64_t created_at = 0;
  bool operator==(const AutoDraftDto&) const = default;
};

inline constexpr const char* kAutoDraftQuery =
    "SELECT account_id, folder, uid, draft_text, created_at FROM auto_drafts ORDER BY created_at DESC";

AutoDraftDto read_auto_draft_row(const Statement& row);
nlohmann::ordered_json to_json(const AutoDraftDto& row);
std::vector<AutoDraftDto> query_auto_drafts(Connection& conn);

}  // namespace taveno::db
