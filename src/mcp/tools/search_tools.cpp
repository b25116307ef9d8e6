/*
 * Answers questions about stored mail as tool results, without changing the store. Each tool reads
 * its arguments, turns down the ones it cannot use before it asks the store, then collects rows
 * and writes them as summaries or JSON. search_mail pages by offset and list_recent by the date
 * and id of the last row shown, so their cursors are not interchangeable. last_exchange rests on
 * find_last_exchanges, which answers for many addresses with one query over senders and one walk
 * over sent mail.
 */
#include "mcp/tools/search_tools.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/integers.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/trusted_json.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/rows_messages.hpp"
#include "db/sqlite.hpp"
#include "mail/folder_names.hpp"
#include "mail/search/local_search.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp::tools {

using nlohmann::json;

namespace {

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The RFC 3339 text of a sync time above 0, else null.
json positive_rfc3339(const std::optional<std::int64_t>& seconds) {
  if (!seconds || *seconds <= 0) return nullptr;
  return core::unix_to_rfc3339(*seconds);
}

// Names the word by its start and its length, never by all of it.
std::string overlong_word_refusal(std::string_view word) {
  return "search_mail looks for words of at most " + std::to_string(mail::search::kMaxSearchTermChars) +
         " characters each. The word that begins \"" + std::string(core::cut_chars(word, 40)) + "\" is " +
         std::to_string(core::count_chars(word)) +
         " characters long. Search again with a shorter piece of it, or with other words from the "
         "message.";
}

// A cursor of list_recent is the date_ts and the id of the last message shown, joined by a colon,
// as in "1700000000:42". This refusal answers one without a colon or with a half that is not an
// integer.
constexpr const char* kRecentCursorRefusal =
    "That cursor is not one list_recent handed out. Call it again without a cursor.";

// The longest address (RFC 5321) and folder name taken: a longer argument is refused before the
// store is asked.
constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxFolderNameBytes = 1024;
constexpr const char* kLongFolderRefusal =
    "list_recent needs a folder name of at most 1,024 characters, like INBOX or Sent.";

// A missing folder, or one that is not a string, means INBOX. Any casing of inbox or sent becomes
// the upper-case name the SQL compares with, so " Sent " is looked up as "SENT"; other names are
// only trimmed and must match the stored casing.
std::string list_recent_folder(const json& arguments) {
  const json* value = argument(arguments, "folder");
  if (!value || !value->is_string()) return "INBOX";
  std::string folder(core::trim_white_space(value->get_ref<const std::string&>()));
  if (core::ascii_iequals(folder, "inbox")) return "INBOX";
  if (core::ascii_iequals(folder, "sent")) return "SENT";
  return folder;
}

}  // namespace

// Reads one page of hits and then, in a second call with the same query and filters, the total.
// The arguments are checked first, so a refused call never starts a search.
ToolOutcome search_mail(const ToolCall& call) {
  const std::string query = text_argument(call.arguments, "query");
  if (query.empty()) return ToolOutcome::refusal("search_mail needs a query");
  if (const auto word = mail::search::overlong_search_term(query))
    return ToolOutcome::refusal(overlong_word_refusal(*word));
  const std::int64_t limit = limit_argument(call.arguments);
  const std::optional<std::string> cursor = cursor_argument(call.arguments);
  // The cursor carries the number of hits already shown; without one the page starts at the first
  // hit.
  const std::int64_t offset = cursor ? parse_search_cursor(*cursor) : 0;
  bool by_date = false;
  if (const json* sort = argument(call.arguments, "sort"); sort && sort->is_string()) {
    // Blank text and "relevance" leave by_date false, a sort that is not a string is ignored, and
    // any other word is refused so the caller learns that its order was not applied.
    const std::string_view text = core::trim_white_space(sort->get_ref<const std::string&>());
    if (text == "date") {
      by_date = true;
    } else if (!text.empty() && text != "relevance") {
      return ToolOutcome::refusal("sort must be \"relevance\" or \"date\", not " + in_quotes(text) + ".");
    }
  }
  mail::search::SearchFilters filters;
  filters.unread_only = true_argument(call.arguments, "unread_only");
  filters.since = parse_since(call.arguments);
  filters.newest_first = by_date;

  const std::vector<db::MessageDto> rows =
      mail::search::search_mail_rows(call.db, query, limit, offset, filters, kReading);
  // The cursor is tested before the time filter: an empty page behind a cursor means the hits ran
  // out, not that nothing matched.
  if (rows.empty()) {
    if (offset >= 1)
      return ToolOutcome::answer("No more messages match " + in_quotes(query) + " past that cursor.");
    if (filters.since)
      return ToolOutcome::answer("No messages match " + in_quotes(query) + " since that time.");
    return ToolOutcome::answer("No messages match " + in_quotes(query) + ".");
  }
  std::vector<Summary> summaries;
  summaries.reserve(rows.size());
  for (const db::MessageDto& row : rows) summaries.push_back(build_mail_summary(row));
  // Neither limit nor offset goes into the count, so it stands for the whole search and not for
  // this page.
  const std::int64_t total = mail::search::count_search_hits(call.db, query, filters);
  const auto shown = static_cast<std::int64_t>(rows.size());
  std::optional<std::string> next;
  // A full page gets a cursor even if it happens to be the last: offset 40 with 20 rows at limit
  // 20 gives "s:60", and the call with that cursor then answers that no more messages match. A
  // shorter page ends the paging.
  if (shown >= limit) next = "s:" + std::to_string(offset + shown);
  return ToolOutcome::answer(summary_page(summaries, total, next));
}

