// Scores are compared bit for bit with cosine_score: this file is built without floating-point
// contraction, and every dot product sums in element order in float.
#include "db/resident_vectors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/rows_vectors.hpp"

namespace taveno::db {
namespace {

constexpr std::size_t kBlock = 8;
constexpr const char* kTouchedFunction = "taveno_vector_touched";

// Four lanes, one per row; two of them cover a block. Each lane is an ordinary float sum.
typedef float Quad __attribute__((vector_size(4 * sizeof(float))));

constexpr const char* kTriggers[] = {
    "CREATE TEMP TRIGGER IF NOT EXISTS taveno_vec_insert AFTER INSERT ON main.messages "
    "WHEN NEW.embedding IS NOT NULL BEGIN SELECT taveno_vector_touched(NEW.id); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS taveno_vec_update AFTER UPDATE OF id, embedding ON main.messages "
    "BEGIN SELECT taveno_vector_touched(OLD.id); SELECT taveno_vector_touched(NEW.id) WHERE NEW.id <> "
    "OLD.id; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS taveno_vec_delete AFTER DELETE ON main.messages "
    "BEGIN SELECT taveno_vector_touched(OLD.id); END",
};
constexpr const char* kTriggerCount =
    "SELECT COUNT(*) FROM sqlite_temp_master WHERE type='trigger' AND name IN "
    "('taveno_vec_insert','taveno_vec_update','taveno_vec_delete')";

// Blocks a chunk of a group holds: new mail adds a chunk, or grows the last one, instead of
// moving every vector of the group to a larger array under the store lock.
constexpr std::size_t kChunkBlocks = 64;

// The vectors of one dimension. Slot s lives in block s / 8 at lane s % 8, block b in chunk
// b / kChunkBlocks; a free slot has a norm of zero, which no search scores.
struct Group {
  std::size_t dim = 0;
  std::size_t blocks = 0;
  std::vector<std::vector<float>> chunks;  // per block: dim elements × 8 lanes
  std::vector<float> norms;
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> free_slots;
  // Set once a build has trimmed the group to what it holds. From then on a full group grows by
  // an eighth, not the library's doubling: new mail arrives a few rows at a time, and doubling
  // would leave the copy holding up to twice the ids and norms it needs for the rest of the run.
  bool trimmed = false;

  template <typename T>
  void make_room(std::vector<T>& v, std::size_t more) const {
    if (!trimmed || v.size() + more <= v.capacity()) return;
    v.reserve(v.size() + std::max(more, v.size() / 8));
  }

  void trim() {
    if (!chunks.empty()) chunks.back().shrink_to_fit();
    chunks.shrink_to_fit();
    norms.shrink_to_fit();
    ids.shrink_to_fit();
    free_slots.shrink_to_fit();
    trimmed = true;
  }

  const float* block(std::size_t b) const {
    return chunks[b / kChunkBlocks].data() + (b % kChunkBlocks) * dim * kBlock;
  }
  float* block(std::size_t b) { return chunks[b / kChunkBlocks].data() + (b % kChunkBlocks) * dim * kBlock; }

  void add_block() {
    const std::size_t floats = dim * kBlock;
    if (blocks % kChunkBlocks == 0) {
      chunks.emplace_back();
      chunks.back().reserve(kChunkBlocks * floats);
    }
    std::vector<float>& last = chunks.back();
    // A trimmed last chunk grows by doubling, up to the chunk's size.
    if (last.size() + floats > last.capacity())
      last.reserve(std::min(kChunkBlocks * floats, std::max(last.size() + floats, 2 * last.size())));
    last.resize(last.size() + floats, 0.0f);
    ++blocks;
  }

  std::size_t add(std::int64_t id, std::span<const float> v) {
    std::size_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = ids.size();
      if (slot % kBlock == 0) add_block();
      make_room(ids, 1);
      make_room(norms, 1);
      ids.push_back(0);
      norms.push_back(0);
    }
    float* at = block(slot / kBlock);
    for (std::size_t e = 0; e < dim; ++e) at[e * kBlock + slot % kBlock] = v[e];
    ids[slot] = id;
    norms[slot] = vector_norm(v);
    return slot;
  }

  void remove(std::size_t slot) {
    norms[slot] = 0;
    free_slots.push_back(slot);
  }

