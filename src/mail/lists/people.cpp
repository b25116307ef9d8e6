/*
 * Lists the people the user exchanges mail with, most mail first, from a tally kept in the
 * people_cache table. When that table is empty or its stamp in settings is too old, people()
 * counts the INBOX and SENT messages again, compares the result with the stored rows and writes
 * just the differences. It then reads the cache, leaving out the user's own and hidden addresses.
 * rebuild_people_cache instead replaces the whole table on a connection its caller supplies. Both
 * paths write the stamp last, as it is what declares the cache fresh.
 */
#include "mail/lists/people.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "mail/sync/conversations.hpp"

namespace taveno::mail::lists {
namespace {

// The primary key on email is what lets INSERT OR REPLACE overwrite a person's row instead of
// adding a second one.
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
    // NULLs are passed over, so an account without an address adds nothing to the set.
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
  // from_chars stops quietly at the first character it can't use, so the end is checked too: "12x"
  // parses as 12 but counts as 0. A lone "+" and a number too large for 64 bits also give 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// A missing or unreadable stamp reads as 0 and so counts as stale. An empty table is stale
// whatever the stamp says, and an age of exactly kPeopleCacheSeconds already is.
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
  // The first mention of an address creates its entry with zero counts and no name.
  Tally& entry = tally[address];
  ++(received ? entry.received : entry.sent);
  // Inbox rows come before Sent rows, so the first name met wins in that order.
  if (entry.name.empty() && !name.empty()) entry.name = name;
  entry.last_ts = std::max(entry.last_ts, date);
}

using TallyMap = std::unordered_map<std::string, Tally>;

TallyMap count_people(db::Connection& conn) {
  TallyMap tally;
  db::Statement inbox = conn.prepare(
      "SELECT LOWER(from_addr), COALESCE(from_name,''), COALESCE(date_ts,0) FROM messages WHERE "
      "folder='INBOX' "
      "AND from_addr IS NOT NULL AND from_addr<>''");
  while (inbox.step()) {
    const std::string address = inbox.column_text(0);
    // A sender text without "@" is no usable address and gets no entry.
    if (address.find('@') == std::string::npos) continue;
    count_one(tally, address, inbox.column_text(1), inbox.column_int(2), true);
  }
  db::Statement sent = conn.prepare(
      "SELECT to_addrs, COALESCE(date_ts,0) FROM messages WHERE folder='SENT' AND to_addrs IS NOT NULL AND "
      "to_addrs<>''");
  while (sent.step()) {
    const std::int64_t date = sent.column_int(1);
    // Each address in the To text is counted by itself, so one message to three people adds one to
    // the sent count of each.
    for (const core::NamedAddress& to : core::split_address_list(sent.column_text(0))) {
      count_one(tally, to.address, to.name, date, false);
    }
  }
  return tally;
}

constexpr const char* kInsertPerson =
    "INSERT OR REPLACE INTO people_cache (email, name, received, sent, last_ts) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kStampCache =
    "INSERT INTO settings (key, value) VALUES ('people_cache_built_at', ?1) ON CONFLICT(key) DO UPDATE SET "
    "value = excluded.value";

void stamp_cache(db::Connection& conn, std::int64_t now) {
  db::Statement stamp = conn.prepare(kStampCache);
  stamp.bind(1, std::to_string(now));
  stamp.run();
}

// Has to compare every field the cache stores: a field left out here could change without
// changes_of ever writing it.
bool same(const Tally& a, const Tally& b) {
  return a.name == b.name && a.received == b.received && a.sent == b.sent && a.last_ts == b.last_ts;
}

// What a rebuild changes in the cache: the people whose counts differ from the stored ones, and
// the stored people no mail names any more.
struct CacheChanges {
  std::vector<std::pair<std::string, Tally>> upserts;
  std::vector<std::string> removals;
};

// Takes the tally by value because it is used up: unchanged people are erased, and what remains is
// new or different. With a, b and c stored, and a tally of a unchanged, b with one more message
// and a new d, the removals are {c} and the upserts are b and d in no set order.
CacheChanges changes_of(db::Connection& conn, TallyMap tally) {
  CacheChanges out;
  db::Statement stored = conn.prepare("SELECT email, name, received, sent, last_ts FROM people_cache");
  while (stored.step()) {
    const std::string email = stored.column_text(0);
    const auto it = tally.find(email);
    if (it == tally.end()) {
      out.removals.push_back(email);
      continue;
    }
    const Tally now{stored.column_text(1), stored.column_int(2), stored.column_int(3), stored.column_int(4)};
    if (same(now, it->second)) tally.erase(it);
  }
  out.upserts.reserve(tally.size());
  for (auto& [email, entry] : tally) out.upserts.emplace_back(email, std::move(entry));
  return out;
}

}  // namespace

