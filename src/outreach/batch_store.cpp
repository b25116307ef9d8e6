/*
 * Stores send batches in two SQLite tables and answers what the other batch code asks about them:
 * what a batch holds, which open batch a draft waits in, and whether a draft still has its
 * approved content. The fingerprint is computed from the draft row at approval and again before
 * sending, so both moments depend on the same fields in the same order. At start, items whose send
 * was interrupted are settled from the hand-over records. Functions that take a Connection work
 * inside the caller's hold of the store lock; batches_list takes the lock itself.
 */
#include "outreach/batch_store.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/rows_working.hpp"
#include "db/send_handovers.hpp"
#include "db/sqlite.hpp"

namespace taveno::outreach {
namespace {

constexpr std::size_t kFirstLineChars = 160;

// Lets the start-up step look for tables without creating them.
bool table_exists(db::Connection& conn, const char* name) {
  db::Statement stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  stmt.bind_all(name);
  return stmt.step();
}

}  // namespace

void ensure_batch_tables(db::Connection& conn) {
  // IF NOT EXISTS leaves an existing table as it is, so a column added to this text does not reach
  // a store that already has the table. The item key allows a draft once per batch, but does not
  // stop it from appearing in several batches.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS send_batches (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, "
      "state TEXT NOT NULL, max_per_day INTEGER NOT NULL DEFAULT 30, start_at INTEGER, created_at INTEGER "
      "NOT "
      "NULL, requested_by TEXT, approved_at INTEGER, approved_by TEXT, approved_ids TEXT, next_send_at "
      "INTEGER, updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS send_batch_items (batch_id INTEGER NOT NULL, draft_id INTEGER NOT NULL, "
      "state TEXT NOT NULL, reason TEXT, recipient TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL DEFAULT "
      "'', mailbox TEXT, draft_hash TEXT, written_at INTEGER, message_id TEXT, sent_at INTEGER, bounced_at "
      "INTEGER, PRIMARY KEY (batch_id, draft_id))");
}

// The item's preview line is not stored; it is worked out from the body on each load, so it
// follows later edits of the draft.
std::optional<db::Batch> load_batch(db::Connection& conn, std::int64_t batch_id) {
  db::Batch batch;
  {
    db::Statement stmt = conn.prepare(db::kBatchQuery);
    stmt.bind_all(batch_id);
    if (!stmt.step()) return std::nullopt;
    batch = db::read_batch_row(stmt);
  }
  db::Statement items = conn.prepare(db::kBatchItemsQuery);
  items.bind_all(batch_id);
  while (items.step()) {
    try {
      db::BatchItemRow row = db::read_batch_item_row(items);
      row.item.first_line = batch_item_first_line(row.body);
      batch.items.push_back(std::move(row.item));
    } catch (const core::AppError&) {
      // One item that does not read is left out; the others still show.
    }
  }
  return batch;
}