// Pages by position in the order and not by offset: the next page starts just below the last
// message shown, so mail that arrives between two calls neither repeats nor skips a row.
ToolOutcome list_recent(const ToolCall& call) {
  const std::optional<std::int64_t> account = int_argument(call.arguments, "account_id");
  const std::string folder = list_recent_folder(call.arguments);
  if (folder.size() > kMaxFolderNameBytes) return ToolOutcome::refusal(kLongFolderRefusal);
  const std::int64_t limit = limit_argument(call.arguments);
  const std::optional<std::int64_t> since = parse_since(call.arguments);
  const bool unread_only = true_argument(call.arguments, "unread_only");
  std::optional<std::int64_t> cursor_date, cursor_id;
  const std::optional<std::string> cursor = cursor_argument(call.arguments);
  if (cursor) {
    // "1700000000:42" splits into the date 1700000000 and the id 42; white space around either
    // half is dropped.
    const std::size_t colon = cursor->find(':');
    if (colon == std::string::npos) return ToolOutcome::refusal(kRecentCursorRefusal);
    cursor_date =
        core::parse_decimal_integer(core::trim_white_space(std::string_view(*cursor).substr(0, colon)));
    cursor_id =
        core::parse_decimal_integer(core::trim_white_space(std::string_view(*cursor).substr(colon + 1)));
    // Both halves are needed. The SQL tests only the date for NULL, so a date without an id would
    // compare id with NULL and lose the remaining messages of that same second.
    if (!cursor_date || !cursor_id) return ToolOutcome::refusal(kRecentCursorRefusal);
  }

  std::vector<db::MessageDto> rows;
  json synced = json::object();
  // The page and the sync times are read under one hold of the lock, so the times belong to the
  // state the rows came from.
  db::lock_db(call.db, [&](db::Connection& conn) {
    // A NULL account, cursor or since switches its condition off. The id breaks ties between equal
    // dates: with ids 9, 8 and 7 all dated 100 and a limit of 2, the first page shows 9 and 8, its
    // cursor is "100:8", and the next page begins with 7.
    db::Statement stmt = conn.prepare(
        std::string("SELECT ") + db::kMessageSummaryColumns +
        " FROM messages WHERE folder = ?1 AND (?2 IS NULL OR account_id = ?2) AND (?3 IS NULL OR date_ts < "
        "?3 "
        "OR (date_ts = ?3 AND id < ?4)) AND (?5 IS NULL OR date_ts >= ?5) AND (?6 = 0 OR seen = 0) "
        "ORDER BY date_ts DESC, id DESC LIMIT ?7");
    stmt.bind_all(folder, account, cursor_date, cursor_id, since, unread_only ? 1 : 0, limit);
    rows = db::collect_message_summary_rows(stmt, kReading);

    std::vector<std::int64_t> ids;
    // An account that was asked for is reported even if it has no folder row; it then shows null.
    // Without one, every mailbox gets an entry.
    if (account) {
      ids.push_back(*account);
    } else {
      db::Statement all = conn.prepare("SELECT id FROM accounts ORDER BY id");
      while (all.step()) ids.push_back(all.column_int(0));
    }
    for (const std::int64_t id : ids) {
      json value = nullptr;
      // The try stands inside the loop, so a failure for one mailbox costs only its own time and
      // keeps the rows already read.
      try {
        db::Statement s = conn.prepare("SELECT last_synced FROM folders WHERE account_id = ?1 AND name = ?2");
        s.bind_all(id, folder);
        if (s.step()) {
          const std::optional<std::int64_t> at = s.column_optional_int(0);
          if (at && *at >= 1) value = core::unix_to_rfc3339(*at);
        }
      } catch (const core::AppError&) {
        // A sync time that cannot be read shows as never.
      }
      // JSON object keys are text, so the id is written as a string: {"1": "<time>", "2": null}.
      synced[std::to_string(id)] = std::move(value);
    }
  });

  if (rows.empty()) {
    // With both a cursor and a since time the cursor decides the wording. The sync times follow in
    // each case, so the reader can tell an empty folder from one that was not fetched lately.
    std::string text = cursor  ? "Nothing older in " + folder + "."
                       : since ? "Nothing new in " + folder + " since that time."
                               : "Nothing in " + folder + ".";
    return ToolOutcome::answer(text + " Last synced, per mailbox id (null = never): " + dump_compact(synced));
  }
  std::vector<Summary> summaries;
  summaries.reserve(rows.size());
  for (const db::MessageDto& row : rows) summaries.push_back(build_mail_summary(row));
  std::optional<std::string> next;
  // Only a full page gets a cursor, made of its last and therefore oldest row. back() is valid
  // here because an empty page has returned above.
  if (static_cast<std::int64_t>(rows.size()) == limit)
    next = std::to_string(summaries.back().date_ts) + ":" + std::to_string(summaries.back().id);
  // The page text summary_page has just written.
  json page = core::read_trusted_json(summary_page(summaries, std::nullopt, next)).value_or(json::object());
  // summary_page returns finished text, so it is parsed again to add this key. If it did not
  // parse, the answer would hold the sync times alone.
  page["synced_at"] = std::move(synced);
  return ToolOutcome::answer(dump_pretty(page));
}

