#pragma once
// The one-time repair of message previews: a row stored before its body was read carries its
// subject as a placeholder preview. Once per store, 25 s after start, this walks the rows that
// hold a body but still show the placeholder, newest first in chunks of 500 with 120 ms between
// chunks, gives each the opening words of its text, and remembers in snippet_backfill_cursor how
// far it got. snippet_backfill_done "1" ends every later run at once.
//
// Each chunk (its read and its updates) is one store lock hold; the cursor is stored after the
// hold, so a launch ended meanwhile repeats at most that chunk, whose rewritten rows no longer
// qualify. A failed read ends the run without the done flag, so the next launch tries again.
#include <cstdint>

namespace taveno::db {
class Db;
}

namespace taveno::mail::search {

inline constexpr std::int64_t kSnippetChunkSize = 500;
inline constexpr int kSnippetStartDelayMillis = 25'000;
inline constexpr int kSnippetChunkPauseMillis = 120;

// One chunk below `cursor`, under one store lock hold: the rows read (ids, highest first) and how
// many were given a preview. Throws AppError Db when the read cannot be prepared or stepped, with
// the detail prefixed "prepare failed: " or "read failed: ".
struct SnippetChunk {
  std::int64_t rows_read = 0;
  std::int64_t lowest_id = 0;
  std::int64_t previews = 0;
};
SnippetChunk snippet_backfill_chunk(db::Db& db, std::int64_t cursor, std::int64_t limit);

// The whole run; waits and pauses through core::clock(). Ends quietly on a poisoned store lock.
// `pause` false leaves out the 25 s wait and the pauses between chunks.
void snippet_backfill_task(db::Db& db, bool pause = true);

}  // namespace taveno::mail::search
