/*
 * Runs one pass of the outreach engine: it judges the active sequences, claims the touches that
 * are due and hands the claimed jobs to the sender. The run method goes in a fixed order: bodies
 * and paused agents are read first, decide then loads the lookups and visits each sequence, and
 * only after that do stop reports and sends start. Mailbox senders, accounts, connection results
 * and budgets are looked up on first need and kept in the pass object, so sequences that share a
 * mailbox also share its remaining budget. Each tick builds a new pass, so none of these cached
 * answers reach the next one.
 */
#include "outreach/engine_pass.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "cloud/relay_services.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "leads/eligibility.hpp"
#include "outreach/bounce_pause.hpp"
#include "outreach/inbox_catch_up.hpp"
#include "outreach/judged_bodies.hpp"

namespace taveno::outreach {
namespace {

constexpr std::int64_t kDay = 86400;
// A gap of more than 14 days between two sends starts the warm-up again.
constexpr std::int64_t kStreakGap = 1209601;
// The first day of a warm-up allows 10 sends, and each whole day after it adds 2.
constexpr std::int64_t kWarmUpStart = 10;

// An empty `key` means the statement takes no parameter, and binding is skipped. A missing row and
// a failed read both give nullopt, so callers fall back to their default in either case.
std::optional<std::string> setting(db::Connection& conn, std::string_view sql, std::string_view key) {
  try {
    db::Statement read = conn.prepare(sql);
    if (!key.empty()) read.bind_all(key);
    if (!read.step()) return std::nullopt;
    return read.column_optional_text(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

// Zero and negative values count as not set: a stored cap of 0 gives the fallback cap and does not
// stop sending.
std::optional<std::int64_t> positive(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<std::int64_t> value = parse_setting_integer(*text);
  if (!value || *value < 1) return std::nullopt;
  return value;
}

// Lowers ASCII letters only, as SQLite's built-in lower() does, so a mailbox lowered here can be
// compared with the lower(sent_from) used in the queries below.
std::string lowered(std::string_view text) {
  return core::ascii_lower(core::trim_white_space(text));
}

}  // namespace

// The whole trimmed text must be one integer that fits 64 bits: "12" and "+12" give 12, while "12
// a day", an empty text and an overflowing number give nullopt.
std::optional<std::int64_t> parse_setting_integer(std::string_view text) {
  std::string_view digits = core::trim_white_space(text);
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped. The test for
  // '-' keeps "+-5" from being read as -5.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t global_daily_cap(db::Connection& conn) {
  return positive(setting(conn, "SELECT value FROM settings WHERE key='outreach_daily_cap'", ""))
      .value_or(kDefaultDailyCap);
}

// The mailbox's own cap replaces the global one and may be higher than it. For an empty mailbox
// nothing is bound, the key compared becomes NULL and matches no row, so the global cap applies.
std::int64_t mailbox_daily_cap(db::Connection& conn, std::string_view mailbox, std::int64_t global_cap) {
  return positive(setting(conn, "SELECT value FROM settings WHERE key = 'outreach_daily_cap:' || ?1",
                          lowered(mailbox)))
      .value_or(global_cap);
}

// Counts over a rolling 24 hours, not a calendar day, and adds the sends kept in removed_sends to
// those still in sequence_touches. `mailbox` must already be lower-cased, because only the stored
// side is lowered in the query.
std::int64_t sent_in_last_day(db::Connection& conn, std::string_view mailbox, std::int64_t now) {
  try {
    db::Statement count = conn.prepare(
        "SELECT (SELECT COUNT(*) FROM sequence_touches WHERE status='sent' AND sent_at >= ?1 AND "
        "lower(COALESCE(sent_from,'')) = ?2) + (SELECT COUNT(*) FROM removed_sends WHERE sent_at >= ?1 AND "
        "lower(COALESCE(sent_from,'')) = ?2)");
    count.bind_all(now - kDay, std::string(mailbox));
    return count.step() ? count.column_int(0) : 0;
  } catch (const core::AppError&) {
    return 0;
  }
}

// Gives the warm-up's daily limit, or nullopt when no such limit applies. With sends on days 0, 5
// and 30, the 25-day gap restarts the warm-up at day 30, so on day 33 the limit is 10 + 2 * 3 =
// 16.
std::optional<std::int64_t> warm_up_limit(db::Connection& conn, std::string_view mailbox, std::int64_t now) {
  std::vector<std::int64_t> times;
  try {
    db::Statement read = conn.prepare(
        "SELECT sent_at FROM sequence_touches WHERE status='sent' AND sent_at > 0 AND "
        "lower(COALESCE(sent_from,'')) = ?1 UNION ALL SELECT sent_at FROM removed_sends WHERE sent_at > 0 "
        "AND lower(COALESCE(sent_from,'')) = ?1 ORDER BY sent_at");
    read.bind_all(std::string(mailbox));
    while (read.step()) times.push_back(read.column_int(0));
  } catch (const core::AppError&) {
    // A read that fails midway may have left some times behind, and a streak worked out from part
    // of the history would start at the wrong send.
    times.clear();
  }
  if (times.empty()) {
    // Touches sent before the sending mailbox was recorded: the mailbox is no longer young.
    try {
      db::Statement legacy = conn.prepare(
          "SELECT EXISTS(SELECT 1 FROM sequence_touches WHERE status='sent' AND sent_at > 0 AND "
          "COALESCE(sent_from,'') = '') OR EXISTS(SELECT 1 FROM removed_sends WHERE sent_at > 0 AND "
          "COALESCE(sent_from,'') = '')");
      if (legacy.step() && legacy.column_int(0) == 1) return std::nullopt;
    } catch (const core::AppError&) {
    }
    return kWarmUpStart;
  }
  // The times are in ascending order, so the last long gap wins and `start` ends as the first send
  // of the current streak.
  std::int64_t start = times.front();
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] >= kStreakGap) start = times[i];
  // The silence since the latest send counts as a gap too: a mailbox that comes back after it
  // starts again at 10.
  if (now - times.back() >= kStreakGap) start = now;
  // A start later than `now` counts as day 0, so the limit does not fall below 10.
  const std::int64_t days = now > start ? (now - start) / kDay : 0;
  return kWarmUpStart + 2 * days;
}

OutreachPass::OutreachPass(core::AppHandle& app, db::Db& db, TouchSending sending, PassSlices slices)
    : app_(app), db_(db), sending_(std::move(sending)), writer_(db, std::move(slices)) {}

void OutreachPass::read_paused_agents() {
  db::lock_db(db_, [&](db::Connection& conn) {
    try {
      db::Statement read =
          conn.prepare("SELECT key FROM settings WHERE key LIKE 'outreach_paused:agent:%' AND value='1'");
      while (read.step()) {
        const std::string key = read.column_text(0);
        // The agent's id is the part of the key after its last colon.
        paused_agents_.insert(key.substr(key.rfind(':') + 1));
      }
    } catch (const core::AppError&) {
      paused_agents_.clear();
    }
  });
}

// The agent's sender is resolved once per pass, and sequences without an agent share one entry of
// their own. The result is empty when no sender can be resolved.
std::string OutreachPass::sending_mailbox(const db::ActiveSequenceRow& seq) {
  // A sequence keeps the mailbox it started from, whatever the agent's setting says now.
  if (const std::optional<std::string> last = touches_of(checks_, seq.id).last_mailbox()) {
    std::string from = lowered(*last);
    if (!from.empty()) return from;
  }
  auto known = senders_.find(seq.agent_id);
  if (known == senders_.end()) {
    std::optional<std::string_view> agent;
    if (seq.agent_id) agent = *seq.agent_id;
    std::string sender = reader_->read([&](db::Connection& conn) {
      return lowered(leads::resolve_outreach_sender(conn, agent).value_or(""));
    });
    known = senders_.emplace(seq.agent_id, std::move(sender)).first;
  }
  return known->second;
}

// A mailbox without an account is remembered as well, so the lookup is not repeated for it.
std::optional<std::int64_t> OutreachPass::account_of(const std::string& mailbox) {
  auto known = accounts_.find(mailbox);
  if (known == accounts_.end()) {
    const std::optional<std::int64_t> id =
        reader_->read([&](db::Connection& conn) { return leads::find_account_by_email(conn, mailbox); });
    known = accounts_.emplace(mailbox, id).first;
  }
  return known->second;
}

// Loads the account only to see whether that succeeds; the result is dropped, and an AppError
// means not connected. The answer then holds for the whole pass.
bool OutreachPass::mailbox_connected(const std::string& mailbox) {
  auto at = connected_.find(mailbox);
  if (at != connected_.end()) return at->second;
  bool ok = false;
  if (const std::optional<std::int64_t> id = account_of(mailbox); id && sending_.load_account) {
    ok = writer_.live([&](db::Connection& conn) {
      try {
        sending_.load_account(conn, *id);
        return true;
      } catch (const core::AppError&) {
        return false;
      }
    });
  }
  return connected_.emplace(mailbox, ok).first->second;
}

bool OutreachPass::inbox_behind(const std::string& mailbox) {
  if (behind_.empty()) return false;
  const std::optional<std::int64_t> id = account_of(mailbox);
  // A mailbox without an account is not reported as behind; mailbox_connected turns it down
  // afterwards.
  if (!id || !behind_.contains(*id)) return false;
  core::log_throttled("outreach-inbox-behind-" + mailbox,
                      "outreach: the INBOX of " + mailbox +
                          " could not be brought up to date this pass \u2014 no touch goes out from it "
                          "until it is, so an unread answer cannot be missed");
  return true;
}

// Returns a reference to the stored counter, so what one sequence takes is gone for the next one
// on the same mailbox. With a cap of 50, a warm-up limit of 16 and 4 sends in the last day, 12 are
// left; a bounce pause leaves 0.
std::int64_t& OutreachPass::budget(const std::string& mailbox) {
  auto at = budgets_.find(mailbox);
  if (at != budgets_.end()) return at->second;
  // Read as the store stands after every decision before it: a bounce recorded earlier in this
  // pass counts towards the mailbox's bounce pause.
  std::optional<BounceCounts> paused;
  const std::int64_t left = writer_.live([&](db::Connection& conn) {
    std::int64_t limit = mailbox_daily_cap(conn, mailbox, global_cap_);
    const std::int64_t sent = sent_in_last_day(conn, mailbox, now_);
    if (const std::optional<std::int64_t> warm = warm_up_limit(conn, mailbox, now_))
      limit = std::min(limit, *warm);
    paused = check_mailbox_bounce_pause(conn, mailbox, now_);
    return paused ? 0 : limit - sent;
  });
  if (paused) {
    // Said every pass for as long as the pause lasts; once an hour is enough.
    core::log_throttled("outreach-bounce-pause-" + mailbox,
                        "outreach: " + mailbox + " paused for bounces (" + std::to_string(paused->bounced) +
                            " of " + std::to_string(paused->conversations) + " conversations)");
  }
  // Sends may already exceed a lowered limit: 20 sent against 16 gives -4, stored as 0.
  return budgets_.emplace(mailbox, std::max<std::int64_t>(left, 0)).first->second;
}

void OutreachPass::visit(const db::ActiveSequenceRow& seq) {
  if (!check_replies_bounces_away(*reader_, checks_, seq, writer_)) return;
  const LeadVerdict verdict = check_lead(checks_, seq, writer_);
  if (!verdict.go) return;
  // The pause is tested after the checks, so replies, bounces and refusals are still recorded for
  // a paused agent's sequences; only the touch is held back.
  if (seq.agent_id && paused_agents_.contains(*seq.agent_id)) return;

  const std::string mailbox = sending_mailbox(seq);
  if (inbox_behind(mailbox)) return;
  const std::optional<std::int64_t> due = touches_of(checks_, seq.id).due(now_);
  // A touch that cannot go out must not take a claim or a unit from those that can.
  if (!mailbox_connected(mailbox)) {
    if (due)
      core::log_throttled("outreach-no-inbox-" + std::to_string(*due),
                          no_inbox_line(*due, seq.email, mailbox, seq.agent_id));
    return;
  }
  // Worked out before `due` is tested, so a bounce pause is logged even when this sequence has
  // nothing to send.
  std::int64_t& left = budget(mailbox);
  // The mailbox's budget and the claim limit are separate: `claims_` counts over all mailboxes of
  // the pass.
  if (left <= 0 || claims_ >= kClaimsPerPass) return;
  // Nothing was due when the pass read the touches: no claim to try.
  if (!due) return;

  TouchChoice choice;
  choice.sequence = seq.id;
  choice.lead = seq.lead_id;
  choice.address = seq.email;
  choice.agent = seq.agent_id;
  choice.mailbox = mailbox;
  choice.first_touch = verdict.first_touch;
  TouchCounters counters;
  counters.take_unit = [&] { --left; };
  counters.give_back_unit = [&] { ++left; };
  counters.count_claim = [&](int n) { claims_ += n; };
  // The claim reads the touch as it is now and names the states it leaves.
  const TouchTurn turn = writer_.live([&](db::Connection& conn) {
    return prepare_touch(conn, now_, choice, counters, checks_.written_to, jobs_);
  });
  // A refusal changes what is stored without a send, so it has to be noted for run to emit its
  // event.
  if (turn == TouchTurn::AddressRefused) checks_.changed = true;
}

// Sets `reader_` for the helpers that visit calls and clears it before returning, since the reader
// belongs to run. False means the active sequences could not be read and nothing was visited.
bool OutreachPass::decide(PassReader& reader) {
  now_ = core::unix_seconds_now();
  reader_ = &reader;
  std::vector<db::ActiveSequenceRow> sequences;
  try {
    sequences = load_check_data(reader, writer_, checks_, now_);
  } catch (const core::AppError& e) {
    core::append_debug_log("outreach: could not read the active sequences: " + e.text());
    reader_ = nullptr;
    return false;
  }
  global_cap_ = reader.read([](db::Connection& conn) { return global_daily_cap(conn); });
  for (const db::ActiveSequenceRow& seq : sequences) visit(seq);
  // The checks queue their writes, so those still waiting are stored here, before run goes on to
  // the reports and sends.
  writer_.flush();
  reader.end();
  reader_ = nullptr;
  stop_reports_ = take_stop_reports(checks_);
  return true;
}

// True means that something changed or was sent and the event went out; false covers both a quiet
// pass and a failed one.
bool OutreachPass::run() {
  if (auto catch_up = app_.state().get<InboxCatchUp>()) behind_ = catch_up->behind();
  PassReader reader(db_);
  fetch_bodies_to_judge(db_, reader);
  try {
    read_paused_agents();
    if (!decide(reader)) return false;
  } catch (const core::AppError&) {
    return false;  // the store lock is poisoned
  }
  // The future is only for tests; the report logs its own outcome.
  for (const StopReport& report : stop_reports_)
    (void)cloud::spawn_stop_reply_report(report.address, report.company);
  // Passes on the newest message row known when the replies were indexed, so mail stored since
  // then can be noticed before a send.
  if (!jobs_.empty()) sent_ = send_outreach_jobs(db_, sending_, jobs_, checks_.messages_seen);
  if (!checks_.changed && !sent_) return false;
  app_.events().emit("sequences-updated", nullptr);
  return true;
}

// The shared pointer keeps the store alive until the pass has ended; without a registered store
// there is no pass.
bool run_outreach_tick(core::AppHandle& app, const TouchSending& sending, const PassSlices& slices) {
  std::shared_ptr<db::Db> db = app.state().get<db::Db>();
  if (!db) return false;
  return OutreachPass(app, *db, sending, slices).run();
}

bool run_outreach_tick(core::AppHandle& app, const TouchSending& sending) {
  return run_outreach_tick(app, sending, PassSlices{});
}

bool run_outreach_tick(core::AppHandle& app) {
  return run_outreach_tick(app, desk_touch_sending(app));
}

}  // namespace taveno::outreach
