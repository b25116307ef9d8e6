#include "outreach/bounce_scan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "leads/addresses.hpp"
#include "outreach/batch_store.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::outreach {
namespace {

constexpr std::int64_t kInterval = 600;
constexpr std::int64_t kWindow = 14 * 86400;
// A slice of the bookings: two short statements an item.
const db::StoreSlices kSlices{.rows = 100, .budget = std::chrono::milliseconds(20), .between = {}};

constexpr std::array<std::string_view, 9> kSoftPhrases = {
    "mailbox full", "quota", "over quota", "temporarily", "try again later",
    "delayed",      "4.2.2", "4.4.",       "4.7."};
constexpr std::array<std::string_view, 17> kHardPhrases = {"user unknown",
                                                           "unknown user",
                                                           "no such user",
                                                           "does not exist",
                                                           "doesn't exist",
                                                           "address rejected",
                                                           "recipient rejected",
                                                           "mailbox unavailable",
                                                           "not found",
                                                           "invalid recipient",
                                                           "no mailbox",
                                                           "550 ",
                                                           "5.1.1",
                                                           "5.1.0",
                                                           "5.4.1",
                                                           "5.2.1",
                                                           "undeliverable"};

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

struct Notice {
  std::int64_t date = 0;
  std::string where;  // snippet and body: where the recipient must be named
  std::string text;   // subject, snippet and body: what is classified
};

}  // namespace

bool is_hard_bounce_text(std::string_view text) {
  if (holds_any(text, kSoftPhrases) && text.find(" 5.") == std::string_view::npos) return false;
  return holds_any(text, kHardPhrases);
}

std::vector<db::SentBatchItemRow> find_hard_bounces(db::Connection& conn, std::int64_t pass_time) {
  const std::vector<db::SentBatchItemRow> candidates = db::query_sent_batch_items(conn, pass_time - kWindow);
  if (candidates.empty()) return {};
  std::int64_t oldest = candidates.front().sent_at;
  for (const auto& c : candidates) oldest = std::min(oldest, c.sent_at);

  // Every notice since the oldest candidate, newest first, read once: a "delayed" warning
  // must not hide the hard bounce that follows it.
  std::vector<Notice> notices;
  try {
    db::Statement stmt = conn.prepare(
        "SELECT date_ts, lower(COALESCE(snippet,'') || ' ' || COALESCE(body_text,'')), "
        "lower(COALESCE(subject,'') || ' ' || COALESCE(snippet,'') || ' ' || COALESCE(body_text,'')) "
        "FROM "
        "messages WHERE date_ts >= ?1 AND (lower(from_addr) LIKE '%mailer-daemon%' OR lower(from_addr) "
        "LIKE "
        "'%postmaster%') ORDER BY date_ts DESC, id DESC");
    stmt.bind_all(oldest);
    notices = db::collect_rows_skipping(stmt, [](const db::Statement& row) {
      return Notice{row.column_int(0), row.column_text(1), row.column_text(2)};
    });
  } catch (const core::AppError&) {
    return {};
  }

  std::vector<db::SentBatchItemRow> hard;
  for (const db::SentBatchItemRow& item : candidates) {
    for (const Notice& notice : notices) {
      if (notice.date < item.sent_at) break;  // newest first: the rest are older still
      if (!leads::mentions_address(notice.where, item.recipient)) continue;
      // A report that names the recipient in its status fields says what happened: a
      // failure with a permanent status is a hard bounce, a delay or a temporary failure is not.
      if (const std::optional<RecipientReport> report = delivery_report_for(notice.where, item.recipient);
          report && !report->action.empty()) {
        if (report->action != "failed" || report->status.starts_with("4.")) continue;
        if (report->status.starts_with("5.")) {
          hard.push_back(item);
          break;
        }
      }
      if (is_hard_bounce_text(notice.text)) {
        hard.push_back(item);
        break;
      }
    }
  }
  return hard;
}

void book_hard_bounce(db::Connection& conn, const db::SentBatchItemRow& item, std::int64_t pass_time) {
  try {
    db::Statement insert = conn.prepare(
        "INSERT INTO lead_rejections (email, domain, company, reason, note) SELECT ?1, NULL, NULL, "
        "'hard_bounce', ?2 WHERE NOT EXISTS (SELECT 1 FROM lead_rejections WHERE lower(email) = ?1)");
    insert.bind_all(item.recipient, "batch " + std::to_string(item.batch_id));
    insert.run();
  } catch (const core::AppError&) {
  }
  try {
    db::Statement mark =
        conn.prepare("UPDATE send_batch_items SET bounced_at = ?3 WHERE batch_id = ?1 AND draft_id = ?2");
    mark.bind_all(item.batch_id, item.draft_id, pass_time);
    mark.run();
  } catch (const core::AppError&) {
  }
}

void run_bounce_scan(db::Db& db, std::int64_t pass_time, std::int64_t& last_run) {
  // A clock that went back behind the last run counts as due, or the scan would stop for as
  // long as the clock is behind.
  if (pass_time >= last_run && pass_time - last_run < kInterval) return;
  last_run = pass_time;
  try {
    db::lock_db(db, [](db::Connection& conn) { ensure_batch_tables(conn); });
    // The candidates and the notices are one consistent state, read beside the store lock; the
    // judging then runs with no lock at all.
    const std::vector<db::SentBatchItemRow> hard =
        db::read_snapshot(db, [&](db::Connection& conn) { return find_hard_bounces(conn, pass_time); });
    // Booked a slice at a time, each in one short transaction, the log lines after it.
    db::write_in_slices(
        db, "bounce scan", hard.size(), kSlices,
        [&](db::Connection& conn, std::size_t i) { book_hard_bounce(conn, hard[i], pass_time); },
        [&](std::size_t from, std::size_t to) {
          for (std::size_t i = from; i < to; ++i) {
            core::append_debug_log("batch: " + std::to_string(hard[i].batch_id) + " draft " +
                                   std::to_string(hard[i].draft_id) +
                                   " hard bounce; address added to the do-not-contact list");
          }
        });
  } catch (const core::AppError&) {
    // Lock or table failure: the next scan, 600 s later, tries again.
  }
}

}  // namespace taveno::outreach
