/*
 * Fills in missing message bodies ahead of an outreach pass, so that the pass can judge text and
 * not bare headers. The candidates come from one read through the pass's reader; each message is
 * then fetched without the store lock and stored in a short hold of it. Limits on count and time
 * bound the step. An AppError from the list, an account, a fetch or a store write is caught here,
 * and the pass then works with what the store holds.
 */
#include "outreach/judged_bodies.hpp"

#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/rows_query.hpp"
#include "db/rows_working.hpp"
#include "mail/mail_account.hpp"
#include "mail/message/body_fetch.hpp"
#include "mail/sync/background_fills.hpp"
#include "outreach/lenient_reads.hpp"
#include "outreach/pass_store.hpp"

namespace taveno::outreach {

namespace {

constexpr std::int64_t kJudgedBodyAge = 2'592'000;  // 30 days
// More candidates than bodies, so messages the prefetch failed on can be passed over.
constexpr std::int64_t kJudgedCandidates = 48;

}  // namespace

void fetch_bodies_to_judge(db::Db& db, PassReader& reader) {
  // Taken before the list is read, so a slow query uses up part of the time limit as well.
  const std::int64_t started = core::clock().monotonic_millis();
  const std::int64_t now = core::clock().now_seconds();
  std::vector<db::BodyBackfillRow> rows;
  try {
    rows = reader.read([&](db::Connection& conn) {
      return read_or_empty<std::vector<db::BodyBackfillRow>>([&] {
        // A body of nothing but spaces counts as missing. Rows with unsubscribe set are left out,
        // and the id breaks ties between equal dates.
        return db::query_rows_skipping(
            conn,
            "SELECT id, account_id, uid FROM messages WHERE folder = 'INBOX' AND date_ts >= ?1 AND "
            "(body_text IS "
            "NULL OR trim(body_text) = '') AND (body_html IS NULL OR trim(body_html) = '') AND unsubscribe "
            "IS "
            "NULL AND (lower(COALESCE(from_addr,'')) LIKE '%mailer-daemon%' OR lower(COALESCE(from_addr,'')) "
            "LIKE '%postmaster%' OR lower(trim(COALESCE(from_addr,''))) IN (SELECT lower(trim(l.email)) FROM "
            "leads l JOIN sequences s ON s.lead_id = l.id WHERE s.status = 'active' AND COALESCE(l.email,'') "
            "<> '')) ORDER BY date_ts DESC, id DESC LIMIT ?2",
            db::read_body_backfill_row, now - kJudgedBodyAge, kJudgedCandidates);
      });
    });
  } catch (const core::AppError&) {
    return;  // poisoned: the pass judges what is stored
  }
  const std::unordered_set<std::int64_t> failed = mail::sync::failed_body_fetches();
  std::size_t taken = 0;
  std::map<std::int64_t, std::optional<mail::MailAccount>> accounts;
  for (const db::BodyBackfillRow& row : rows) {
    if (taken == kJudgedBodies) break;
    if (failed.contains(row.id)) continue;
    // Looked at only between messages, so a fetch begun just under the limit still runs to its
    // end.
    if (core::clock().monotonic_millis() - started > kJudgedBodiesMillis) break;
    // Counted before the account and the fetch, so a missing account or a failed fetch uses up a
    // place too. Rows in the failed set use none: with 5 of them at the head of the list, the next
    // 12 are still tried.
    ++taken;
    auto known = accounts.find(row.account_id);
    if (known == accounts.end()) {
      std::optional<mail::MailAccount> account;
      try {
        account =
            db::lock_db(db, [&](db::Connection& conn) { return mail::load_account(conn, row.account_id); });
      } catch (const core::AppError&) {
        // The empty answer is kept in the map too, so the mailbox's other messages do not take the
        // lock to ask again.
        account.reset();
      }
      known = accounts.emplace(row.account_id, std::move(account)).first;
    }
    if (!known->second) continue;
    mail::message::ParsedBody parsed;
    try {
      parsed = mail::message::parse_message_body(*known->second, "INBOX", row.uid, true);
    } catch (const core::AppError&) {
      mail::sync::note_failed_body_fetch(row.id);
      continue;
    }
    try {
      db::lock_db(db, [&](db::Connection& conn) { mail::message::store_message_body(conn, row.id, parsed); });
    } catch (const core::AppError&) {
      // Judged from what is stored; fetched again before a later pass.
    }
  }
}

}  // namespace taveno::outreach
