#include "leads/sequence_status.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sent_record.hpp"
#include "db/sqlite.hpp"
#include "leads/addresses.hpp"
#include "leads/reply_sweep.hpp"
#include "leads/run_statement.hpp"

namespace taveno::leads {

namespace {

void stop_sequence(db::Connection& c, std::int64_t seq_id) {
  run_one(c, "UPDATE sequences SET status='stopped' WHERE id=?1", seq_id);
  run_one(c,
          "UPDATE sequence_touches SET status='stopped' WHERE sequence_id=?1 AND status IN "
          "('scheduled','sending')",
          seq_id);
  std::optional<std::int64_t> lead;
  try {
    db::Statement read = c.prepare("SELECT lead_id FROM sequences WHERE id=?1");
    read.bind_all(seq_id);
    if (read.step()) lead = read.column_int(0);
  } catch (const core::AppError&) {
    return;
  }
  if (!lead) return;
  // A bounced address stays bounced: every bounce guard reads that status, and a stop must not
  // open the way to mailing a dead inbox again.
  run_one(c, "UPDATE leads SET status='stopped' WHERE id=?1 AND status <> 'bounced'", *lead);
}

}  // namespace

std::optional<std::string> lead_closed_reason(db::Connection& conn, std::int64_t seq_id, bool parked_counts) {
  try {
    db::Statement stmt = conn.prepare(
        "SELECT CASE WHEN l.outcome = 'won' THEN 'they are already your client' "
        "WHEN l.outcome = 'not_interested' THEN 'they told you they are not interested' "
        "WHEN l.outcome = 'archived' THEN 'you archived them' "
        "WHEN ?2 AND l.outcome = 'not_now' THEN 'you parked them yourself — clear that first' "
        "WHEN l.replied_at IS NOT NULL THEN 'they have already replied to you' "
        "WHEN l.status = 'bounced' THEN 'their address bounced' ELSE NULL END "
        "FROM sequences s JOIN leads l ON l.id = s.lead_id WHERE s.id = ?1");
    stmt.bind_all(seq_id, parked_counts ? 1 : 0);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_optional_text(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

bool sequence_address_is_plain(db::Connection& conn, std::int64_t seq_id) {
  try {
    db::Statement read = conn.prepare(
        "SELECT COALESCE(l.email,'') FROM sequences s JOIN leads l ON l.id = s.lead_id WHERE s.id = ?1");
    read.bind_all(seq_id);
    return read.step() && is_plain_lead_address(read.column_text(0));
  } catch (const core::AppError&) {
    return false;
  }
}

void set_sequence_status(db::Db& db, std::int64_t seq_id, const std::string& status) {
  const char* guarded = nullptr;
  if (status == "paused") {
    guarded = "UPDATE sequences SET status='paused' WHERE id=?1 AND status='active'";
  } else if (status == "active") {
    // As a resume does: the reason it was paused is over.
    guarded = "UPDATE sequences SET status='active', stop_reason=NULL WHERE id=?1 AND status='paused'";
  } else if (status != "stopped") {
    throw core::AppError::other("Unknown sequence status.");
  }
  db::lock_db(db, [&](db::Connection& c) {
    // Going back to active sends to the stored address as it stands, as a resume does.
    if (status == "active" && !sequence_address_is_plain(c, seq_id))
      throw core::AppError::other(kUnreadableAddressText);
    // As a resume does: what went out after a restored backup was made is marked sent first.
    if (status == "active") db::settle_sent_touches(c, seq_id);
    if (guarded) {
      run_one(c, guarded, seq_id);
    } else {
      stop_sequence(c, seq_id);
    }
  });
}

namespace {

// The sequence a re-plan may take up, or the refusal: it must exist, not have bounced and have
// run its course; started at once, it must go to a plain address. Answers the lead's id.
std::int64_t replan_target(db::Connection& c, std::int64_t seq_id, bool start) {
  std::string status;
  std::int64_t lead_id = 0;
  try {
    db::Statement read = c.prepare("SELECT status, lead_id FROM sequences WHERE id=?1");
    read.bind_all(seq_id);
    if (!read.step()) throw core::AppError::other("no row");
    status = read.column_text(0);
    lead_id = read.column_int(1);
  } catch (const core::AppError&) {
    throw core::AppError::other("That sequence no longer exists.");
  }
  if (status == "bounced") {
    throw core::AppError::other(
        "That address bounced — writing to it again costs you sending reputation. Fix the address on the "
        "lead first.");
  }
  if (status != "done" && status != "stopped") {
    throw core::AppError::other(
        "That sequence hasn't finished yet. Replanning is for a cadence that ran out with no answer — "
        "pause "
        "or stop it first if you want to start over.");
  }
  // Started at once, the new run goes to the stored address as it stands.
  if (start && !sequence_address_is_plain(c, seq_id)) throw core::AppError::other(kUnreadableAddressText);
  return lead_id;
}

}  // namespace

void replan_sequence(db::Db& db, std::int64_t seq_id, const std::vector<db::TouchInput>& touches,
                     const std::vector<std::int64_t>& send_ats, bool start) {
  if (touches.empty() || (start && send_ats.size() != touches.size())) {
    throw core::AppError::other("Nothing to schedule — that route has no copy yet.");
  }
  // A sequence the re-plan would refuse is refused before the sweep runs; the checks run again
  // in the hold that writes, since another command may have changed the sequence meanwhile.
  db::lock_db(db, [&](db::Connection& c) { replan_target(c, seq_id, start); });
  // A reply that arrived but was not booked yet must close the lead before it is judged. The
  // sweep takes the store lock in slices of its own, between the two holds of the re-plan.
  run_reply_sweep(db, core::unix_seconds_now());
  db::lock_db(db, [&](db::Connection& c) {
    const std::int64_t lead_id = replan_target(c, seq_id, start);
    if (const std::optional<std::string> reason = lead_closed_reason(c, seq_id, true)) {
      throw core::AppError::other("Not replanning this one — " + *reason +
                                  ". A replan is only for a buyer who never answered.");
    }
    std::int64_t last = 0;
    try {
      db::Statement top =
          c.prepare("SELECT COALESCE(MAX(step), 0) FROM sequence_touches WHERE sequence_id=?1");
      top.bind_all(seq_id);
      if (top.step()) last = top.column_int(0);
    } catch (const core::AppError&) {
      last = 0;
    }
    db::Statement insert = c.prepare(
        "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7)");
    for (std::size_t i = 0; i < touches.size(); ++i) {
      const db::TouchInput& t = touches[i];
      insert.reset();
      insert.bind_all(seq_id, last + 1 + static_cast<std::int64_t>(i), t.day_offset, t.subject, t.body,
                      start ? "scheduled" : "pending",
                      start ? std::optional<std::int64_t>(send_ats[i]) : std::nullopt);
      insert.run();
    }
    db::Statement seq = c.prepare("UPDATE sequences SET status=?2, runs = COALESCE(runs,1) + 1 WHERE id=?1");
    seq.bind_all(seq_id, start ? "active" : "draft");
    seq.run();
    run_one(c, "UPDATE leads SET status='in_sequence' WHERE id=?1", lead_id);
  });
}

nlohmann::ordered_json set_sequence_status_command(const core::Args& args, core::Ctx& ctx) {
  set_sequence_status(ctx.db(), args.integer("seqId"), args.text("status"));
  return nullptr;
}

nlohmann::ordered_json replan_sequence_command(const core::Args& args, core::Ctx& ctx) {
  replan_sequence(ctx.db(), args.integer("seqId"), args.records<db::TouchInput>("touches"),
                  args.integers("sendAts"), args.opt_boolean("start").value_or(true));
  return nullptr;
}

}  // namespace taveno::leads