std::string batch_item_first_line(std::string_view body) {
  std::size_t start = 0;
  // After a final newline `start` equals the body's size; that last empty line is still looked at
  // and then ends the loop. For "Hi Ana,\r\n\r\nThanks for the call" the first line is a greeting,
  // the second is empty, and the third is the answer.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) {
      const std::string lower = core::unicode_lower(line);
      // "hi " and "dear " need the space, so a line starting with "Hiring" is not taken for a
      // greeting.
      const bool greeting = lower.starts_with("hi ") || lower.starts_with("hello") ||
                            lower.starts_with("dear ") || lower.starts_with("bonjour");
      if (!greeting) return db::first_code_points(line, kFirstLineChars);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::optional<std::string> first_recipient_address(const std::vector<std::string>& pieces, std::size_t& pos) {
  while (pos < pieces.size()) {
    std::string_view piece = core::trim_white_space(pieces[pos++]);
    const std::size_t lt = piece.find('<'), gt = piece.find('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt)
      piece = core::trim_white_space(piece.substr(lt + 1, gt - lt - 1));
    std::string address = core::unicode_lower(piece);
    if (!address.empty()) return address;
  }
  return std::nullopt;
}

// The lengths keep different field lists from giving the same input: "ab", "c" becomes
// "2:ab|1:c|", while "a", "bc" becomes "1:a|2:bc|". A separator inside a field therefore cannot
// move a boundary.
std::string fingerprint_input(const std::vector<std::string>& fields) {
  std::string input;
  for (const std::string& field : fields) input += std::to_string(field.size()) + ":" + field + "|";
  return input;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw core::AppError::other("SHA-256 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits for each byte, high half first, so 0x0f becomes "0f" and the length stays fixed.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Both states count: an item already sent, skipped or dropped no longer holds its draft, even
// while its batch is open.
std::optional<std::int64_t> open_batch_holding(db::Connection& conn, std::int64_t draft_id) {
  db::Statement open = conn.prepare(
      "SELECT b.id FROM send_batch_items i JOIN send_batches b ON b.id = i.batch_id WHERE i.draft_id = ?1 "
      "AND i.state = 'pending' AND b.state IN ('awaiting','approved','paused') LIMIT 1");
  open.bind_all(draft_id);
  if (open.step()) return open.column_int(0);
  return std::nullopt;
}

std::optional<std::string> draft_fingerprint(db::Connection& conn, std::int64_t draft_id) {
  // A client that may rewrite its draft after approval must not be able to bring back the
  // approved hash with a few computed bytes, so the hash is a cryptographic one.
  try {
    db::Statement stmt = conn.prepare(
        "SELECT account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, attachments_json FROM "
        "drafts "
        "WHERE id = ?1");
    stmt.bind_all(draft_id);
    if (!stmt.step()) return std::nullopt;
    const std::optional<std::int64_t> account = stmt.column_optional_int(0);
    auto text = [&](int column) { return stmt.column_optional_text(column).value_or(""); };
    // A missing account is hashed as "-1" and a NULL in the optional texts as an empty one.
    // Changing the order of the fields or these substitutes changes the hashes, and drafts
    // approved earlier would then be skipped as changed.
    return sha256_hex(
        fingerprint_input({account ? std::to_string(*account) : "-1", stmt.column_text(1), text(2), text(3),
                           stmt.column_text(4), stmt.column_text(5), text(6), text(7), stmt.column_text(8)}));
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

void resolve_batch_handovers(db::Connection& conn) {
  if (!table_exists(conn, "send_handovers")) return;
  if (table_exists(conn, "send_batch_items")) {
    // Sent when the desk recorded the draft as sent before it stopped; otherwise nobody knows.
    conn.exec(
        "UPDATE send_batch_items SET state = 'sent', message_id = (SELECT g.message_id FROM drafts_gone g "
        "WHERE "
        "g.id = send_batch_items.draft_id), sent_at = (SELECT g.at FROM drafts_gone g WHERE g.id = "
        "send_batch_items.draft_id), mailbox = (SELECT h.mailbox FROM send_handovers h WHERE h.road = "
        "'batch' "
        "AND h.item_id = send_batch_items.draft_id) WHERE state = 'pending' AND draft_id IN (SELECT item_id "
        "FROM "
        "send_handovers WHERE road = 'batch') AND EXISTS (SELECT 1 FROM drafts_gone g WHERE g.id = "
        "send_batch_items.draft_id AND g.outcome = 'sent')");
    // Has to follow the update to 'sent': this one does not look at how the draft ended, so run
    // first it would mark the drafts known to be sent as skipped too.
    db::Statement skip = conn.prepare(
        "UPDATE send_batch_items SET state = 'skipped', reason = ?1 WHERE state = 'pending' AND draft_id IN "
        "(SELECT item_id FROM send_handovers WHERE road = 'batch')");
    skip.bind_all(kHandedOverReason);
    skip.run();
  }
  // Deleted last, because both updates find their items through these records.
  conn.exec("DELETE FROM send_handovers WHERE road = 'batch'");
}

std::vector<db::Batch> batches_list(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) {
    // The list may be asked for before any batch exists; the tables are then created and the
    // answer is empty.
    ensure_batch_tables(conn);
    std::vector<db::Batch> out;
    for (std::int64_t id : db::query_listed_batch_ids(conn))
      if (auto batch = load_batch(conn, id)) out.push_back(std::move(*batch));
    return out;
  });
}

// The shared_ptr is held for the whole call, so the store stays alive until the list is built.
nlohmann::ordered_json batches_list_command(const core::Args&, core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::other("The store is not open yet.");
  return db::json_list(batches_list(*db));
}

}  // namespace taveno::outreach
