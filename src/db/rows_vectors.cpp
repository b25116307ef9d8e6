// Scores are asserted bit for bit: this file is built without floating-point contraction, and
// every sum runs in element order in float.
#include "db/rows_vectors.hpp"

#include "db/long_walks.hpp"
#include "db/resident_vectors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace taveno::db {

namespace {

// Names the outer table as messages, so it fits only queries that select from messages without an
// alias. until_ts is not looked at: a message is left out as long as its snoozed row exists.
constexpr const char* kNotSnoozed =
    "NOT EXISTS (SELECT 1 FROM snoozed s WHERE s.account_id=messages.account_id AND s.folder=messages.folder "
    "AND "
    "s.uid=messages.uid)";

// Begins with a space to follow a select list directly, and ends inside the WHERE clause so that a
// caller can append an ORDER BY.
std::string message_scan_where() {
  return std::string(" FROM messages WHERE embedding IS NOT NULL AND ") + kNotSnoozed;
}

struct Ranked {
  float score;
  std::size_t position;
  std::int64_t id;
};

// Puts the best k rows in order and drops the rest; with k = 5 and 3 rows, all 3 are kept.
// Positions break ties, so the result does not depend on partial_sort being unstable.
template <class T>
void rank_and_cut(std::vector<T>& rows, std::size_t k) {
  auto before = [](const T& a, const T& b) { return ranks_before(a.score, a.position, b.score, b.position); };
  std::size_t keep = std::min(k, rows.size());
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), before);
  rows.resize(keep);
}

// A zero norm would make cosine_score divide by zero. The sum is also 0 when the squares
// underflow, as for a single element of 1e-30. A NaN sum passes, and ranks_before puts NaN scores
// last.
bool query_is_usable(std::span<const float> query) {
  if (query.empty()) return false;
  float sum = 0;
  for (float v : query) sum += v * v;
  return sum != 0.0f;
}

// Treats a failing step like the end of the rows, so a scan keeps the matches found before it.
bool step_quietly(Statement& stmt) {
  try {
    return stmt.step();
  } catch (const core::AppError&) {
    return false;
  }
}

}  // namespace

// Reads four bytes per float, lowest byte first, whatever the byte order of the machine: 00 00 80
// 3F gives 0x3F800000, which is 1.0. Leftover bytes are dropped, so 10 bytes give 2 floats.
std::vector<float> decode_vector_blob(std::span<const std::uint8_t> blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* b = blob.data() + i * 4;
    std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// The inverse of decode_vector_blob: 1.0 becomes 00 00 80 3F. The bit patterns are kept exactly,
// NaN included.
std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int j = 0; j < 4; ++j)
      out[i * 4 + static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(bits >> (8 * j));
  }
  return out;
}

float vector_norm(std::span<const float> vector) {
  float sum = 0;
  for (float v : vector) sum += v * v;
  return std::sqrt(sum);
}

// Expects query_norm to be the nonzero norm of query, computed once by the caller. Row {3, 4}
// against {1, 0} with norm 1 has dot 3 and sum 25, so it scores 3 / 5 = 0.6. A row of another
// length, or one whose squares sum to 0, has no score.
std::optional<float> cosine_score(std::span<const float> row, std::span<const float> query,
                                  float query_norm) {
  if (row.size() != query.size()) return std::nullopt;
  float dot = 0;
  float sum = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    dot += row[i] * query[i];
    sum += row[i] * row[i];
  }
  if (row.empty() || sum == 0.0f) return std::nullopt;
  float denominator = std::sqrt(sum) * query_norm;
  return dot / denominator;
}

// Higher scores first, NaN last, ties by lower position. Scores 0.9 at 4, 0.9 at 2 and NaN at 0
// come out as positions 2, 4, 0. Comparing NaN with > alone would break the strict ordering that
// the standard sorts require.
bool ranks_before(float a_score, std::size_t a_position, float b_score, std::size_t b_position) {
  bool a_nan = std::isnan(a_score);
  bool b_nan = std::isnan(b_score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a_score != b_score) return a_score > b_score;
  return a_position < b_position;
}

