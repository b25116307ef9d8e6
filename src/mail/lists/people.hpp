#pragma once
// The people view: everyone the user heard from in the Inbox or wrote to from Sent, most
// frequent first. The counts live in people_cache, rebuilt from the stored mail when its last
// rebuild is ten minutes old, was never recorded, or the table is empty; every other call reads
// only the cache. Own addresses, hidden people and automated senders stay in the cache and are
// dropped as the list is read, so hiding, unhiding or adding an account shows at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/rows_people.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::lists {

inline constexpr std::int64_t kPeopleDefaultLimit = 300;
inline constexpr std::int64_t kPeopleCacheSeconds = 600;

// The list for `query` (lower-cased in full Unicode, matched anywhere in the address or the
// lower-cased name, "%" and "_" acting as wildcards) and `limit` (300 when absent, a negative one
// as 0). Reads beside the store lock (db::read_db); a stale cache is counted there too and only
// the people whose counts changed are written, in short slices under the lock, the stamp last.
std::vector<db::PersonDto> people(db::Db& db, const std::optional<std::string>& query,
                                  std::optional<std::int64_t> limit);

// Counts the Inbox senders and the Sent To recipients again and replaces the cache, then stamps
// people_cache_built_at with `now`, all on one connection: the whole rebuild in one go, as the
// benchmark weighs the sliced one against. Each statement commits by itself unless the caller
// holds a transaction. On the caller's locked connection; the cache table must exist.
void rebuild_people_cache(db::Connection& conn, std::int64_t now);

nlohmann::ordered_json people_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::lists
