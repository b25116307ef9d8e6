#include "mail/lists/people.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "mail/sync/conversations.hpp"

namespace taveno::mail::lists {
namespace {

constexpr const char* kCreateCache =
    "CREATE TABLE IF NOT EXISTS people_cache (email TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
    "received INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT 0, last_ts INTEGER NOT NULL DEFAULT "
    "0)";
constexpr const char* kCreateCacheIndex =
    "CREATE INDEX IF NOT EXISTS idx_people_cache_name ON people_cache(name)";

std::set<std::string> text_set(db::Connection& conn, const char* sql) {
  db::Statement stmt = conn.prepare(sql);
  std::set<std::string> out;
  while (stmt.step()) {
    if (std::optional<std::string> value = stmt.column_optional_text(0)) out.insert(*value);
  }
  return out;
}

// A whole decimal number with an optional sign and nothing else; anything else counts as 0.
std::int64_t stamp_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool cache_is_stale(db::Connection& conn, std::int64_t now) {
  db::Statement built = conn.prepare("SELECT value FROM settings WHERE key = 'people_cache_built_at'");
  const std::int64_t stamp = built.step() ? stamp_of(built.column_optional_text(0)) : 0;
  db::Statement count = conn.prepare("SELECT COUNT(*) FROM people_cache");
  const std::int64_t rows = count.step() ? count.column_int(0) : 0;
  return stamp <= 0 || rows <= 0 || now - stamp >= kPeopleCacheSeconds;
}

struct Tally {
  std::string name;
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::int64_t last_ts = 0;
};

void count_one(std::unordered_map<std::string, Tally>& tally, const std::string& address,
               const std::string& name, std::int64_t date, bool received) {
  Tally& entry = tally[address];
  ++(received ? entry.received : entry.sent);
  // Inbox rows come before Sent rows, so the first name met wins in that order.
  if (entry.name.empty() && !name.empty()) entry.name = name;
  entry.last_ts = std::max(entry.last_ts, date);
}

}  // namespace

void rebuild_people_cache(db::Connection& conn, std::int64_t now) {
  std::unordered_map<std::string, Tally> tally;
  db::Statement inbox = conn.prepare(
      "SELECT LOWER(from_addr), COALESCE(from_name,''), COALESCE(date_ts,0) FROM messages WHERE "
      "folder='INBOX' "
      "AND from_addr IS NOT NULL AND from_addr<>''");
  while (inbox.step()) {
    const std::string address = inbox.column_text(0);
    if (address.find('@') == std::string::npos) continue;
    count_one(tally, address, inbox.column_text(1), inbox.column_int(2), true);
  }
  db::Statement sent = conn.prepare(
      "SELECT to_addrs, COALESCE(date_ts,0) FROM messages WHERE folder='SENT' AND to_addrs IS NOT NULL AND "
      "to_addrs<>''");
  while (sent.step()) {
    const std::int64_t date = sent.column_int(1);
    for (const core::NamedAddress& to : core::split_address_list(sent.column_text(0))) {
      count_one(tally, to.address, to.name, date, false);
    }
  }
  conn.exec("DELETE FROM people_cache");
  db::Statement insert = conn.prepare(
      "INSERT OR REPLACE INTO people_cache (email, name, received, sent, last_ts) VALUES (?1, ?2, ?3, ?4, "
      "?5)");
  for (const auto& [address, entry] : tally) {
    insert.reset();
    insert.bind_all(address, entry.name, entry.received, entry.sent, entry.last_ts);
    insert.run();
  }
  db::Statement stamp = conn.prepare(
      "INSERT INTO settings (key, value) VALUES ('people_cache_built_at', ?1) ON CONFLICT(key) DO UPDATE SET "
      "value = excluded.value");
  stamp.bind(1, std::to_string(now));
  stamp.run();
}

std::vector<db::PersonDto> people(db::Db& db, const std::optional<std::string>& query,
                                  std::optional<std::int64_t> limit) {
  return db::lock_db(db, [&](db::Connection& conn) {
    const std::set<std::string> own = text_set(conn, "SELECT LOWER(email) FROM accounts");
    conn.exec(db::sql::kCreateHiddenPeople);
    const std::set<std::string> hidden = text_set(conn, "SELECT LOWER(email) FROM hidden_people");
    conn.exec(kCreateCache);
    conn.exec(kCreateCacheIndex);
    const std::int64_t now = core::clock().now_seconds();
    if (cache_is_stale(conn, now)) rebuild_people_cache(conn, now);

    const std::string text = core::unicode_lower(query.value_or(""));
    const std::int64_t wanted = std::max<std::int64_t>(0, limit.value_or(kPeopleDefaultLimit));
    // taveno_lower, not LOWER: SQL's LOWER folds A-Z only, so a name starting "É" or "Ö" would
    // never match its own lower-case spelling.
    db::Statement stmt = conn.prepare(
        "SELECT email, name, received, sent, last_ts FROM people_cache WHERE (?1 = '' OR email LIKE ?2 OR "
        "taveno_lower(name) LIKE ?2) ORDER BY received + sent DESC, last_ts DESC");
    stmt.bind_all(text, "%" + text + "%");
    std::vector<sync::Correspondent> rows;
    while (stmt.step()) {
      rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_int(2), stmt.column_int(3),
                      stmt.column_int(4)});
    }
    // The query was matched above, wildcards and all; the walk only drops who must not show.
    sync::PersonCandidates candidates(rows, own, hidden, "");
    std::vector<db::PersonDto> out;
    while (static_cast<std::int64_t>(out.size()) < wanted) {
      std::optional<db::PersonDto> next = candidates.next_person_candidate();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    return out;
  });
}

nlohmann::ordered_json people_command(const core::Args& args, core::Ctx& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::PersonDto& person : people(ctx.db(), args.opt_text("query"), args.opt_integer("limit"))) {
    out.push_back(db::to_json(person));
  }
  return out;
}

}  // namespace taveno::mail::lists