// Starts from the accounts table, so a mailbox without any stored mail is listed too. A missing
// folder row makes its subquery NULL, which becomes a null sync time.
ToolOutcome list_accounts(const ToolCall& call) {
  std::vector<json> entries = db::lock_db(call.db, [](db::Connection& conn) {
    db::Statement stmt = conn.prepare(
        "SELECT a.id, a.name, a.email, (SELECT f.last_synced FROM folders f WHERE f.account_id = a.id AND "
        "f.name = 'INBOX'), (SELECT f.last_synced FROM folders f WHERE f.account_id = a.id AND f.name = "
        "'SENT') FROM accounts a ORDER BY a.id");
    std::vector<json> out;
    while (stmt.step()) {
      json entry = json::object();
      entry["id"] = stmt.column_int(0);
      entry["name"] = stmt.column_text(1, kReading);
      entry["email"] = stmt.column_text(2, kReading);
      entry["synced_at"] = json{{"INBOX", positive_rfc3339(stmt.column_optional_int(3))},
                                {"SENT", positive_rfc3339(stmt.column_optional_int(4))}};
      out.push_back(std::move(entry));
    }
    return out;
  });
  if (entries.empty()) return ToolOutcome::answer("No mailboxes are set up in TavenoDesk yet.");
  return ToolOutcome::answer(pretty_json_list(entries));
}

