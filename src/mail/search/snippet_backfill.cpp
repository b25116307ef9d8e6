#include "mail/search/snippet_backfill.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::mail::search {
namespace {

constexpr const char* kDoneKey = "snippet_backfill_done";
constexpr const char* kCursorKey = "snippet_backfill_cursor";

// A row qualifies while it has a body and its preview is still its subject (NULL as empty).
constexpr const char* kQualifying =
    "SELECT id, body_text, body_html FROM messages WHERE id < ?1 AND (COALESCE(body_text,'') <> '' OR "
    "COALESCE(body_html,'') <> '') AND COALESCE(snippet,'') = COALESCE(subject,'') ORDER BY id DESC LIMIT ?2";

std::int64_t start_cursor(const std::optional<std::string>& saved) {
  constexpr std::int64_t kAbove = std::numeric_limits<std::int64_t>::max();
  if (!saved) return kAbove;
  const std::string_view text = core::trim_white_space(*saved);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kAbove;
  return value;
}

struct Row {
  std::int64_t id = 0;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
};

}  // namespace

SnippetChunk snippet_backfill_chunk(db::Db& db, std::int64_t cursor, std::int64_t limit) {
  return db::lock_db(db, [&](db::Connection& conn) {
    std::optional<db::Statement> select;
    try {
      select.emplace(conn.prepare(kQualifying));
    } catch (const core::AppError& e) {
      throw core::AppError::db("prepare failed: " + e.detail());
    }
    select->bind_all(cursor, limit);
    std::vector<Row> rows;
    for (;;) {
      bool more = false;
      try {
        more = select->step();
      } catch (const core::AppError& e) {
        // Never a quiet end: a read that breaks off must not be taken for the last chunk.
        throw core::AppError::db("read failed: " + e.detail());
      }
      if (!more) break;
      try {
        rows.push_back(
            {select->column_int(0), select->column_optional_text(1), select->column_optional_text(2)});
      } catch (const core::AppError&) {
        // A row that cannot be read keeps its placeholder.
      }
    }
    SnippetChunk chunk;
    chunk.rows_read = static_cast<std::int64_t>(rows.size());
    if (rows.empty()) return chunk;
    chunk.lowest_id = rows.back().id;
    // One commit for the chunk instead of one per row: the hold is what every other store user
    // waits for. A failing UPDATE undoes only itself.
    db::Transaction tx(conn);
    db::Statement update = conn.prepare("UPDATE messages SET snippet = ?1 WHERE id = ?2");
    for (const Row& row : rows) {
      const std::string preview = parse::body_html_to_text(row.body_text, row.body_html);
      if (preview.empty()) continue;  // markup only: the placeholder stays, the cursor passes it
      try {
        update.reset();
        update.bind_all(preview, row.id);
        update.run();
      } catch (const core::AppError&) {
        // One row that cannot be written does not hold up the others.
      }
      ++chunk.previews;
    }
    tx.commit();
    return chunk;
  });
}

void snippet_backfill_task(db::Db& db, bool pause) {
  core::Clock& clock = core::clock();
  if (pause) clock.sleep_for(std::chrono::milliseconds(kSnippetStartDelayMillis));
  if (db::read_setting(db, kDoneKey) == std::optional<std::string>("1")) return;
  std::int64_t cursor = start_cursor(db::read_setting(db, kCursorKey));
  std::int64_t count = 0;
  const std::int64_t started = clock.monotonic_millis();
  try {
    for (;;) {
      const SnippetChunk chunk = snippet_backfill_chunk(db, cursor, kSnippetChunkSize);
      if (chunk.rows_read == 0) break;
      count += chunk.previews;
      cursor = chunk.lowest_id;
      db::save_setting(db, kCursorKey, std::to_string(cursor));
      if (pause) clock.sleep_for(std::chrono::milliseconds(kSnippetChunkPauseMillis));
    }
  } catch (const core::AppError& e) {
    if (e.reason() == core::ErrorReason::PoisonedLock) return;
    core::append_debug_log("snippet backfill: " + e.detail());
    return;
  }
  db::save_setting(db, kDoneKey, "1");
  core::append_debug_log("snippet backfill: " + std::to_string(count) +
                         " message(s) given a real preview in " +
                         std::to_string(clock.monotonic_millis() - started) + "ms");
}

}  // namespace taveno::mail::search
