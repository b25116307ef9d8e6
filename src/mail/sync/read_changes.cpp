/*
 * Keeps a log of read-state changes in read_changes and reverses a logged one on request. A change
 * stores its message references as one text, which the undo parses back and compares with the
 * messages table. The checks and the undone mark share one hold of the store lock; the reversal
 * follows after it through mark_read_bulk_apply, which takes the lock itself and talks to the
 * server.
 */
#include "mail/sync/read_changes.hpp"

#include <charconv>
#include <optional>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::mail::sync {
namespace {

// This is 7 × 86,400 seconds; the refusal in undo_read_change_apply spells out "7 days" and must
// change with it.
constexpr std::int64_t kUndoWindowSeconds = 604'800;

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "12x", an empty piece and a value beyond 64 bits all give
  // nothing.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The parts are views into text and must not outlive it. Empty parts are kept: ",a," gives "", "a"
// and "".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

struct ChangeRow {
  bool seen = false;
  std::string refs;
  std::int64_t at = 0;
  bool undone = false;
  std::string source;
};

}  // namespace

std::string read_change_refs_text(const std::vector<MsgRef>& refs) {
  // One reference to UID 42 in INBOX of account 3 gives ",3|INBOX|42,"; an empty list gives just
  // ",".
  std::string text = ",";
  for (const MsgRef& ref : refs) {
    text += std::to_string(ref.account_id) + "|" + ref.folder + "|" + std::to_string(ref.uid) + ",";
  }
  return text;
}

std::int64_t log_read_change(db::Connection& conn, const std::string& source, const std::string& reason,
                             bool seen, const std::vector<MsgRef>& refs) {
  if (refs.empty()) return 0;
  db::Statement stmt = conn.prepare(
      "INSERT INTO read_changes (at, source, reason, seen, refs, count) VALUES (strftime('%s','now'), ?1, "
      "?2, "
      "?3, ?4, ?5)");
  stmt.bind_all(source, reason, seen ? 1 : 0, read_change_refs_text(refs),
                static_cast<std::int64_t>(refs.size()));
  stmt.run();
  return conn.last_insert_rowid();
}

std::vector<MsgRef> parse_read_change_refs(std::string_view refs) {
  std::vector<MsgRef> out;
  for (std::string_view piece : split(refs, ',')) {
    // The commas at both ends of the text each leave an empty piece.
    if (piece.empty()) continue;
    const std::vector<std::string_view> parts = split(piece, '|');
    if (parts.size() < 3) continue;
    const std::optional<std::int64_t> account_id = parse_int64(parts[0]);
    const std::optional<std::int64_t> uid = parse_int64(parts[2]);
    if (!account_id || !uid) continue;
    out.push_back({*account_id, std::string(parts[1]), *uid});
  }
  return out;
}

UndoResult undo_read_change_apply(db::Db& db, std::int64_t id) {
  const std::string id_text = std::to_string(id);
  bool seen = false;
  std::vector<MsgRef> put_back;
  std::int64_t left_alone = 0;
  // One hold from the check to the undone mark, so two undos of one change cannot both pass.
  db::lock_db(db, [&](db::Connection& conn) {
    std::optional<ChangeRow> row;
    {
      db::Statement stmt =
          conn.prepare("SELECT seen, refs, at, undone_at, source FROM read_changes WHERE id = ?1");
      stmt.bind(1, id);
      if (stmt.step()) {
        row = ChangeRow{stmt.column_int(0) != 0, stmt.column_text(1), stmt.column_int(2),
                        stmt.column_optional_int(3).has_value(), stmt.column_text(4)};
      }
    }
    if (!row) throw core::AppError::other("No read-state change with id " + id_text + ".");
    if (row->source != "ai") throw core::AppError::other("Only changes an AI made can be undone here.");
    if (row->undone) throw core::AppError::other("Change " + id_text + " was already undone.");
    // An age of exactly 604,800 seconds still passes. Like the refusals above, this one throws
    // before anything is written.
    if (core::clock().now_seconds() - row->at > kUndoWindowSeconds) {
      throw core::AppError::other("Change " + id_text + " is older than 7 days and can no longer be undone.");
    }
    seen = row->seen;
    const std::vector<MsgRef> refs = parse_read_change_refs(row->refs);
    for (const MsgRef& ref : refs) {
      db::Statement stmt = conn.prepare(
          "SELECT COALESCE(seen,0) FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
      stmt.bind_all(ref.account_id, ref.folder, ref.uid);
      // If a change marked 3 messages read and one has since been marked unread, 2 are put back
      // and 1 is left alone. A message no longer stored is left alone too, and a NULL state counts
      // as unread.
      if (stmt.step() && (stmt.column_int(0) != 0) == seen) put_back.push_back(ref);
    }
    // Set even when nothing is left to put back, so the change cannot be undone again later.
    db::Statement mark =
        conn.prepare("UPDATE read_changes SET undone_at = strftime('%s','now') WHERE id = ?1");
    mark.bind(1, id);
    mark.run();
    left_alone = static_cast<std::int64_t>(refs.size() - put_back.size());
  });
  if (!put_back.empty()) mark_read_bulk_apply(db, put_back, !seen);
  // Counts the messages chosen above, not what mark_read_bulk_apply returns, which is how many
  // reached the server.
  const auto count = static_cast<std::int64_t>(put_back.size());
  core::append_debug_log("read change " + id_text + " undone: " + std::to_string(count) + " put back, " +
                         std::to_string(left_alone) + " left alone");
  return {count, left_alone};
}

}  // namespace taveno::mail::sync