// Starts from the messages, so a folder appears only if it holds at least one. Messages whose
// account row is gone still count, under an empty mailbox address, thanks to the LEFT JOIN.
ToolOutcome list_folders(const ToolCall& call) {
  const std::optional<std::int64_t> account = int_argument(call.arguments, "account_id");
  std::vector<json> entries = db::lock_db(call.db, [&](db::Connection& conn) {
    // Three messages with seen 0, 1 and 0 give 3 messages and 2 unread. COALESCE inside MAX keeps
    // the newest date a number even when no message in the group has one. The column order here is
    // what the reads by index below depend on.
    db::Statement stmt = conn.prepare(
        "SELECT m.account_id, COALESCE(a.email,''), m.folder, COUNT(*), SUM(CASE WHEN m.seen = 0 THEN 1 ELSE "
        "0 "
        "END), MAX(COALESCE(m.date_ts,0)), (SELECT f.last_synced FROM folders f WHERE f.account_id = "
        "m.account_id AND f.name = m.folder) FROM messages m LEFT JOIN accounts a ON a.id = m.account_id "
        "WHERE "
        "(?1 IS NULL OR m.account_id = ?1) GROUP BY m.account_id, m.folder ORDER BY m.account_id, m.folder");
    stmt.bind_all(account);
    std::vector<json> out;
    while (stmt.step()) {
      json entry = json::object();
      entry["account_id"] = stmt.column_int(0);
      entry["mailbox"] = stmt.column_text(1, kReading);
      entry["folder"] = stmt.column_text(2, kReading);
      entry["messages"] = stmt.column_int(3);
      entry["unread"] = stmt.column_int(4);
      entry["newest"] = core::unix_to_rfc3339(stmt.column_int(5));
      entry["synced_at"] = positive_rfc3339(stmt.column_optional_int(6));
      out.push_back(std::move(entry));
    }
    return out;
  });
  if (entries.empty()) return ToolOutcome::answer("TavenoDesk holds no mail for that mailbox yet.");
  return ToolOutcome::answer(pretty_json_list(entries));
}

bool is_address_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '%' || c == '+' || c == '-' || c == '@';
}

