/*
 * Takes each due approved batch one draft further in a pass and records what became of it. The
 * work on a batch has two locked phases with the SMTP send between them: the first picks and
 * checks a draft, the second marks the item and sets when the batch may send again. Because the
 * lock is free during the send, a hand-over record is stored from a hook while the message is
 * being sent and cleared once the item is marked, so an interrupted send leaves a trace for the
 * next start. Pacing and the daily cap both rest on times stored in the tables, so they carry over
 * a restart.
 */
#include "outreach/batch_sending.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/event_sink.hpp"
#include "core/integers.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/send_handovers.hpp"
#include "db/sqlite.hpp"
#include "leads/eligibility.hpp"
#include "leads/mail_domains.hpp"
#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/smtp_send.hpp"
#include "outreach/batch_store.hpp"

namespace taveno::outreach {
namespace {

// The send window and the cap day both add this offset, so they agree on where a day begins: 23:30
// UTC already belongs to the next day. It does not follow summer time.
constexpr std::int64_t kZoneOffset = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kRecentlyEmailed = 30 * kDay;
// How long the batch waits after a failed send before its next draft; the failed draft itself is
// skipped, not tried again.
constexpr std::int64_t kRetryAfterFailure = 120;

// A copy of the item row that stays usable after the lock is released. draft_hash is the
// fingerprint stored at approval, and written_at is the time after which a message from the
// recipient stops the send.
struct NextDraft {
  std::int64_t draft_id = 0;
  std::string recipient;
  std::optional<std::string> draft_hash;
  std::optional<std::int64_t> written_at;
};

// True when the first row's first column is a number other than zero; no row and NULL both count
// as false. The values are bound in order to ?1, ?2 and so on.
bool exists(db::Connection& conn, const char* sql, auto&&... values) {
  try {
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(values...);
    return stmt.step() && stmt.column_optional_int(0).value_or(0) != 0;
  } catch (const core::AppError&) {
    return false;  // a check whose query fails does not match
  }
}

// The first skip check that matches, in the order that names the most telling reason first.
std::optional<std::string> skip_reason(db::Connection& conn, const NextDraft& next, std::int64_t pass_time) {
  const std::optional<std::string> fingerprint = draft_fingerprint(conn, next.draft_id);
  if (!fingerprint) return "no longer a draft (sent or deleted elsewhere)";
  // An item without a stored hash also ends here, because a present fingerprint never equals an
  // empty optional.
  if (fingerprint != next.draft_hash)
    return "the draft was changed after you approved it; approve it again to send";

  // Trimmed and lower-cased once, since the queries below compare it with the lower() form of the
  // stored addresses.
  const std::string key = core::unicode_lower(core::trim_white_space(next.recipient));
  const std::string domain = leads::email_domain(key);
  // A domain match blocks a whole company, so it is switched off for consumer mail domains, where
  // one person's refusal must not block everyone else using that provider. ?3 is then 0 and only
  // the exact address counts.
  const bool check_domain = !domain.empty() && !leads::is_consumer_mail_domain(domain);
  if (exists(
          conn,
          "SELECT EXISTS(SELECT 1 FROM lead_rejections WHERE lower(email) = ?1 OR (?3 AND domain IS NOT NULL "
          "AND lower(domain) = ?2))",
          key, domain, static_cast<std::int64_t>(check_domain)))
    return "on the do-not-contact list";
  // CASE looks at the status first, so a lead that both bounced and was archived is reported as
  // bounced.
  try {
    db::Statement stmt = conn.prepare(
        "SELECT CASE WHEN status = 'bounced' THEN 'this address bounced before' ELSE 'marked never contact "
        "again' END FROM leads WHERE lower(email) = ?1 AND (status = 'bounced' OR outcome IN "
        "('not_interested','archived')) LIMIT 1");
    stmt.bind_all(key);
    if (stmt.step()) return stmt.column_text(0);
  } catch (const core::AppError&) {
  }
  if (check_domain) {
    if (const auto who = leads::company_domain_block(conn, domain))
      return "company on the do-not-contact list (" + *who + ")";
  }
  // max() without GROUP BY gives one row even when nothing matches, and its NULL then reads as
  // false. Without a written_at the limit is 0, so any dated message received from this address
  // skips the draft.
  if (exists(conn,
             "SELECT max(date_ts) IS NOT NULL FROM messages WHERE folder <> 'SENT' AND "
             "lower(COALESCE(from_addr,'')) = ?1 AND date_ts > ?2",
             key, next.written_at.value_or(0)))
    return "they wrote to you after this draft was written";
  // Sends are recorded in four places, and a match in any one is enough. With pass_time 10000000
  // the limit is 7408000, and a send at exactly that second no longer counts. Escaping keeps an
  // underscore in the address from acting as a LIKE wildcard.
  const std::int64_t since = pass_time - kRecentlyEmailed;
  if (exists(conn,
             "SELECT EXISTS(SELECT 1 FROM messages WHERE folder = 'SENT' AND date_ts > ?1 AND "
             "lower(COALESCE(to_addrs,'')) LIKE ?2 ESCAPE '\\')",
             since, core::escape_like_pattern(key)) ||
      exists(conn,
             "SELECT EXISTS(SELECT 1 FROM sequence_touches t JOIN sequences s ON s.id = t.sequence_id JOIN "
             "leads l "
             "ON l.id = s.lead_id WHERE t.status = 'sent' AND t.sent_at > ?1 AND lower(l.email) = ?2)",
             since, key) ||
      exists(conn, "SELECT EXISTS(SELECT 1 FROM removed_sends WHERE sent_at > ?1 AND lower(email) = ?2)",
             since, key) ||
      exists(conn,
             "SELECT EXISTS(SELECT 1 FROM send_batch_items WHERE state = 'sent' AND sent_at > ?1 AND "
             "lower(recipient) = ?2)",
             since, key))
    return "you already emailed this address in the last 30 days";
  return std::nullopt;
}

// Batch drafts sent from `mailbox` on the UTC+01:00 day of `pass_time`; 0 when the query fails.
std::int64_t sent_today(db::Connection& conn, const std::string& mailbox, std::int64_t pass_time) {
  std::int64_t count = 0;
  try {
    // The query does not filter by batch, so batches that send from one mailbox add to the same
    // count, and each compares it with its own max_per_day.
    db::Statement stmt = conn.prepare(
        "SELECT sent_at FROM send_batch_items WHERE state = 'sent' AND lower(mailbox) = lower(?1)");
    stmt.bind_all(mailbox);
    const std::int64_t today = cap_day(pass_time);
    while (stmt.step()) {
      try {
        if (cap_day(stmt.column_int(0)) == today) ++count;
      } catch (const core::AppError&) {
        // A send time that does not read does not count.
      }
    }
  } catch (const core::AppError&) {
    return 0;
  }
  return count;
}

// Leaving 'pending' is what lets the batch move on, as the next pass picks among pending items
// only. The draft itself is not touched.
void skip_item(db::Connection& conn, std::int64_t batch_id, std::int64_t draft_id,
               const std::string& reason) {
  db::Statement skip = conn.prepare(
      "UPDATE send_batch_items SET state = 'skipped', reason = ?3 WHERE batch_id = ?1 AND draft_id = ?2");
  skip.bind_all(batch_id, draft_id, reason);
  skip.run();
}

// What one due batch does in this pass; answers nothing, reports through the store and the log.
void step_batch(const mail::compose::SendHooks& hooks, db::Db& db, core::AppHandle& app,
                const db::ApprovedBatchRow& batch, std::int64_t pass_time, const BatchPacing& pacing) {
  const std::string tag = "batch: " + std::to_string(batch.id);
  // Holds a value only when a draft is ready to send; every other way out of the locked block
  // leaves it empty and ends the step. `next` and `changed` are set inside the block and read
  // after it.
  std::optional<mail::compose::AiDraftSend> prepared;
  NextDraft next;
  bool changed = false;
  try {
    prepared = db::lock_db(db, [&](db::Connection& conn) -> std::optional<mail::compose::AiDraftSend> {
      std::optional<NextDraft> found;
      try {
        // The lowest draft id goes first, so a batch sends in ascending order of draft id.
        db::Statement stmt = conn.prepare(
            "SELECT draft_id, recipient, draft_hash, written_at FROM send_batch_items WHERE batch_id = ?1 "
            "AND "
            "state = 'pending' ORDER BY draft_id LIMIT 1");
        stmt.bind_all(batch.id);
        if (stmt.step())
          found = NextDraft{stmt.column_int(0), stmt.column_text(1), stmt.column_optional_text(2),
                            stmt.column_optional_int(3)};
      } catch (const core::AppError&) {
        found.reset();
      }
      if (!found) {
        db::Statement done =
            conn.prepare("UPDATE send_batches SET state = 'done', updated_at = ?2 WHERE id = ?1");
        done.bind_all(batch.id, pass_time);
        done.run();
        core::append_debug_log(tag + " done");
        changed = true;
        return std::nullopt;
      }
      next = *found;
      std::optional<std::string> reason = skip_reason(conn, next, pass_time);
      std::optional<mail::compose::AiDraftSend> ready;
      if (!reason) {
        // A draft that cannot be loaded is skipped with the error text. Left pending, it would be
        // picked again on each pass as the lowest id and hold up the drafts behind it.
        try {
          ready = mail::compose::load_ai_draft_for_send(conn, next.draft_id, hooks);
        } catch (const core::AppError& e) {
          reason = "could not be prepared: " + e.text();
        }
      }
      if (reason) {
        skip_item(conn, batch.id, next.draft_id, *reason);
        core::append_debug_log(tag + " draft " + std::to_string(next.draft_id) + " skipped: " + *reason);
        changed = true;
        return std::nullopt;
      }
      // The cap comes last because the mailbox is known only once the draft is loaded. At the cap
      // nothing is written, so the item stays pending for a later pass. With max_per_day 30, a
      // count of 29 still sends and 30 does not.
      if (sent_today(conn, ready->account.email, pass_time) >= batch.max_per_day) return std::nullopt;
      return ready;
    });
  } catch (const core::AppError&) {
    // The lock was poisoned or a statement failed: this batch waits for the next pass.
  }
  if (changed) app.events().emit("batches-updated", nullptr);
  if (!prepared) return;

  const std::string draft_tag = tag + " draft " + std::to_string(next.draft_id);
  // A copy, so the hook set below belongs to this send alone and does not reach the shared hooks.
  // It captures locals by reference and must not be called after this function returns.
  mail::compose::SendServices services = hooks.services;
  // The record tells the next start that this draft may have reached the server, so a desk
  // stopped before the item is marked never sends it a second time.
  services.at_end_of_data = [&](const std::string& message_id) {
    db::lock_db(db, [&](db::Connection& conn) {
      db::record_send_handover(conn, kBatchRoad, next.draft_id, message_id, prepared->account.email,
                               core::unix_seconds_now());
    });
  };
  const auto started = std::chrono::steady_clock::now();
  std::string message_id;
  try {
    message_id = mail::compose::send_mail_smtp(prepared->account, prepared->mail, services);
  } catch (const core::AppError& e) {
    // The item is skipped instead of retried, because an error can also arrive after the server
    // has taken the message, and a second try could then deliver it twice. The batch goes on with
    // its next draft after the delay.
    try {
      db::lock_db(db, [&](db::Connection& conn) {
        skip_item(conn, batch.id, next.draft_id,
                  "the mail server refused it (" + e.text() +
                      "); check Sent before sending it yourself, it is still in Drafts");
        db::Statement later = conn.prepare("UPDATE send_batches SET next_send_at = ?2 WHERE id = ?1");
        later.bind_all(batch.id, core::unix_seconds_now() + kRetryAfterFailure);
        later.run();
        db::clear_send_handover(conn, kBatchRoad, next.draft_id);
      });
    } catch (const core::AppError&) {
    }
    core::append_debug_log(draft_tag + " FAILED: " + e.text());
    app.events().emit("batches-updated", nullptr);
    return;
  }
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();

  // Runs before the item is marked. If the marking fails or the app stops in between, the
  // drafts_gone row lets resolve_batch_handovers settle the item as sent, not as unknown.
  mail::compose::after_ai_send(hooks, db, app, next.draft_id, prepared->account.id, prepared->mail,
                               message_id);
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      // The pause counts from the end of the send, not from pass_time: finished at 1000 with a
      // pause of 150, the batch is next due at 1150.
      const std::int64_t pause = pacing(core::clock().now_nanos());
      const std::int64_t now = core::unix_seconds_now();
      db::Statement sent = conn.prepare(
          "UPDATE send_batch_items SET state = 'sent', message_id = ?3, sent_at = ?4, mailbox = ?5 WHERE "
          "batch_id "
          "= ?1 AND draft_id = ?2");
      sent.bind_all(batch.id, next.draft_id, message_id, now, prepared->account.email);
      sent.run();
      db::Statement paced =
          conn.prepare("UPDATE send_batches SET next_send_at = ?2, updated_at = ?3 WHERE id = ?1");
      paced.bind_all(batch.id, now + pause, now);
      paced.run();
      // Cleared last, so an error in either update above leaves the record in place for the next
      // start.
      db::clear_send_handover(conn, kBatchRoad, next.draft_id);
    });
  } catch (const core::AppError&) {
    // The record stays; the next start sets the item from the drafts_gone row after_ai_send wrote.
  }
  core::append_debug_log(draft_tag + " sent to " + prepared->mail.to + " from " + prepared->account.email +
                         " in " + std::to_string(millis) + "ms");
  app.events().emit("batches-updated", nullptr);
}

}  // namespace