  std::size_t bytes() const {
    std::size_t floats = 0;
    for (const std::vector<float>& chunk : chunks) floats += chunk.capacity();
    return floats * sizeof(float) + norms.capacity() * sizeof(float) + ids.capacity() * sizeof(std::int64_t) +
           free_slots.capacity() * sizeof(std::size_t);
  }
};

// The vectors themselves, apart from what follows the store's changes: a search through the Db
// scores them with the store lock given back, so it holds them by a shared pointer that outlives
// the connection, should the store close meanwhile.
struct Copy {
  std::map<std::size_t, Group> groups;
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> where;  // id: (dim, slot)

  void forget(std::int64_t id) {
    auto it = where.find(id);
    if (it == where.end()) return;
    groups[it->second.first].remove(it->second.second);
    where.erase(it);
  }

  void put(std::int64_t id, std::span<const float> v) {
    forget(id);
    if (v.empty()) return;  // a stored empty vector is never found
    Group& g = groups[v.size()];
    g.dim = v.size();
    where[id] = {v.size(), g.add(id, v)};
  }

  // The build grew each group by doubling; what it holds from here on is what it keeps.
  void trim() {
    for (auto& [dim, group] : groups) group.trim();
  }
};

struct Resident {
  sqlite3* handle = nullptr;
  bool built = false;
  bool stale = true;
  // Counts the times the copy went stale: a reading made beside the lock is applied only when
  // nothing made the copy stale since it started.
  std::uint64_t generation = 0;
  std::shared_ptr<Copy> copy = std::make_shared<Copy>();
  std::vector<std::int64_t> pending;       // touched inside the open transaction
  std::unordered_set<std::int64_t> dirty;  // touched by a finished transaction, not yet re-read

  void mark_stale() {
    stale = true;
    ++generation;
  }
  void forget(std::int64_t id) { copy->forget(id); }
  void put(std::int64_t id, std::span<const float> v) { copy->put(id, v); }

  void clear() {
    copy = std::make_shared<Copy>();
    dirty.clear();
  }
};

std::mutex g_registry_mutex;
std::unordered_map<sqlite3*, Resident*> g_registry;  // guarded by g_registry_mutex

void on_touched(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* r = static_cast<Resident*>(sqlite3_user_data(context));
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
    r->mark_stale();
    return;
  }
  try {
    r->pending.push_back(sqlite3_value_int64(argv[0]));
  } catch (const std::bad_alloc&) {
    r->mark_stale();
  }
}

// Both outcomes of a transaction leave its rows to be re-read: after a rollback the store holds
// their old vectors again, and the copy may already have read the new ones inside it.
void hand_on(Resident* r) {
  try {
    r->dirty.insert(r->pending.begin(), r->pending.end());
  } catch (const std::bad_alloc&) {
    r->mark_stale();
  }
  r->pending.clear();
}

int on_commit(void* user) {
  hand_on(static_cast<Resident*>(user));
  return 0;  // the commit goes ahead
}

void on_rollback(void* user) {
  hand_on(static_cast<Resident*>(user));
}

// Runs when the connection closes (or the function is replaced): the copy goes with it.
void on_destroy(void* user) {
  auto* r = static_cast<Resident*>(user);
  {
    std::lock_guard<std::mutex> g(g_registry_mutex);
    auto it = g_registry.find(r->handle);
    if (it != g_registry.end() && it->second == r) g_registry.erase(it);
  }
  delete r;
}

void install_triggers(Connection& conn) {
  for (const char* sql : kTriggers) conn.exec(sql);
}

Resident& attach(Connection& conn) {
  sqlite3* db = conn.handle();
  {
    std::lock_guard<std::mutex> g(g_registry_mutex);
    auto it = g_registry.find(db);
    if (it != g_registry.end()) return *it->second;
  }
  auto owned = std::make_unique<Resident>();
  Resident* r = owned.get();
  r->handle = db;
  const int rc = sqlite3_create_function_v2(db, kTouchedFunction, 1, SQLITE_UTF8, r, &on_touched, nullptr,
                                            nullptr, &on_destroy);
  if (rc != SQLITE_OK) throw core::AppError::db(sqlite3_errmsg(db));
  owned.release();  // the connection owns it now and frees it through on_destroy
  {
    std::lock_guard<std::mutex> g(g_registry_mutex);
    g_registry[db] = r;
  }
  sqlite3_commit_hook(db, &on_commit, r);
  sqlite3_rollback_hook(db, &on_rollback, r);
  return *r;
}

