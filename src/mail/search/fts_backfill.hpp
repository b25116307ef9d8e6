#pragma once
// The fill of the search index: once per launch, 14 s after start, it walks the stored messages
// downward by id in chunks of at most 2000, 120 ms apart, remembering in fts_cursor how far it got, and
// declares the index ready (fts_ready "1", fts_index_ready) when every message is in it.
//
// The three triggers that keep msg_fts in step with messages exist from the start of a walk,
// each guarded by the walk's low-water id (fts_cursor): every id at or above it is indexed and
// kept in step by the triggers, every id below it waits for the walk. Each chunk and its new
// cursor are written in one transaction, so no row is ever indexed twice and no row's old
// tokens outlive a change: either would corrupt the external-content index.
//
// A chunk also ends once it has held the store lock for its time budget, or once its rows and
// the commit they will need would fill its hold's budget, so a command never waits long behind
// it; the cursor then stands at the last row it indexed. The merging of the
// index's parts runs on the fill's own connection to the store, outside the store lock.
//
// A chunk that fails, at its bound query or at its insert, ends the run with the index not
// ready; the next launch resumes from the saved cursor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace taveno::db {
class Db;
}

namespace taveno::mail::search {

inline constexpr std::int64_t kFtsChunkSize = 2000;
inline constexpr int kFtsStartDelayMillis = 14'000;
inline constexpr int kFtsChunkPauseMillis = 120;
// Between two slices of merging the index's parts: a command waiting for the store has the
// lock long before the next slice, so the pause need not be a chunk's.
inline constexpr int kFtsMergePauseMillis = 40;
// Rows stop going into a chunk after this long under the store lock, at the latest.
inline constexpr std::int64_t kFtsChunkBudgetMillis = 25;
// The whole of a chunk's hold: its rows and then its commit, which writes the chunk's part of
// the index and takes about as long again, at times several times as long. Rows stop going in
// earlier when the time they have taken, with the commit the last chunk's commit foretells
// for them, would pass this, so the hold stays within 50 ms.
inline constexpr std::int64_t kFtsHoldBudgetMillis = 40;
// Rows indexed by one statement of a chunk, at most; fewer where the time the last statement
// took per row leaves room for fewer in the chunk's budgets.
inline constexpr std::size_t kFtsRowsPerStatement = 64;

// The two forms of the index's triggers, as statement batches: guarded by the walk's low-water
// id while it runs, plain once the index is whole. A backup may hold either.
std::vector<std::string> fts_trigger_batches();

// The whole run; sleeps through core::clock(). Ends quietly on a poisoned store lock.
void fts_backfill_task(db::Db& db);

}  // namespace taveno::mail::search
