/*
 * Reads tool arguments leniently, loads stored messages and shapes them into the answers the AI
 * sees. Missing arguments give a default or an empty result, while a since text or cursor that
 * cannot be understood, or an id that yields no row, throws ToolRefusal. A row becomes a Summary,
 * and that becomes JSON with sorted keys for lists or with declared order for a single message.
 * Next to these stand small routines for dates, subjects, HTML and batch counts.
 */
#include "mcp/tools/routines.hpp"

#include <algorithm>
#include <array>

#include "core/app_error.hpp"
#include "core/integers.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mcp/json_text.hpp"

namespace taveno::mcp::tools {

using nlohmann::json;

std::string text_argument(const json& arguments, std::string_view key) {
  const json* value = argument(arguments, key);
  // An absent value and one of another type look the same to the caller.
  if (!value || !value->is_string()) return {};
  return std::string(core::trim_white_space(value->get_ref<const std::string&>()));
}

std::optional<std::string> cursor_argument(const json& arguments) {
  std::string cursor = text_argument(arguments, "cursor");
  if (cursor.empty()) return std::nullopt;
  return cursor;
}

std::int64_t limit_argument(const json& arguments) {
  const std::optional<std::int64_t> limit = int_argument(arguments, "limit");
  if (!limit) return 20;
  // Out of range values are pulled in, not refused: 0 becomes 1 and 500 becomes 50.
  return std::clamp<std::int64_t>(*limit, 1, 50);
}

bool true_argument(const json& arguments, std::string_view key) {
  const json* value = argument(arguments, key);
  // The text "true" and the number 1 do not count.
  return value && value->is_boolean() && value->get<bool>();
}

namespace {

// The decimal digits of text[at, at + n) as a number; none when any of them is not a digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t n) {
  // Lets callers ask for positions past the end of a short text and get none. The callers here ask
  // for at most four digits, so the value cannot overflow.
  if (at + n > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// `month` must be 1 to 12, because it indexes the table. By the leap rule 2000 and 2024 have a 29
// February and 1900 has not.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // Once the seconds at positions 17 and 18 have been read, the text has at least 19 characters,
  // so the separators below can be indexed directly.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  // The month is tested before days_in_month is called, which depends on it. Second 60 is let
  // through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  // The fraction is checked and then dropped, so "00.999" counts as second 0. A point without a
  // digit after it is refused.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  // A zone is required, so a time that ends after its seconds or fraction is not accepted.
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const auto oh = digits(text, at + 1, 2);
    const auto om = digits(text, at + 4, 2);
    if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is what local time is ahead of UTC, hence the subtraction at the end:
    // 12:00:00+02:00 gives 7200 and thus 10:00:00 UTC.
    offset = (text[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = core::days_from_civil(*year, *month, *day);
  return days * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<std::int64_t> parse_since(const json& arguments) {
  const json* value = argument(arguments, "since");
  if (!value || value->is_null()) return std::nullopt;
  if (const auto seconds = int_value(*value)) return seconds;
  // A list, object or boolean is treated as if since were absent, not refused.
  if (!value->is_string()) return std::nullopt;
  const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // Unix seconds written as text, the third form the refusal names.
  if (all_ascii_digits(text))
    if (const auto seconds = core::parse_decimal_integer(text)) return seconds;
  // A text of digits that the number reader declines falls through to here, fits neither date form
  // and ends in the refusal.
  if (const auto instant = parse_rfc3339(text)) return instant;
  // A plain date such as 2026-09-24 becomes 2026-09-24T00:00:00Z. A date-time without a zone gets
  // the same ending, does not parse and is refused.
  if (const auto midnight = parse_rfc3339(std::string(text) + "T00:00:00Z")) return midnight;
  throw ToolRefusal(std::string(kSinceRefusal) + "\"" + std::string(text) + "\"");
}

std::vector<std::int64_t> integer_items(const json& list) {
  std::vector<std::int64_t> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    if (const auto value = int_value(item)) out.push_back(*value);
  }
  return out;
}

std::int64_t parse_search_cursor(std::string_view cursor) {
  // "s:40" gives 40. The cut after the prefix cannot go out of range, because a text shorter than
  // two characters has already failed here.
  if (cursor.substr(0, 2) != "s:") throw ToolRefusal(kSearchCursorRefusal);
  const std::optional<std::int64_t> offset = core::parse_decimal_integer(cursor.substr(2));
  if (!offset || *offset < 0) throw ToolRefusal(kSearchCursorRefusal);
  return *offset;
}

std::string page_answer(std::string_view item_key, json items, std::int64_t showing,
                        std::optional<std::int64_t> total, const std::optional<std::string>& next_cursor) {
  json page = json::object();
  page[std::string(item_key)] = std::move(items);
  page["showing"] = showing;
  if (total) page["total"] = *total;
  if (next_cursor) {
    page["next_cursor"] = *next_cursor;
    page["note"] = kMoreNote;
  }
  return dump_pretty(page);
}

std::string pretty_json_list(const std::vector<json>& items) {
  return dump_pretty(json(items));
}

Summary build_mail_summary(const db::MessageDto& message) {
  Summary s;
  s.id = message.id;
  s.account_id = message.account_id;
  s.folder = message.folder;
  s.date = core::unix_to_rfc3339(message.date_ts);
  s.from_name = message.name;
  s.from = message.from_addr;
  s.to = message.to_addrs;
  s.cc = message.cc;
  s.subject = message.subject;
  s.snippet = message.snippet;
  s.seen = message.seen;
  s.has_attachment = message.has_attach;
  s.date_ts = message.date_ts;
  return s;
}

namespace {

// One body for both JSON types. The order of the assignments is the key order in the ordered form,
// while the plain form sorts its keys, so the place of a new field matters.
template <class Json>
Json summary_object(const Summary& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["account_id"] = s.account_id;
  out["folder"] = s.folder;
  out["date"] = s.date;
  out["from_name"] = s.from_name;
  out["from"] = s.from;
  out["to"] = s.to;
  out["cc"] = s.cc;
  out["subject"] = s.subject;
  out["snippet"] = s.snippet;
  out["seen"] = s.seen;
  out["has_attachment"] = s.has_attachment;
  return out;
}

}  // namespace

json summary_json(const Summary& summary) {
  return summary_object<json>(summary);
}

nlohmann::ordered_json summary_ordered_json(const Summary& summary) {
  return summary_object<nlohmann::ordered_json>(summary);
}

std::string summary_page(const std::vector<Summary>& summaries, std::optional<std::int64_t> total,
                         const std::optional<std::string>& next_cursor) {
  json items = json::array();
  for (const Summary& s : summaries) items.push_back(summary_json(s));
  return page_answer("messages", std::move(items), static_cast<std::int64_t>(summaries.size()), total,
                     next_cursor);
}

db::MessageDto query_message_rows(db::Connection& conn, std::string_view sql, std::int64_t id) {
  db::Statement stmt = conn.prepare(sql);
  stmt.bind(1, id);
  // load_message_row relies on this throw to notice a missing row.
  if (!stmt.step()) throw core::AppError::db("no message with id " + std::to_string(id));
  return db::read_message_row(stmt, 0, kReading);
}

std::string no_message_text(std::int64_t id) {
  return "No message with id " + std::to_string(id) + ". It may have been deleted.";
}

db::MessageDto load_message_row(db::Db& db, std::int64_t id) {
  // Built at the first call and kept. The column list must come first in the query, because the
  // row reader starts at column 0.
  static const std::string sql = "SELECT " + db::message_columns() + " FROM messages WHERE id = ?1";
  std::optional<db::MessageDto> row =
      db::lock_db(db, [&](db::Connection& conn) -> std::optional<db::MessageDto> {
        // Caught within the callback, so a missing row ends the hold normally, and the refusal is
        // thrown after the lock is released. An error from taking the lock itself arises outside
        // this block and passes through.
        try {
          return query_message_rows(conn, sql, id);
        } catch (const core::AppError&) {
          return std::nullopt;
        }
      });
  if (!row) throw ToolRefusal(no_message_text(id));
  return std::move(*row);
}

std::string escape_html_text(std::string_view text) {
  std::string out(text);
  // If this ran after the next line, "<" would end up as "&amp;lt;" and show as text.
  core::replace_all(out, "&", "&amp;");
  core::replace_all(out, "<", "&lt;");
  core::replace_all(out, ">", "&gt;");
  core::replace_all(out, "\"", "&quot;");
  return out;
}

std::string normalize_subject(std::string_view subject) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"re:", "aw:", "fw:", "fwd:", "tr:", "wg:"};
  std::string text = core::ascii_lower(core::trim_white_space(subject));
  // Passes repeat until one removes nothing, since prefixes can stand in an order other than the
  // table's. "Fw: Re: Offer" loses "fw:" in the first pass and "re:" in the second, and the third
  // finds nothing and leaves "offer". Each removal shortens the text, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view prefix : kPrefixes) {
      if (text.starts_with(prefix)) {
        text = std::string(core::trim_white_space_start(std::string_view(text).substr(prefix.size())));
        changed = true;
      }
    }
  }
  return text;
}

std::string rfc3339_or_number(std::int64_t seconds) {
  std::string text = core::unix_to_rfc3339(seconds);
  // An empty text is how the formatter reports an instant it cannot write.
  return text.empty() ? std::to_string(seconds) : text;
}

std::int64_t count_items_in_state(const std::vector<db::BatchItem>& items, std::string_view state) {
  return static_cast<std::int64_t>(std::count_if(
      items.begin(), items.end(), [&](const db::BatchItem& item) { return item.state == state; }));
}

}  // namespace taveno::mcp::tools
