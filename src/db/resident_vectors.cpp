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
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// The vectors of one dimension. Slot s lives in block s / 8 at lane s % 8; a free slot has a norm
// of zero, which no search scores.
struct Group {
  std::size_t dim = 0;
  std::vector<float> data;  // per block: dim elements × 8 lanes
  std::vector<float> norms;
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> free_slots;
  // Set once a build has trimmed the group to what it holds. From then on a full group grows by
  // an eighth, not the library's doubling: new mail arrives a few rows at a time, and doubling
  // would leave the copy holding up to twice the floats it needs for the rest of the run.
  bool trimmed = false;

  template <typename T>
  void make_room(std::vector<T>& v, std::size_t more) const {
    if (!trimmed || v.size() + more <= v.capacity()) return;
    v.reserve(v.size() + std::max(more, v.size() / 8));
  }

  void trim() {
    data.shrink_to_fit();
    norms.shrink_to_fit();
    ids.shrink_to_fit();
    free_slots.shrink_to_fit();
    trimmed = true;
  }

  std::size_t add(std::int64_t id, std::span<const float> v) {
    std::size_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = ids.size();
      if (slot % kBlock == 0) {
        make_room(data, dim * kBlock);
        data.resize(data.size() + dim * kBlock, 0.0f);
      }
      make_room(ids, 1);
      make_room(norms, 1);
      ids.push_back(0);
      norms.push_back(0);
    }
    float* block = data.data() + (slot / kBlock) * dim * kBlock;
    for (std::size_t e = 0; e < dim; ++e) block[e * kBlock + slot % kBlock] = v[e];
    ids[slot] = id;
    norms[slot] = vector_norm(v);
    return slot;
  }

  void remove(std::size_t slot) {
    norms[slot] = 0;
    free_slots.push_back(slot);
  }

  std::size_t bytes() const {
    return data.capacity() * sizeof(float) + norms.capacity() * sizeof(float) +
           ids.capacity() * sizeof(std::int64_t) + free_slots.capacity() * sizeof(std::size_t);
  }
};

struct Resident {
  sqlite3* handle = nullptr;
  bool built = false;
  bool stale = true;
  std::map<std::size_t, Group> groups;
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> where;  // id: (dim, slot)
  std::vector<std::int64_t> pending;       // touched inside the open transaction
  std::unordered_set<std::int64_t> dirty;  // touched by a finished transaction, not yet re-read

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

  void clear() {
    groups.clear();
    where.clear();
    dirty.clear();
  }
};

std::mutex g_registry_mutex;
std::unordered_map<sqlite3*, Resident*> g_registry;  // guarded by g_registry_mutex

void on_touched(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* r = static_cast<Resident*>(sqlite3_user_data(context));
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
    r->stale = true;
    return;
  }
  try {
    r->pending.push_back(sqlite3_value_int64(argv[0]));
  } catch (const std::bad_alloc&) {
    r->stale = true;
  }
}

// Both outcomes of a transaction leave its rows to be re-read: after a rollback the store holds
// their old vectors again, and the copy may already have read the new ones inside it.
void hand_on(Resident* r) {
  try {
    r->dirty.insert(r->pending.begin(), r->pending.end());
  } catch (const std::bad_alloc&) {
    r->stale = true;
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

void rebuild(Connection& conn, Resident& r) {
  r.clear();
  r.built = false;
  Statement scan = conn.prepare("SELECT id, embedding FROM messages WHERE embedding IS NOT NULL ORDER BY id");
  while (scan.step()) r.put(scan.column_int(0), stored_vector(scan, 1));
  // The build grew each group by doubling; what it holds from here on is what it keeps.
  for (auto& [dim, group] : r.groups) group.trim();
  r.built = true;
  r.stale = false;
}

// Re-reads every row a transaction touched since the last search, and those of a transaction
// still open on this connection, whose changes the search is about to see.
void refresh(Connection& conn, Resident& r) {
  if (r.dirty.empty() && r.pending.empty()) return;
  Statement read = conn.prepare("SELECT embedding FROM messages WHERE id = ?1");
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
    r.stale = true;
    install_triggers(conn);
  }
  if (r.stale) {
    try {
      rebuild(conn, r);
    } catch (...) {
      r.clear();
      r.built = false;
      r.stale = true;
      throw;
    }
    return r;
  }
  try {
    refresh(conn, r);
  } catch (...) {
    r.stale = true;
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

std::vector<RankedMessage> score_resident_messages(Connection& conn, std::span<const float> query,
                                                   float query_norm) {
  Resident& r = current(conn);
  std::vector<RankedMessage> out;
  auto it = r.groups.find(query.size());
  if (it == r.groups.end() || query.empty()) return out;
  const Group& g = it->second;
  const std::size_t dim = g.dim;
  out.reserve(g.ids.size() - g.free_slots.size());
  const float* q = query.data();
  for (std::size_t base = 0; base < g.ids.size(); base += kBlock) {
    const float* block = g.data.data() + (base / kBlock) * dim * kBlock;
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

ResidentVectorStats resident_vector_stats(Connection& conn) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  auto it = g_registry.find(conn.handle());
  if (it == g_registry.end()) return {};
  const Resident& r = *it->second;
  ResidentVectorStats stats{r.built, r.where.size(), 0};
  for (const auto& [dim, group] : r.groups) stats.bytes += group.bytes();
  return stats;
}

}  // namespace taveno::db
