#include "outreach/sequence_activation.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/sent_record.hpp"
#include "db/sqlite.hpp"
#include "leads/addresses.hpp"
#include "leads/eligibility.hpp"
#include "leads/mail_domains.hpp"
#include "leads/run_statement.hpp"
#include "leads/sequence_status.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::outreach {

namespace {

using leads::run_one;

// The first column of the statement's first row, or nothing when it fails or finds none.
template <class T, class Read>
std::optional<T> read_one(db::Connection& c, const char* sql, std::int64_t id, Read&& read) {
  try {
    db::Statement stmt = c.prepare(sql);
    stmt.bind_all(id);
    if (!stmt.step()) return std::nullopt;
    return read(stmt);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

std::string lead_address(db::Connection& c, std::int64_t seq_id) {
  return read_one<std::string>(
             c,
             "SELECT COALESCE(l.email,'') FROM sequences s JOIN leads l ON l.id = s.lead_id WHERE s.id = ?1",
             seq_id, [](db::Statement& s) { return s.column_text(0); })
      .value_or("");
}

std::optional<std::int64_t> lead_of(db::Connection& c, std::int64_t seq_id) {
  return read_one<std::int64_t>(c, "SELECT lead_id FROM sequences WHERE id=?1", seq_id,
                                [](db::Statement& s) { return s.column_int(0); });
}

// The refusals that come before the lead is judged: a plain address, and a sending inbox
// chosen and connected.
void check_sender(db::Connection& c, std::int64_t seq_id) {
  if (!leads::sequence_address_is_plain(c, seq_id))
    throw core::AppError::other(leads::kUnreadableAddressText);
  const std::optional<std::string> agent = read_one<std::string>(
      c, "SELECT l.agent_id FROM sequences s JOIN leads l ON l.id = s.lead_id WHERE s.id = ?1", seq_id,
      [](db::Statement& s) {
        return std::string(core::trim_white_space(s.column_optional_text(0).value_or("")));
      });
  const std::optional<std::string> sender = leads::resolve_outreach_sender(
      c, agent && !agent->empty() ? std::optional<std::string_view>(*agent) : std::nullopt);
  if (!sender) {
    throw core::AppError::other(
        "Choose the inbox this agent sends from before starting a sequence — open it under Agents, then "
        "Tuning.");
  }
  if (!leads::find_account_by_email(c, *sender)) {
    throw core::AppError::other("Connect " + *sender +
                                " as an inbox first — that's the address this sequence would send from. You "
                                "can change it under Agents, then Tuning.");
  }
}

}  // namespace

void activate_sequence(db::Db& db, std::int64_t seq_id, const std::vector<std::int64_t>& send_ats) {
  db::lock_db(db, [&](db::Connection& c) { check_sender(c, seq_id); });
  // A reply that arrived but was not booked yet must close this draft before it is judged. The
  // sweep takes the store lock in slices of its own; the checks run again in the hold that
  // writes, since another command may have changed the lead or the inboxes meanwhile.
  mark_replied_leads(db, core::unix_seconds_now());
  db::lock_db(db, [&](db::Connection& c) {
    check_sender(c, seq_id);
    if (const std::optional<std::string> reason = leads::lead_closed_reason(c, seq_id, false)) {
      throw core::AppError::other(
          "Not starting this one — " + *reason +
          ". Reply to them yourself instead; sending another cold email after that is how "
          "outreach reads as automated.");
    }
    // Only the lead's own company is looked up: a map of every closed company costs a read of
    // each closing lead, tens of milliseconds at full size, and this hold also writes.
    const std::string domain = leads::email_domain(lead_address(c, seq_id));
    if (const std::optional<std::string> who = leads::company_domain_block(c, domain)) {
      throw core::AppError::other("Not starting this one — " + *who +
                                  ". One conversation per company: reply to them there instead.");
    }
    const std::vector<std::int64_t> pending = db::query_ids(c, db::kPendingTouchIdsQuery, seq_id);
    if (pending.empty() || pending.size() != send_ats.size()) {
      throw core::AppError::other("Couldn't schedule this sequence — please re-open it and try again.");
    }
    db::Statement schedule =
        c.prepare("UPDATE sequence_touches SET send_at=?1, sent_at=NULL, status='scheduled' WHERE id=?2");
    for (std::size_t i = 0; i < pending.size(); ++i) {
      schedule.reset();
      schedule.bind_all(send_ats[i], pending[i]);
      schedule.run();
    }
    run_one(c, "UPDATE sequences SET status='active' WHERE id=?1", seq_id);
  });
}

void resume_sequence(db::Db& db, std::int64_t seq_id) {
  db::lock_db(db, [&](db::Connection& c) {
    const std::optional<std::string> status =
        read_one<std::string>(c, "SELECT status FROM sequences WHERE id=?1", seq_id,
                              [](db::Statement& s) { return s.column_text(0); });
    if (!status) throw core::AppError::other("That sequence no longer exists.");
    if (*status == "bounced") {
      throw core::AppError::other(
          "That address bounced — the mailbox doesn't exist. Resuming would send to a dead inbox and cost "
          "you "
          "sending reputation. Fix the address on the lead first.");
    }
    if (*status == "done") throw core::AppError::other("That sequence already finished every touch.");
    if (!leads::sequence_address_is_plain(c, seq_id))
      throw core::AppError::other(leads::kUnreadableAddressText);
    // A touch that went out after the backup a restore brought back is marked sent first.
    db::settle_sent_touches(c, seq_id);
    db::Statement reschedule = c.prepare(
        "UPDATE sequence_touches SET status='scheduled', send_at = COALESCE(send_at, ?2) WHERE "
        "sequence_id=?1 AND "
        "status IN ('stopped','scheduled','failed')");
    reschedule.bind_all(seq_id, core::unix_seconds_now());
    reschedule.run();
    // Whatever stopped or paused it is over once the person resumes; a reason kept would be
    // shown again, untrue, the next time the sequence pauses.
    run_one(c, "UPDATE sequences SET status='active', stop_reason=NULL WHERE id=?1", seq_id);
    if (const std::optional<std::int64_t> lead = lead_of(c, seq_id)) {
      run_one(c, "UPDATE leads SET status='in_sequence' WHERE id=?1", *lead);
    }
  });
}

void delete_sequence(db::Db& db, std::int64_t seq_id) {
  db::lock_db(db, [&](db::Connection& c) {
    struct State {
      std::string status;
      std::int64_t sent = 0;
      std::int64_t sending = 0;
    };
    const State state =
        read_one<State>(
            c,
            "SELECT s.status, (SELECT COUNT(*) FROM sequence_touches t WHERE t.sequence_id = s.id AND "
            "t.status = 'sent'), (SELECT COUNT(*) FROM sequence_touches t WHERE t.sequence_id = s.id AND "
            "t.status = 'sending') FROM sequences s WHERE s.id=?1",
            seq_id,
            [](db::Statement& s) {
              return State{s.column_text(0), s.column_int(1), s.column_int(2)};
            })
            .value_or(State{});
    // A first touch being mailed right now counts as sent: it may already be with the server,
    // and forgetting it would leave a lead that looks never written to, ready for a new draft
    // whose first mail says the same again.
    const bool started = state.sent > 0 || state.sending > 0;
    if (started && state.status == "draft") {
      // The second run's draft goes; the first run stays on record as finished.
      run_one(c, "DELETE FROM sequence_touches WHERE sequence_id=?1 AND status='pending'", seq_id);
      run_one(c, "UPDATE sequences SET status='done', runs = MAX(1, COALESCE(runs,1) - 1) WHERE id=?1",
              seq_id);
      return;
    }
    const std::optional<std::int64_t> lead = lead_of(c, seq_id);
    if (started) {
      // What went out stays: the daily caps and warm-up, the bounce pause and the checks against
      // writing to the same address or company again all count these touches. A touch being
      // sent right now is kept too; the sender marks it sent by its id.
      run_one(c,
              "DELETE FROM sequence_touches WHERE sequence_id=?1 AND status IN "
              "('pending','scheduled','failed','stopped')",
              seq_id);
      run_one(c, "UPDATE sequences SET status='done' WHERE id=?1", seq_id);
    } else {
      run_one(c, "DELETE FROM sequence_touches WHERE sequence_id=?1", seq_id);
      run_one(c, "DELETE FROM sequences WHERE id=?1", seq_id);
    }
    if (lead) {
      db::Statement back = c.prepare("UPDATE leads SET status=?2 WHERE id=?1 AND status='in_sequence'");
      back.bind_all(*lead, started ? "stopped" : "new");
      back.run();
    }
  });
}

nlohmann::ordered_json activate_sequence_command(const core::Args& args, core::Ctx& ctx) {
  activate_sequence(ctx.db(), args.integer("seqId"), args.integers("sendAts"));
  return nullptr;
}

nlohmann::ordered_json resume_sequence_command(const core::Args& args, core::Ctx& ctx) {
  resume_sequence(ctx.db(), args.integer("seqId"));
  return nullptr;
}

nlohmann::ordered_json delete_sequence_command(const core::Args& args, core::Ctx& ctx) {
  delete_sequence(ctx.db(), args.integer("id"));
  return nullptr;
}

}  // namespace taveno::outreach
