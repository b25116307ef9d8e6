#pragma once
// What every tool of the desk shares: the lenient readers of a call's arguments, the two cursor
// forms, the paged answers, the stored message rows and their short form for the AI, and a few
// text routines. A reader that cannot accept what the AI sent throws ToolRefusal with the
// sentence for the AI; `refusable` turns it into the tool's refusal.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/rows_messages.hpp"
#include "db/rows_records.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mcp::tools {

// A sentence addressed to the AI that ends the call with isError true and changes nothing.
class ToolRefusal : public std::runtime_error {
 public:
  explicit ToolRefusal(const std::string& text) : std::runtime_error(text) {}
  std::string text() const { return what(); }
};

// The handler F with its ToolRefusal answered as the tool's refusal.
template <ToolOutcome (*F)(const ToolCall&)>
ToolOutcome refusable(const ToolCall& call) {
  try {
    return F(call);
  } catch (const ToolRefusal& refusal) {
    return ToolOutcome::refusal(refusal.text());
  }
}

// f(Connection&) → ToolOutcome under the store lock, a ToolRefusal thrown inside answered as the
// refusal it is: only faults may poison the lock, and a refusal is none.
template <class F>
ToolOutcome refusable_under_lock(db::Db& db, F&& f);

// ---- Arguments ----

// The string under `key`, trimmed; "" when absent or not a string.
std::string text_argument(const nlohmann::json& arguments, std::string_view key);
// The trimmed string under "cursor"; none when absent, not a string or blank.
std::optional<std::string> cursor_argument(const nlohmann::json& arguments);
// "limit" as a whole number clamped to 1..50; 20 when absent or not a whole number.
std::int64_t limit_argument(const nlohmann::json& arguments);
// True only for the JSON boolean true under `key`.
bool true_argument(const nlohmann::json& arguments, std::string_view key);

inline constexpr const char* kSinceRefusal =
    "since must be a date-time like 2026-09-24T17:00:00Z, a date like 2026-09-24, or unix seconds; got ";
// "since": none for absent, null, blank text and values of other kinds; Unix seconds for a whole
// number, a text of digits, an RFC 3339 date-time or a plain date (midnight UTC). Any other text
// throws ToolRefusal.
std::optional<std::int64_t> parse_since(const nlohmann::json& arguments);
// An RFC 3339 date-time as Unix seconds: date, "T" or "t", time with an optional fraction of any
// length, then "Z", "z" or ±hh:mm. None for anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The whole numbers of a list, in order; every other member is skipped.
std::vector<std::int64_t> integer_items(const nlohmann::json& list);

inline constexpr const char* kSearchCursorRefusal =
    "That cursor is not one this tool handed out (search_mail and list_drafts use the same kind). Call it "
    "again without a cursor.";
// The offset of an "s:" cursor (already trimmed); throws ToolRefusal for anything else.
std::int64_t parse_search_cursor(std::string_view cursor);

// ---- Answers ----

inline constexpr const char* kMoreNote =
    "More messages exist. Call the same tool again with this next_cursor to read the next page.";
// {item_key: items, "next_cursor", "note", "showing", "total"} pretty, the cursor and note only
// with a next cursor, the total only when given.
std::string page_answer(std::string_view item_key, nlohmann::json items, std::int64_t showing,
                        std::optional<std::int64_t> total, const std::optional<std::string>& next_cursor);
std::string pretty_json_list(const std::vector<nlohmann::json>& items);

// ---- Messages ----

// How the tools read stored text: a row with bytes that are not UTF-8 (written by an older desk
// or another program) is still listed and read, those bytes shown as U+FFFD, so one damaged
// message never hides the others from the AI.
inline constexpr db::TextReading kReading = db::TextReading::Replacing;

// The short form of a message that the AI sees in lists.
struct Summary {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string folder;
  std::string date;
  std::string from_name;
  std::string from;
  std::string to;
  std::string cc;
  std::string subject;
  std::string snippet;
  bool seen = false;
  bool has_attachment = false;
  std::int64_t date_ts = 0;  // never printed; the list_recent cursor is made of it
};

Summary build_mail_summary(const db::MessageDto& message);
// Keys sorted, as inside lists.
nlohmann::json summary_json(const Summary& summary);
// Keys in declared order, as at the head of a read_message answer.
nlohmann::ordered_json summary_ordered_json(const Summary& summary);
std::string summary_page(const std::vector<Summary>& summaries, std::optional<std::int64_t> total,
                         const std::optional<std::string>& next_cursor);

// The first row of `sql` with the id bound as ?1, read with read_message_row under kReading. No row throws
// AppError Db like any other store error. The caller holds the store lock.
db::MessageDto query_message_rows(db::Connection& conn, std::string_view sql, std::int64_t id);

// "No message with id " + id + ". It may have been deleted."
std::string no_message_text(std::int64_t id);
// The stored message `id`, under a hold of the store lock of its own. A poisoned lock is thrown
// as the failure it is; every other problem throws ToolRefusal with no_message_text.
db::MessageDto load_message_row(db::Db& db, std::int64_t id);

// ---- Text ----

// & < > " as entities, & first; apostrophes stay.
std::string escape_html_text(std::string_view text);
// The form in which two subjects are compared: trimmed, ASCII lower-cased, every leading
// "re:", "aw:", "fw:", "fwd:", "tr:", "wg:" with the white space after it removed.
std::string normalize_subject(std::string_view subject);
// RFC 3339 UTC text, or the number in decimal when the instant has no such text.
std::string rfc3339_or_number(std::int64_t seconds);

// How many of a batch's items are exactly in `state`.
std::int64_t count_items_in_state(const std::vector<db::BatchItem>& items, std::string_view state);

template <class F>
ToolOutcome refusable_under_lock(db::Db& db, F&& f) {
  return db::lock_db(db, [&](db::Connection& conn) -> ToolOutcome {
    try {
      return f(conn);
    } catch (const ToolRefusal& refusal) {
      return ToolOutcome::refusal(refusal.text());
    }
  });
}

}  // namespace taveno::mcp::tools
