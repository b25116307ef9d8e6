#pragma once
// The message vectors of one store connection, held in memory so a similarity search streams
// the vectors instead of walking past every row's bodies to reach its embedding.
//
// Contents: every message whose embedding is a BLOB of at least one float, decoded, with its
// norm (vector_norm) computed once. Grouped by dimension, in blocks of 8 rows stored
// element-major (chunks of 64 blocks, so that new mail never moves a whole group), so one loop
// scores 8 rows while each row's dot product still sums in element order in float: every score
// is bit for bit the one cosine_score gives.
//
// Built at the first search and never written anywhere. TEMP triggers on `messages` report each
// row whose vector may have changed (insert with an embedding, update of embedding or id,
// delete) to an SQL function of the connection; the commit and rollback hooks hand those ids on,
// and the next search re-reads each of them from the store before scoring. Re-reading the row,
// rather than trusting the value the trigger saw, keeps the copy right whatever part of a
// transaction was undone (a failed statement, a savepoint). Anything that cannot be applied
// marks the copy stale, and the next search rebuilds it.
//
// Run every function here on a connection whose store lock the caller holds, except the search
// through the Db, which takes the lock itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "db/sqlite.hpp"

namespace taveno::db {

struct RankedMessage {
  float score = 0;
  std::int64_t id = 0;
};

// Scores every resident vector of the query's dimension against it and gives them unsorted;
// rows with a zero sum of squares are left out. Builds or refreshes the copy first.
std::vector<RankedMessage> score_resident_messages(Connection& conn, std::span<const float> query,
                                                   float query_norm);

class Db;
// The same scores, the copy built, caught up and scored beside the store lock: the first search
// over a large store read every vector under one hold of it. The holds only hand the copy over
// and re-read the few rows touched since the last reading; the vectors are read on a reading
// connection of the store (WAL gives it one state while the desk goes on writing), and the
// triggers note every row touched meanwhile for the next hold to re-read. A store that changes
// faster than a reading catches up is caught up under the lock after a few readings. Never run
// beside the connection's form above on the same store: its holds change the copy this form
// scores without the lock.
std::vector<RankedMessage> score_resident_messages(Db& db, std::span<const float> query, float query_norm);

// True when `a` ranks before `b`: ranks_before with the row id as the position.
bool ranks_before(const RankedMessage& a, const RankedMessage& b);

struct ResidentVectorStats {
  bool built = false;
  std::size_t rows = 0;   // vectors held
  std::size_t bytes = 0;  // the blocks, norms and ids
};
ResidentVectorStats resident_vector_stats(Connection& conn);

}  // namespace taveno::db