// Counts before it deletes, and opens no transaction of its own: whether others can see the table
// half filled depends on how the caller holds the connection.
void rebuild_people_cache(db::Connection& conn, std::int64_t now) {
  const TallyMap tally = count_people(conn);
  conn.exec("DELETE FROM people_cache");
  db::Statement insert = conn.prepare(kInsertPerson);
  for (const auto& [address, entry] : tally) {
    // The one prepared statement is reused for every person, and SQLite requires a reset before
    // values are bound again.
    insert.reset();
    insert.bind_all(address, entry.name, entry.received, entry.sent, entry.last_ts);
    insert.run();
  }
  stamp_cache(conn, now);
}

std::vector<db::PersonDto> people(db::Db& db, const std::optional<std::string>& query,
                                  std::optional<std::int64_t> limit) {
  // The tables are created under the store lock before anything reads them; on a store that lacks
  // them, the statements prepared further down would fail.
  db::lock_db(db, [](db::Connection& conn) {
    conn.exec(db::sql::kCreateHiddenPeople);
    conn.exec(kCreateCache);
    conn.exec(kCreateCacheIndex);
  });
  // Taken once, so the age check and the new stamp use the same moment, from before the counting
  // began.
  const std::int64_t now = core::clock().now_seconds();
  // The counts are read beside the store lock, and only what changed is written, in short
  // slices: counting a large store's mail under the lock stalled every command for half a
  // second. A list read between two slices shows some people counted afresh and some not yet,
  // as a cache ten minutes old does anyway.
  std::optional<CacheChanges> changes =
      db::read_db(db, [&](db::Connection& conn) -> std::optional<CacheChanges> {
        // No value means the cache is fresh and nothing is written. That differs from an empty set
        // of changes, which still has to renew the stamp.
        if (!cache_is_stale(conn, now)) return std::nullopt;
        return changes_of(conn, count_people(conn));
      });
  if (changes) {
    const std::size_t upserts = changes->upserts.size();
    const std::size_t removals = changes->removals.size();
    // The steps are numbered through upserts, then removals, then the stamp. With 3 upserts and 2
    // removals there are 6 steps: 0 to 2 insert, 3 and 4 delete, 5 stamps. With no changes the
    // extra one leaves a single step, so an unchanged cache is still marked fresh.
    db::write_in_slices(
        db, "people cache", upserts + removals + 1, db::StoreSlices{},
        [&](db::Connection& conn, std::size_t i) {
          if (i < upserts) {
            const auto& [address, entry] = changes->upserts[i];
            db::Statement insert = conn.prepare(kInsertPerson);
            insert.bind_all(address, entry.name, entry.received, entry.sent, entry.last_ts);
            insert.run();
          } else if (i < upserts + removals) {
            db::Statement remove = conn.prepare("DELETE FROM people_cache WHERE email = ?1");
            remove.bind(1, changes->removals[i - upserts]);
            remove.run();
          } else {
            stamp_cache(conn, now);  // last: a call meanwhile still finds the cache stale
          }
        },
        [](std::size_t, std::size_t) {});
  }

  return db::read_db(db, [&](db::Connection& conn) {
    // Both sets are lower-cased in SQL, to be compared with the cached addresses.
    const std::set<std::string> own = text_set(conn, "SELECT LOWER(email) FROM accounts");
    const std::set<std::string> hidden = text_set(conn, "SELECT LOWER(email) FROM hidden_people");
    const std::string text = core::unicode_lower(query.value_or(""));
    // A negative limit becomes 0 and lists nobody; it does not mean "no limit".
    const std::int64_t wanted = std::max<std::int64_t>(0, limit.value_or(kPeopleDefaultLimit));
    // taveno_lower, not LOWER: SQL's LOWER folds A-Z only, so a name starting "É" or "Ö" would
    // never match its own lower-case spelling.
    db::Statement stmt = conn.prepare(
        "SELECT email, name, received, sent, last_ts FROM people_cache WHERE (?1 = '' OR email LIKE ?2 OR "
        "taveno_lower(name) LIKE ?2) ORDER BY received + sent DESC, last_ts DESC");
    // An empty query is caught by the ?1 = '' test and matches every row; otherwise the text may
    // stand anywhere in the address or the name.
    stmt.bind_all(text, "%" + text + "%");
    std::vector<sync::Correspondent> rows;
    while (stmt.step()) {
      rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_int(2), stmt.column_int(3),
                      stmt.column_int(4)});
    }
    // The query was matched above, wildcards and all; the walk only drops who must not show.
    sync::PersonCandidates candidates(rows, own, hidden, "");
    std::vector<db::PersonDto> out;
    // The limit is applied here and not in the SQL, because own and hidden addresses are dropped
    // only during the walk. With a limit of 2 and the rows own, ann, bob, a LIMIT in the statement
    // would leave only ann, while this gives ann and bob.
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
    // Added directly as ordered JSON, so the fields keep the order db::to_json gives them.
    out.push_back(db::to_json(person));
  }
  return out;
}

}  // namespace taveno::mail::lists
