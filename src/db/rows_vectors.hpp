#pragma once
// Stored embeddings and the similarity search over messages and memories.
//
// An embedding is a BLOB of consecutive little-endian 32-bit floats; 1 to 3 trailing bytes are
// ignored, and only a BLOB is an embedding (any other storage class fails the row). A row scores
// the cosine of its vector and the query vector, in 32-bit arithmetic with sums in element
// order; rows of another dimension or with a zero sum of squares are left out.
//
// The ranking puts higher scores first; equal scores keep scan order; NaN scores (from NaN or
// infinite components) come after every number, in scan order among themselves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/rows_messages.hpp"
#include "db/rows_records.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

std::vector<float> decode_vector_blob(std::span<const std::uint8_t> blob);
std::vector<std::uint8_t> encode_vector_blob(std::span<const float> vector);

// The square root of the sum of squares, summed in element order in 32-bit arithmetic.
float vector_norm(std::span<const float> vector);

// The cosine score of `row` against the query, or none when the dimensions differ or the row's
// sum of squares is zero.
std::optional<float> cosine_score(std::span<const float> row, std::span<const float> query, float query_norm);

// True when a row with (score, scan position) `a` ranks before `b`: a strict total order.
bool ranks_before(float a_score, std::size_t a_position, float b_score, std::size_t b_position);

struct MessageMatch {
  float score = 0;
  MessageDto message;
};

struct MemoryMatch {
  float score = 0;
  MemoryDto memory;
};

// Every message with an embedding, snoozed messages left out; the embedding is column 21.
std::string message_scan_query();
inline constexpr int kMessageEmbeddingColumn = kMessageColumnCount;

inline constexpr const char* kMemoryScanQuery =
    "SELECT id, category, subject, text, embedding, COALESCE(source,'') FROM memories WHERE embedding IS NOT "
    "NULL";
inline constexpr int kMemoryEmbeddingColumn = 4;

// Steps the scan to its next scored row and gives it, or none at the end. Rows that do not read,
// of another dimension or with a zero sum of squares are passed over; a failing step ends the
// scan quietly. Lazy: the caller may stop at any time.
std::optional<MessageMatch> read_embedding_row(Statement& scan, std::span<const float> query,
                                               float query_norm,
                                               int embedding_column = kMessageEmbeddingColumn);
std::optional<MemoryMatch> read_memory_embedding_row(Statement& scan, std::span<const float> query,
                                                     float query_norm,
                                                     int embedding_column = kMemoryEmbeddingColumn);

// The k messages nearest to `query`, best first. Nothing (and no store access) for an empty
// query or one whose sum of squares is zero. Scores the connection's resident copy of the
// vectors (db/resident_vectors.hpp), then reads whole rows by id in rank order, snoozed ones
// left out; the result is that of ranking the full scan.
std::vector<MessageDto> nearest_messages(Connection& conn, std::span<const float> query, std::size_t k);

class Db;
// The same result for a command: the copy is built and scored beside the store lock and the rows
// read in short holds (score_resident_messages over the Db), so no hold grows with the store.
// Takes the lock itself; never beside the form above on the same store.
std::vector<MessageDto> nearest_messages(Db& db, std::span<const float> query, std::size_t k);

// The same result from the store alone: scores id and vector of every row, then reads whole rows
// for the best ids only. For comparison in tests and benchmarks.
std::vector<MessageDto> nearest_messages_two_phase(Connection& conn, std::span<const float> query,
                                                   std::size_t k);

// The k memories nearest to `query`, best first, under the same rules.
std::vector<MemoryDto> nearest_memories(Connection& conn, std::span<const float> query, std::size_t k);

}  // namespace taveno::db
