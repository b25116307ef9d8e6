/*
 * Downloads a stored message's attachments from the mail server and records their listing in the
 * store. The account, the other stored copies of the mail and its expected size are read first in
 * one locked step, and the network is used only after that. The expected size sets how long the
 * download may take. When the server no longer has the message where the store says, the other
 * copies are tried in order, and the listing is still recorded on the row first asked for.
 */
#include "mail/message/attachments_fetch.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/trusted_json.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/message/message_moved.hpp"
#include "mail/message/source_fetch.hpp"

namespace taveno::mail::message {
namespace {

// About one more second of download for every 256 KiB of base64-encoded mail.
constexpr std::uint64_t kBytesPerExtraSecond = 262'144;

struct StoredCopy {
  std::string folder;
  std::int64_t uid = 0;
};

// Rows of one account with the same message_id count as the same mail. Empty ids are excluded, or
// all messages with an empty one would pass as copies of each other. Folders with "All Mail" in
// their name come first, then the newest rows.
constexpr const char* kOtherCopiesSql =
    "SELECT folder, uid FROM messages WHERE account_id = ?1 AND message_id IS NOT NULL AND message_id <> '' "
    "AND "
    "message_id = (SELECT message_id FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid = ?3) AND "
    "NOT "
    "(folder = ?2 AND uid = ?3) ORDER BY CASE WHEN folder LIKE '%All Mail%' THEN 0 ELSE 1 END, date_ts DESC, "
    "id "
    "DESC";

// Copies of the same mail elsewhere in the store; a failing statement gives none and a row that
// does not read is skipped.
std::vector<StoredCopy> other_copies(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                                     std::int64_t uid) {
  // Declared outside the try, so copies read before a failing step are still returned.
  std::vector<StoredCopy> copies;
  try {
    db::Statement stmt = conn.prepare(kOtherCopiesSql);
    stmt.bind_all(account_id, folder, uid);
    while (stmt.step()) {
      try {
        copies.push_back({stmt.column_text(0), stmt.column_int(1)});
      } catch (const core::AppError&) {
        // An unreadable row is one copy fewer to try.
      }
    }
  } catch (const core::AppError&) {
    // Without copies a moved message fails with its own error.
  }
  return copies;
}

// A missing row, an unusable listing and a failing statement all give nullopt: the size only tunes
// the time limit, so the fetch goes on without it.
std::optional<std::uint64_t> stored_expected_size(db::Connection& conn, std::int64_t account_id,
                                                  const std::string& folder, std::int64_t uid) {
  try {
    db::Statement stmt = conn.prepare(
        "SELECT attachments_meta FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
    stmt.bind_all(account_id, folder, uid);
    if (!stmt.step()) return std::nullopt;
    return expected_attachment_size(stmt.column_optional_text(0));
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

}  // namespace

// Estimates the encoded size as 4/3 of the bytes plus a twentieth, and adds a second per full 256
// KiB. For 3,000,000 bytes that is 4,000,000 + 150,000 = 4,150,000, so 15 extra seconds if the cap
// leaves room.
std::chrono::seconds attachment_download_limit(std::optional<std::uint64_t> expected_size) {
  if (!expected_size) return kUnknownSizeDownloadLimit;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t s = *expected_size;
  // Held at the maximum instead of wrapping, which could give a huge size a short limit. The sum
  // below cannot overflow, as a third plus a twentieth of the maximum still fits.
  const std::uint64_t times_four = s > kMax / 4 ? kMax : s * 4;
  const std::uint64_t encoded = times_four / 3 + s / 20;
  const std::uint64_t room =
      static_cast<std::uint64_t>((kLargestDownloadLimit - kSourceDownloadLimit).count());
  // Capping here keeps the total within kLargestDownloadLimit and the value small enough for the
  // signed cast.
  const std::uint64_t extra = std::min(room, encoded / kBytesPerExtraSecond);
  return kSourceDownloadLimit + std::chrono::seconds(static_cast<std::int64_t>(extra));
}

// One malformed entry voids the whole total, since a partial sum would understate the download. An
// empty array gives 0, which leads to kSourceDownloadLimit, while nullopt leads to
// kUnknownSizeDownloadLimit.
std::optional<std::uint64_t> expected_attachment_size(const std::optional<std::string>& attachments_meta) {
  if (!attachments_meta) return std::nullopt;
  // The listing the desk wrote when it stored the message.
  const std::optional<nlohmann::json> list = core::read_trusted_json(*attachments_meta);
  if (!list || !list->is_array()) return std::nullopt;
  std::uint64_t total = 0;
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    const auto filename = entry.find("filename");
    const auto mime = entry.find("mime");
    const auto size = entry.find("size");
    if (filename == entry.end() || !filename->is_string() || mime == entry.end() || !mime->is_string() ||
        size == entry.end() || !size->is_number_unsigned()) {
      return std::nullopt;
    }
    const std::uint64_t bytes = size->get<std::uint64_t>();
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes;
  }
  return total;
}

std::vector<FetchedAttachment> fetch_message_attachments(const MailAccount& account,
                                                         const std::string& folder, std::int64_t uid,
                                                         std::optional<std::uint64_t> expected_size) {
  const std::vector<std::string> sources =
      fetch_message_source(attachment_download_limit(expected_size), account, folder, server_uid(uid), false);
  // No source for the uid becomes the moved error, the one kind that makes fetch_attachments turn
  // to the other copies.
  if (sources.empty()) throw message_moved_error(uid, folder);
  return parse::message_attachments(sources.front());
}

std::vector<FetchedAttachment> fetch_attachments(db::Db& db, std::int64_t account_id,
                                                 const std::string& folder, std::int64_t uid) {
  struct Stored {
    MailAccount account;
    std::vector<StoredCopy> copies;
    std::optional<std::uint64_t> expected;
  };
  // An unknown account throws here, before any download; the copies and the size fall back to
  // empty values instead.
  const Stored stored = db::lock_db(db, [&](db::Connection& conn) {
    Stored s;
    s.account = load_account(conn, account_id);
    s.copies = other_copies(conn, account_id, folder, uid);
    s.expected = stored_expected_size(conn, account_id, folder, uid);
    return s;
  });

  std::optional<core::AppError> moved;
  try {
    std::vector<FetchedAttachment> list =
        fetch_message_attachments(stored.account, folder, uid, stored.expected);
    store_attachments_meta(db, account_id, folder, uid, list);
    return list;
  } catch (const core::AppError& e) {
    // Only a moved message goes on to the copies; any other failure reaches the caller at once.
    if (!is_message_moved(e)) throw;
    moved = e;
  }

  const std::string prefix = "attachments[" + std::to_string(account_id) + "] ";
  // Each copy is asked for by its own folder and uid, but with the size expected for the original
  // row, as it is the same mail. Any AppError from one copy, not just a moved one, leads on to the
  // next.
  for (const StoredCopy& copy : stored.copies) {
    try {
      std::vector<FetchedAttachment> list =
          fetch_message_attachments(stored.account, copy.folder, copy.uid, stored.expected);
      core::append_debug_log(prefix + folder + " uid=" + std::to_string(uid) +
                             " moved on the server; served from " + copy.folder +
                             " uid=" + std::to_string(copy.uid) + " (" + std::to_string(list.size()) +
                             " attachment(s))");
      // Recorded under the folder and uid asked for, not the copy's.
      store_attachments_meta(db, account_id, folder, uid, list);
      return list;
    } catch (const core::AppError& e) {
      core::append_debug_log(prefix + "other copy " + copy.folder + " uid=" + std::to_string(copy.uid) +
                             " did not answer: " + e.text() + " (expected)");
    }
  }
  // The caller gets the first error, about the message it asked for, rather than the last copy's.
  // With no copies the loop is skipped and this is thrown directly.
  throw *moved;
}

void store_attachments_meta(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                            const std::vector<FetchedAttachment>& attachments) {
  std::vector<AttachmentMeta> meta;
  meta.reserve(attachments.size());
  for (const FetchedAttachment& a : attachments) meta.push_back({a.filename, a.mime, a.size});
  std::string json;
  try {
    json = parse::serialize_attachment_meta(meta);
  } catch (const std::exception&) {
    // Nothing has been written yet, so the row keeps its NULL listing.
    return;
  }
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      // The IS NULL test keeps a listing that is already there. has_attach is only ever raised to
      // 1: an empty list is recorded but leaves the flag as it was.
      db::Statement stmt = conn.prepare(
          "UPDATE messages SET attachments_meta = ?1, has_attach = CASE WHEN ?2 THEN 1 ELSE has_attach END "
          "WHERE account_id = ?3 AND folder = ?4 AND uid = ?5 AND attachments_meta IS NULL");
      stmt.bind_all(json, attachments.empty() ? 0 : 1, account_id, folder, uid);
      stmt.run();
    });
  } catch (const core::AppError&) {
    // The attachments are answered all the same; the list is recorded by a later fetch.
  }
}

}  // namespace taveno::mail::message