bool triggers_in_place(Connection& conn) {
  Statement count = conn.prepare(kTriggerCount);
  return count.step() && count.column_int(0) == 3;
}

// The vector a row holds now, or nothing when it has none that a search could find.
std::vector<float> stored_vector(const Statement& row, int column) {
  if (row.column_class(column) != StorageClass::Blob) return {};
  return decode_vector_blob(row.column_blob(column));
}

constexpr const char* kEveryVector =
    "SELECT id, embedding FROM messages WHERE embedding IS NOT NULL ORDER BY id";
constexpr const char* kOneVector = "SELECT embedding FROM messages WHERE id = ?1";

void read_every_vector(Connection& conn, Copy& into) {
  Statement scan = conn.prepare(kEveryVector);
  while (scan.step()) into.put(scan.column_int(0), stored_vector(scan, 1));
  into.trim();
}

void rebuild(Connection& conn, Resident& r) {
  r.clear();
  r.built = false;
  read_every_vector(conn, *r.copy);
  r.built = true;
  r.stale = false;
}

// Re-reads every row a transaction touched since the last search, and those of a transaction
// still open on this connection, whose changes the search is about to see.
void refresh(Connection& conn, Resident& r) {
  if (r.dirty.empty() && r.pending.empty()) return;
  Statement read = conn.prepare(kOneVector);
  auto reread = [&](std::int64_t id) {
    read.reset();
    read.bind(1, id);
    if (read.step()) {
      r.put(id, stored_vector(read, 0));
    } else {
      r.forget(id);
    }
  };
  for (std::int64_t id : r.dirty) reread(id);
  for (std::int64_t id : r.pending) reread(id);
  r.dirty.clear();
}

Resident& current(Connection& conn) {
  Resident& r = attach(conn);
  // A rebuilt messages table takes its TEMP triggers with it; so does a schema reset.
  if (!triggers_in_place(conn)) {
    r.mark_stale();
    install_triggers(conn);
  }
  if (r.stale) {
    try {
      rebuild(conn, r);
    } catch (...) {
      r.clear();
      r.built = false;
      r.mark_stale();
      throw;
    }
    return r;
  }
  try {
    refresh(conn, r);
  } catch (...) {
    r.mark_stale();
    throw;
  }
  return r;
}

