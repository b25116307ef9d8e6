/*
 * Keeps one sign-in record per kind in the platform's credential store and guards it against stale
 * writes. Stores and removals take the entry's lock and raise its count; a refresh reads the
 * record together with that count and may write back only while the count is unchanged. Thus a
 * sign-out or a new sign-in made during a refresh request wins over the refreshed record.
 */
#include "cloud/sign_in_records.hpp"

#include <mutex>

#include "accounts/secrets.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

// Each entry's writes are counted and made under its own lock, held only around one call of the
// credential store (never across a request), so a refresh can tell that its record was replaced.
struct EntryWrites {
  std::mutex m;
  // Only grows, and lives in memory: it orders the writes of this process and starts again at 0
  // with the next one.
  std::uint64_t count = 0;
};

// Picks the counter by way of taveno_conn_entry(), so kinds that share a stored entry also share
// its lock and count.
EntryWrites& writes_of(std::string_view kind) {
  static EntryWrites agents;
  static EntryWrites engine;
  return taveno_conn_entry(kind).user == "tavenoagents" ? agents : engine;
}

// Takes no lock itself: load_taveno_conn_for_update() calls it while holding the entry's
// std::mutex, which must not be locked twice by one thread.
std::optional<db::Conn> read_entry(std::string_view kind) {
  const ConnEntry entry = taveno_conn_entry(kind);
  std::optional<std::string> text;
  try {
    text = accounts::credential_store().get(entry.service, entry.user);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // Only an object is a record; the reader would also take a record's array form.
  if (!core::trim_white_space(*text).starts_with('{')) return std::nullopt;
  try {
    return db::read_json<db::Conn>(*text, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    return std::nullopt;
  }
}

void write_entry(const db::Conn& conn) {
  const ConnEntry entry = taveno_conn_entry(conn.kind);
  accounts::credential_store().set(entry.service, entry.user, db::dump_json(db::write_json_record(conn)));
}

}  // namespace

ConnEntry taveno_conn_entry(std::string_view kind) {
  return {kCloudSignInService, kind == "agents" ? "tavenoagents" : "tavenoengine"};
}

// Gives no write count, so a record read this way cannot be written back through
// store_taveno_conn_unless_replaced(); use the call for update for that.
std::optional<db::Conn> load_taveno_conn(std::string_view kind) {
  return read_entry(kind);
}

void store_taveno_conn(const db::Conn& conn) {
  EntryWrites& writes = writes_of(conn.kind);
  std::lock_guard<std::mutex> g(writes.m);
  // Counted before the write is tried, so even a write that throws makes earlier reads stale.
  ++writes.count;
  write_entry(conn);
}

void delete_taveno_conn(std::string_view kind) {
  const ConnEntry entry = taveno_conn_entry(kind);
  EntryWrites& writes = writes_of(kind);
  std::lock_guard<std::mutex> g(writes.m);
  ++writes.count;
  accounts::credential_store().remove(entry.service, entry.user);
}

std::string taveno_kind_label(std::string_view kind) {
  return kind == "agents" ? "TavenoDesk" : "TavenoEngine";
}

std::string trim_base_url(std::string_view address) {
  std::string_view base = core::trim_white_space(address);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

StoredConn load_taveno_conn_for_update(std::string_view kind) {
  EntryWrites& writes = writes_of(kind);
  std::lock_guard<std::mutex> g(writes.m);
  // Record and count are taken under one hold of the lock. Otherwise a write in between could pair
  // the old record with the new count, and the later check would let it through.
  return StoredConn{read_entry(kind), writes.count};
}

bool store_taveno_conn_unless_replaced(const db::Conn& conn, std::uint64_t seen) {
  EntryWrites& writes = writes_of(conn.kind);
  std::lock_guard<std::mutex> g(writes.m);
  // If a refresh read the count 4 and a sign-out then made it 5, `seen` no longer matches and the
  // removed record is not brought back.
  if (writes.count != seen) return false;
  ++writes.count;
  write_entry(conn);
  return true;
}

}  // namespace taveno::cloud
