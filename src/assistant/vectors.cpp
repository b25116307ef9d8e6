/*
 * Moves embedding vectors between the page's commands and the store, and answers nearest-neighbour
 * queries. Writes encode the vector to a blob first and then update one row under the store lock.
 * The "needing" commands give the page the ids and texts it has to embed, and the set commands
 * bring the results back by the same ids. Both searches turn away an unusable query or a zero
 * count before reaching the store.
 */
#include "assistant/vectors.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/json_rows.hpp"
#include "db/db.hpp"
#include "db/rows_vectors.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"

namespace taveno::assistant {
namespace {

// The statement passed in must take the blob as ?1 and the row id as ?2. Encoding happens before
// the lock is taken, to keep the hold short. An id without a row updates nothing and raises no
// error here.
void store_vector(db::Db& db, const char* sql, std::int64_t id, std::span<const float> vector) {
  const std::vector<std::uint8_t> blob = db::encode_vector_blob(vector);
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement update = c.prepare(sql);
    update.bind_all(blob, id);
    update.run();
  });
}

// Each row becomes a two-element array, such as [7, "text"]. Starting from an explicit array makes
// an empty result [] rather than null.
nlohmann::ordered_json id_text_pairs(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [id, text] : rows) out.push_back({id, text});
  return out;
}

// SQLite's LIMIT and OFFSET are signed; a larger count means "all of them" all the same.
std::int64_t sql_count(std::uint64_t n) {
  // A plain cast would turn 2^63 into a negative number. SQLite reads a negative LIMIT as no limit
  // but a negative OFFSET as 0, so a huge offset would start again at the first row instead of
  // passing the end.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// A query with no elements or only zeros matches nothing, and the store is not touched.
bool usable_query(std::span<const float> query) {
  // Squares are summed so that opposite signs cannot cancel: {1, -1} gives 2, not 0.
  float sum = 0;
  for (float v : query) sum += v * v;
  return !query.empty() && sum != 0.0f;
}

}  // namespace

nlohmann::ordered_json set_message_embedding_command(const core::Args& args, core::Ctx& ctx) {
  store_vector(ctx.db(), "UPDATE messages SET embedding=?1 WHERE id=?2", args.integer("id"),
               args.floats("vector"));
  return nullptr;
}

nlohmann::ordered_json set_memory_embedding_command(const core::Args& args, core::Ctx& ctx) {
  store_vector(ctx.db(), "UPDATE memories SET embedding=?1 WHERE id=?2", args.integer("id"),
               args.floats("vector"));
  return nullptr;
}

nlohmann::ordered_json messages_needing_embedding_command(const core::Args& args, core::Ctx& ctx) {
  const std::int64_t limit = sql_count(args.u64("limit"));
  const std::int64_t offset = sql_count(args.opt_u64("offset").value_or(0));
  return id_text_pairs(db::lock_db(
      ctx.db(), [&](db::Connection& c) { return db::query_messages_needing_embedding(c, limit, offset); }));
}

nlohmann::ordered_json memories_needing_embedding_command(const core::Args&, core::Ctx& ctx) {
  return id_text_pairs(
      db::lock_db(ctx.db(), [](db::Connection& c) { return db::query_memories_needing_embedding(c); }));
}

nlohmann::ordered_json embedding_progress_command(const core::Args&, core::Ctx& ctx) {
  // Both counts are taken under one hold of the lock, so the indexed number cannot exceed the
  // total. A COUNT without GROUP BY yields one row even on an empty table, so a single step is
  // enough.
  return db::lock_db(ctx.db(), [](db::Connection& c) {
    auto count = [&](const char* sql) {
      db::Statement s = c.prepare(sql);
      s.step();
      return s.column_int(0);
    };
    const std::int64_t indexed = count("SELECT COUNT(*) FROM messages WHERE embedding IS NOT NULL");
    const std::int64_t all = count("SELECT COUNT(*) FROM messages");
    return nlohmann::ordered_json::array({indexed, all});
  });
}

nlohmann::ordered_json search_messages_vector_command(const core::Args& args, core::Ctx& ctx) {
  const std::vector<float>& query = args.floats("query");
  const std::size_t k = static_cast<std::size_t>(args.u64("k"));
  if (!usable_query(query) || k == 0) return nlohmann::ordered_json::array();
  // Hands over the Db itself without taking the lock here, whereas the memory search below runs on
  // a connection under the store lock.
  return json_rows(db::nearest_messages(ctx.db(), query, k));
}

nlohmann::ordered_json search_memories_command(const core::Args& args, core::Ctx& ctx) {
  const std::vector<float>& query = args.floats("query");
  const std::size_t k = static_cast<std::size_t>(args.u64("k"));
  if (!usable_query(query) || k == 0) return nlohmann::ordered_json::array();
  return json_rows(
      db::lock_db(ctx.db(), [&](db::Connection& c) { return db::nearest_memories(c, query, k); }));
}

}  // namespace taveno::assistant