// The embedding follows the 21 message columns, so its index is kMessageColumnCount.
std::string message_scan_query() {
  return "SELECT " + message_columns() + ", embedding" + message_scan_where();
}

// Each call moves the scan on to the next row that both reads and has a score, passing over the
// others. No value means that the scan has ended or a step has failed.
std::optional<MessageMatch> read_embedding_row(Statement& scan, std::span<const float> query,
                                               float query_norm, int embedding_column) {
  while (step_quietly(scan)) {
    std::optional<float> score;
    MessageDto message;
    try {
      std::vector<float> row = decode_vector_blob(scan.column_blob(embedding_column));
      message = read_message_row(scan);
      score = cosine_score(row, query, query_norm);
    } catch (const core::AppError&) {
      continue;
    }
    if (score) return MessageMatch{*score, std::move(message)};
  }
  return std::nullopt;
}

// Works like read_embedding_row, but the source text comes from column 5, not from the column
// after the text.
std::optional<MemoryMatch> read_memory_embedding_row(Statement& scan, std::span<const float> query,
                                                     float query_norm, int embedding_column) {
  while (step_quietly(scan)) {
    std::optional<float> score;
    MemoryDto memory;
    try {
      std::vector<float> row = decode_vector_blob(scan.column_blob(embedding_column));
      memory = {scan.column_int(0), scan.column_text(1), scan.column_text(2), scan.column_text(3),
                scan.column_text(5)};
      score = cosine_score(row, query, query_norm);
    } catch (const core::AppError&) {
      continue;
    }
    if (score) return MemoryMatch{*score, std::move(memory)};
  }
  return std::nullopt;
}

std::vector<MessageDto> nearest_messages(Connection& conn, std::span<const float> query, std::size_t k) {
  if (k == 0 || !query_is_usable(query)) return {};
  std::vector<RankedMessage> ranked = score_resident_messages(conn, query, vector_norm(query));

  // Whole rows by id in rank order, sorting only as far as the reading gets: a snoozed row, or
  // one that does not read, is passed over as the full scan passes over it.
  auto before = [](const RankedMessage& a, const RankedMessage& b) { return ranks_before(a, b); };
  std::vector<MessageDto> out;
  Statement fetch =
      conn.prepare("SELECT " + message_columns() + " FROM messages WHERE id = ?1 AND " + kNotSnoozed);
  std::size_t sorted = 0;
  for (std::size_t i = 0; i < ranked.size() && out.size() < k; ++i) {
    // Sorts in growing chunks. With k = 10 and 1000 scores, the first covers min(10, 1000) + 8 =
    // 18; if too many rows are passed over, it extends to 36, then 72. Entries before sorted are
    // already the best ones and stay in place.
    if (i == sorted) {
      const std::size_t step = std::max(sorted, std::min(k, ranked.size()) + 8);
      const std::size_t want = std::min(ranked.size(), sorted + step);
      std::partial_sort(ranked.begin() + static_cast<std::ptrdiff_t>(sorted),
                        ranked.begin() + static_cast<std::ptrdiff_t>(want), ranked.end(), before);
      sorted = want;
    }
    try {
      // SQLite refuses a new binding on a statement that has been stepped but not reset.
      fetch.reset();
      fetch.bind(1, ranked[i].id);
      if (fetch.step()) out.push_back(read_message_row(fetch));
    } catch (const core::AppError&) {
    }
  }
  return out;
}