bool send_window_open(std::int64_t pass_time) {
  const std::int64_t t = pass_time + kZoneOffset;
  const std::int64_t day = core::floor_div(t, kDay);
  const std::int64_t hour = core::floor_mod(t, kDay) / 3600;
  // Day 0 was a Thursday, so adding 3 makes Monday 0 and Friday 4. For pass_time 25200 (07:00 UTC
  // on day 0), t is 28800, the weekday is 3 and the hour is 8, so the window is open. Hour 17 is
  // included, which keeps it open until 17:59:59.
  return core::floor_mod(day + 3, 7) <= 4 && hour >= 8 && hour <= 17;
}

// 82799 gives day 0 and 82800, which is 23:00 UTC, gives day 1. Rounding down keeps days the same
// length for times before 1970 as well.
std::int64_t cap_day(std::int64_t t) {
  return core::floor_div(t + kZoneOffset, kDay);
}

// The shifts scatter nearby clock readings over the range. The remainder runs from 0 to 180, so
// the result runs from 120 to 300. A reading of zero or less leaves the starting value unmixed and
// gives the same pause each time.
std::int64_t pacing_pause(std::int64_t now_nanos) {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  if (now_nanos > 0) x ^= static_cast<std::uint64_t>(now_nanos);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return 120 + static_cast<std::int64_t>(x % 181);
}

void run_batch_step(const mail::compose::SendHooks& hooks, db::Db& db, core::AppHandle& app,
                    std::int64_t pass_time, const BatchPacing& pacing) {
  if (!send_window_open(pass_time)) return;
  std::vector<db::ApprovedBatchRow> batches;
  try {
    // The list is read under its own hold of the lock, which ends before the loop, because
    // step_batch takes the lock itself and sends without it.
    batches = db::lock_db(db, [](db::Connection& conn) {
      ensure_batch_tables(conn);
      return db::query_approved_batches(conn);
    });
  } catch (const core::AppError&) {
    return;
  }
  for (const db::ApprovedBatchRow& batch : batches) {
    // A missing time does not hold a batch back, and both limits are inclusive: at pass_time 1000
    // a next_send_at of 1000 is due and 1001 waits.
    const bool due = (!batch.start_at || *batch.start_at <= pass_time) &&
                     (!batch.next_send_at || *batch.next_send_at <= pass_time);
    if (due) step_batch(hooks, db, app, batch, pass_time, pacing);
  }
}

}  // namespace taveno::outreach