Quad load_quad(const float* p) {
  Quad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool ranks_before(const RankedMessage& a, const RankedMessage& b) {
  // Ids in ascending order as positions, negative ids first.
  auto position = [](std::int64_t id) { return static_cast<std::size_t>(id) ^ (std::size_t{1} << 63); };
  return ranks_before(a.score, position(a.id), b.score, position(b.id));
}

namespace {

std::vector<RankedMessage> score_copy(const Copy& copy, std::span<const float> query, float query_norm) {
  std::vector<RankedMessage> out;
  auto it = copy.groups.find(query.size());
  if (it == copy.groups.end() || query.empty()) return out;
  const Group& g = it->second;
  const std::size_t dim = g.dim;
  out.reserve(g.ids.size() - g.free_slots.size());
  const float* q = query.data();
  for (std::size_t base = 0; base < g.ids.size(); base += kBlock) {
    const float* block = g.block(base / kBlock);
    Quad low = {};
    Quad high = {};
    for (std::size_t e = 0; e < dim; ++e) {
      const float* x = block + e * kBlock;
      low += load_quad(x) * q[e];
      high += load_quad(x + 4) * q[e];
    }
    const std::size_t end = std::min(kBlock, g.ids.size() - base);
    for (std::size_t lane = 0; lane < end; ++lane) {
      const float norm = g.norms[base + lane];
      if (norm == 0.0f) continue;
      const float dot = lane < 4 ? low[lane] : high[lane - 4];
      out.push_back({dot / (norm * query_norm), g.ids[base + lane]});
    }
  }
  return out;
}

// More rows touched since the last search than this are re-read beside the lock; fewer cost
// less than the round trip to a reading connection.
constexpr std::size_t kReadBesideRows = 256;
// Readings beside the lock before a search gives up on catching a store that keeps changing
// under it and brings the copy up to date under the lock.
constexpr int kReadingsBeside = 4;

// What a search reads beside the lock before it scores: every vector (the first search, or after
// the copy went stale), or the vectors of the rows touched since the last search.
struct Reading {
  std::uint64_t generation = 0;
  bool every = false;
  bool to_read = true;            // false once read, while its vectors are put into the copy
  std::size_t put = 0;            // those of `read` already in the copy
  std::vector<std::int64_t> ids;  // when not every
  std::vector<std::pair<std::int64_t, std::vector<float>>> read;  // their vectors, empty when none
  std::shared_ptr<Copy> built;                                    // when every
  std::shared_ptr<Copy> dropped;                                  // the stale copy, freed beside the lock
};

// One hold of a search through the Db: puts the reading made beside the lock into the copy
// (unless the copy went stale meanwhile), then either asks for another reading or brings the
// copy up to date with the few rows touched since and answers it for scoring. Putting a vector
// in place touches a cache line per element, some 20 µs a row, so a large reading goes in over
// several holds, as a slice each; a row touched between them is re-read after the last.
std::shared_ptr<const Copy> catch_up(Connection& conn, std::optional<Reading>& reading, bool beside) {
  Resident& r = attach(conn);
  if (!triggers_in_place(conn)) {
    r.mark_stale();
    install_triggers(conn);
  }
  if (reading && reading->generation == r.generation) {
    if (reading->every) {
      r.copy = std::move(reading->built);
      r.built = true;
      r.stale = false;
    } else if (!r.stale) {
      const StoreSlices slices;
      const Slice slice(slices);
      for (std::size_t taken = 0; reading->put < reading->read.size() && !slice.spent(taken); ++taken) {
        const auto& [id, v] = reading->read[reading->put++];
        r.put(id, v);
      }
      if (reading->put < reading->read.size()) return nullptr;
    }
  }
  reading.reset();
  if (r.stale && beside) {
    // Every change from here on is noted by the triggers and re-read at the next hold, so a
    // reading that starts after this hold misses none.
    reading.emplace();
    reading->generation = r.generation;
    reading->every = true;
    reading->dropped = std::move(r.copy);
    r.clear();
    r.built = false;
    return nullptr;
  }
  if (!r.stale && beside && r.dirty.size() >= kReadBesideRows) {
    reading.emplace();
    reading->generation = r.generation;
    reading->ids.assign(r.dirty.begin(), r.dirty.end());
    r.dirty.clear();
    return nullptr;
  }
  current(conn);
  return r.copy;
}

void read_beside(Connection& reader, Reading& reading) {
  if (reading.every) {
    reading.built = std::make_shared<Copy>();
    read_every_vector(reader, *reading.built);
    return;
  }
  Statement read = reader.prepare(kOneVector);
  reading.read.reserve(reading.ids.size());
  for (std::int64_t id : reading.ids) {
    read.reset();
    read.bind(1, id);
    reading.read.emplace_back(id, read.step() ? stored_vector(read, 0) : std::vector<float>());
  }
}

// One search through the Db at a time scores the copies: a hold of another could change a copy
// while it is scored beside the lock.
std::mutex g_search_mutex;

}  // namespace

std::vector<RankedMessage> score_resident_messages(Connection& conn, std::span<const float> query,
                                                   float query_norm) {
  return score_copy(*current(conn).copy, query, query_norm);
}

std::vector<RankedMessage> score_resident_messages(Db& db, std::span<const float> query, float query_norm) {
  std::lock_guard<std::mutex> searching(g_search_mutex);
  std::optional<Reading> reading;
  std::shared_ptr<const Copy> copy;
  for (int readings = 0;;) {
    copy = lock_db(db, [&](Connection& conn) { return catch_up(conn, reading, readings < kReadingsBeside); });
    if (copy) break;
    if (!reading->to_read) {
      let_waiters_in(db);
      continue;
    }
    reading->dropped.reset();
    try {
      read_db(db, [&](Connection& reader) { read_beside(reader, *reading); });
    } catch (const core::AppError&) {
      // The rows it was to re-read are no longer noted anywhere: the next search builds anew.
      lock_db(db, [](Connection& conn) { attach(conn).mark_stale(); });
      throw;
    }
    reading->to_read = false;
    ++readings;
  }
  return score_copy(*copy, query, query_norm);
}

ResidentVectorStats resident_vector_stats(Connection& conn) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  auto it = g_registry.find(conn.handle());
  if (it == g_registry.end()) return {};
  const Resident& r = *it->second;
  ResidentVectorStats stats{r.built, r.copy->where.size(), 0};
  for (const auto& [dim, group] : r.copy->groups) stats.bytes += group.bytes();
  return stats;
}

}  // namespace taveno::db