std::vector<MessageDto> nearest_messages(Db& db, std::span<const float> query, std::size_t k) {
  if (k == 0 || !query_is_usable(query)) return {};
  std::vector<RankedMessage> ranked = score_resident_messages(db, query, vector_norm(query));
  std::sort(ranked.begin(), ranked.end(),
            [](const RankedMessage& a, const RankedMessage& b) { return ranks_before(a, b); });

  // Whole rows by id in rank order, in short holds: a snoozed row, or one that does not read or
  // is gone since the scoring, is passed over.
  std::vector<MessageDto> out;
  out.reserve(std::min(k, ranked.size()));
  std::size_t next = 0;
  const StoreSlices slices;
  // next and out live outside the callback, so each slice goes on where the last one stopped.
  walk_in_slices(
      db, "vector search", slices,
      [&](Connection& conn, const Slice& slice) {
        Statement fetch =
            conn.prepare("SELECT " + message_columns() + " FROM messages WHERE id = ?1 AND " + kNotSnoozed);
        // taken counts the rows tried in this slice, including those passed over, and starts again
        // at 0 in the next.
        for (std::size_t taken = 0; next < ranked.size() && out.size() < k && !slice.spent(taken); ++taken) {
          try {
            fetch.reset();
            fetch.bind(1, ranked[next].id);
            if (fetch.step()) out.push_back(read_message_row(fetch));
          } catch (const core::AppError&) {
          }
          // Stands outside the try block, so a row that fails is left behind instead of being
          // tried again.
          ++next;
        }
        return next < ranked.size() && out.size() < k;
      },
      [] {});
  return out;
}

std::vector<MessageDto> nearest_messages_two_phase(Connection& conn, std::span<const float> query,
                                                   std::size_t k) {
  if (k == 0 || !query_is_usable(query)) return {};
  const float norm = vector_norm(query);

  // Phase 1: score every row from its id and embedding alone, in the scan's own (rowid) order.
  std::vector<Ranked> ranked;
  {
    // Ordering by id makes position rise with id, so of two equal scores the lower id ranks first.
    Statement scan =
        conn.prepare(std::string("SELECT id, embedding") + message_scan_where() + " ORDER BY id");
    std::size_t position = 0;
    while (step_quietly(scan)) {
      try {
        std::vector<float> row = decode_vector_blob(scan.column_blob(1));
        if (auto score = cosine_score(row, query, norm))
          ranked.push_back({*score, position++, scan.column_int(0)});
      } catch (const core::AppError&) {
      }
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return ranks_before(a.score, a.position, b.score, b.position);
  });

  // Phase 2: whole rows in rank order; a row that does not read is passed over, as the full
  // scan would have passed over it.
  std::vector<MessageDto> out;
  // Needs no snooze condition, since the scan of phase 1 has already left those rows out.
  Statement fetch = conn.prepare("SELECT " + message_columns() + " FROM messages WHERE id = ?1");
  for (const Ranked& r : ranked) {
    // Counts rows actually read, so a row that fails is replaced by the next in rank.
    if (out.size() == k) break;
    try {
      fetch.reset();
      fetch.bind(1, r.id);
      if (fetch.step()) out.push_back(read_message_row(fetch));
    } catch (const core::AppError&) {
    }
  }
  return out;
}

std::vector<MemoryDto> nearest_memories(Connection& conn, std::span<const float> query, std::size_t k) {
  if (k == 0 || !query_is_usable(query)) return {};
  const float norm = vector_norm(query);
  struct Scored {
    float score;
    std::size_t position;
    MemoryDto memory;
  };
  std::vector<Scored> scored;
  Statement scan = conn.prepare(kMemoryScanQuery);
  // position counts the matches in scan order and serves as the tie-breaker in rank_and_cut.
  for (std::size_t position = 0;; ++position) {
    auto match = read_memory_embedding_row(scan, query, norm);
    if (!match) break;
    scored.push_back({match->score, position, std::move(match->memory)});
  }
  rank_and_cut(scored, k);
  std::vector<MemoryDto> out;
  out.reserve(scored.size());
  for (auto& s : scored) out.push_back(std::move(s.memory));
  return out;
}

}  // namespace taveno::db