namespace {

// Both queries of find_last_exchanges must select these six columns first and in this order, which
// is also the order of the fields of ExchangeRow. Their seventh column is read by the caller.
ExchangeRow read_exchange_row(const db::Statement& row) {
  return {row.column_int(0),
          row.column_int(1),
          row.column_text(2, kReading),
          row.column_text(3, kReading),
          row.column_text(4, kReading),
          row.column_int(5)};
}

// Whether `address` stands in `recipients` as a whole address, not inside a longer one.
bool holds_whole_address(std::string_view recipients, std::string_view address) {
  for (std::size_t at = recipients.find(address); at != std::string_view::npos;
       at = recipients.find(address, at + address.size())) {
    const std::size_t end = at + address.size();
    const bool before_ok = at == 0 || !is_address_character(recipients[at - 1]);
    const bool after_ok = end == recipients.size() || !is_address_character(recipients[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

json exchange_row_json(const std::optional<ExchangeRow>& row) {
  if (!row) return nullptr;
  json out = json::object();
  out["account_id"] = row->account_id;
  out["date"] = core::unix_to_rfc3339(row->date_ts);
  out["folder"] = row->folder;
  out["id"] = row->id;
  out["mailbox"] = row->mailbox;
  out["subject"] = row->subject;
  return out;
}

}  // namespace

// Result i belongs to addresses[i], and a side without a message stays empty. `index` leads from
// the text of an address back to its place.
std::vector<LastExchange> find_last_exchanges(db::Connection& conn,
                                              const std::vector<std::string>& addresses) {
  std::vector<LastExchange> out(addresses.size());
  if (addresses.empty()) return out;
  std::unordered_map<std::string, std::size_t> index;
  // emplace keeps the first place of a repeated address, and `open` below counts the entries of
  // this map; both rest on the addresses being distinct.
  for (std::size_t i = 0; i < addresses.size(); ++i) index.emplace(addresses[i], i);
  // The list travels as one JSON parameter that json_each unfolds, so the SQL stays the same for
  // any number of addresses.
  const std::string wanted = dump_compact(json(addresses));
  {
    // One pass over the mail for every sender at once: the newest message of each.
    db::Statement stmt = conn.prepare(
        "SELECT id, account_id, mailbox, folder, subject, date_ts, sender FROM (SELECT m.id, m.account_id, "
        "COALESCE(ac.email,'') AS mailbox, m.folder, COALESCE(m.subject,'') AS subject, "
        "COALESCE(m.date_ts,0) "
        "AS date_ts, LOWER(m.from_addr) AS sender, ROW_NUMBER() OVER (PARTITION BY LOWER(m.from_addr) ORDER "
        "BY m.date_ts DESC, m.id DESC) AS newest FROM messages m LEFT JOIN accounts ac ON ac.id = "
        "m.account_id "
        "WHERE LOWER(m.from_addr) IN (SELECT value FROM json_each(?1))) WHERE newest = 1");
    // The window numbers each sender's messages from the newest, the higher id first when dates
    // are equal, and the outer query keeps number 1: at most one row per sender.
    stmt.bind(1, wanted);
    while (stmt.step()) {
      const auto found = index.find(stmt.column_text(6, kReading));
      if (found != index.end()) out[found->second].from_them = read_exchange_row(stmt);
    }
  }
  // The sent mail newest first, once for every address: each takes the first message whose
  // recipients hold it whole, and the walk ends when every address has one.
  // An address made of address characters only stands whole in a text exactly where it is one
  // of the text's runs of such characters, so a lookup of each run finds it; any other address
  // is looked for in the text itself.
  std::vector<std::size_t> odd;
  for (std::size_t i = 0; i < addresses.size(); ++i)
    if (!std::all_of(addresses[i].begin(), addresses[i].end(), is_address_character)) odd.push_back(i);
  // Reads the row the walk stands on, so it must run before the next step. A side already filled
  // is left alone: it holds the newer message, and `open` may fall only once per address.
  auto take = [&](std::size_t i, const db::Statement& row, std::size_t& open) {
    if (out[i].to_them) return;
    out[i].to_them = read_exchange_row(row);
    --open;
  };
  std::size_t open = index.size();
  db::Statement stmt = conn.prepare(
      "SELECT m.id, m.account_id, COALESCE(ac.email,''), m.folder, COALESCE(m.subject,''), "
      "COALESCE(m.date_ts,0), COALESCE(m.to_addrs,'') || ' ' || COALESCE(m.cc,'') FROM messages m LEFT JOIN "
      "accounts ac ON ac.id = m.account_id WHERE " +
      mail::sent_folder_sql("m.folder") + " ORDER BY m.date_ts DESC, m.id DESC");
  // `open` is tested first, so no further row is fetched once every address has its message.
  while (open > 0 && stmt.step()) {
    // Lower-cased to match the addresses. The query puts a space between To and Cc, so the last
    // address of one cannot run into the first of the other.
    const std::string recipients = core::ascii_lower(stmt.column_text(6, kReading));
    for (std::size_t at = 0; at < recipients.size();) {
      if (!is_address_character(recipients[at])) {
        ++at;
        continue;
      }
      // Starts on an address character, so each run has at least one and `at` moves forward.
      std::size_t end = at;
      while (end < recipients.size() && is_address_character(recipients[end])) ++end;
      const auto found = index.find(recipients.substr(at, end - at));
      if (found != index.end()) take(found->second, stmt, open);
      at = end;
    }
    for (std::size_t i : odd)
      if (!out[i].to_them && holds_whole_address(recipients, addresses[i])) take(i, stmt, open);
  }
  return out;
}

// One address in gives exactly one result out, so front() always has something to return.
LastExchange find_last_exchange(db::Connection& conn, std::string_view address) {
  return find_last_exchanges(conn, {std::string(address)}).front();
}

ToolOutcome last_exchange(const ToolCall& call) {
  const std::string address = core::ascii_lower(text_argument(call.arguments, "address"));
  bool white = false;
  for (const char32_t cp : core::decode_utf8(address)) white = white || core::is_white_space(cp);
  // No address is longer than 254 characters; a longer text would only be compared with every
  // stored address under the store lock.
  if (address.find('@') == std::string::npos || white || address.size() > kMaxAddressBytes)
    return ToolOutcome::refusal("last_exchange needs one email address, like someone@example.com");
  // Both sides come from one snapshot, so the comparison of their dates below does not mix two
  // states of the store.
  const LastExchange found =
      db::read_snapshot(call.db, [&](db::Connection& conn) { return find_last_exchange(conn, address); });
  json out = json::object();
  out["address"] = address;
  out["last_from_them"] = exchange_row_json(found.from_them);
  out["last_to_them"] = exchange_row_json(found.to_them);
  out["note"] =
      "From mail TavenoDesk holds on this computer; list_accounts says when each mailbox last synced.";
  // The answer is true only if the sent message is later; equal seconds give false. If either side
  // is missing there is nothing to compare and the value is null.
  if (found.from_them && found.to_them)
    out["written_after_their_last"] = found.to_them->date_ts > found.from_them->date_ts;
  else
    out["written_after_their_last"] = nullptr;
  return ToolOutcome::answer(dump_pretty(out));
}

}  // namespace taveno::mcp::tools
