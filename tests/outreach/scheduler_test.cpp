// The scheduler's pass with its steps recorded or made to fail: the order (the snooze wake and
// the fills among them), every second pass's Sent sync with its failure streak, the snooze wake,
// the outbox claim and its event, a poisoned store, and the loop's 45 s pauses on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch_desk.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/rows_working.hpp"
#include "outreach/scheduler.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::Rows;

// Keeps log order and drops other lines. The tests compare the whole list, so an extra "sent
// sync[" line fails them as surely as a missing one.
std::vector<std::string> sent_sync_lines() {
  std::vector<std::string> out;
  for (const auto& line : db::testing::debug_log_messages())
    if (line.starts_with("sent sync[")) out.push_back(line);
  return out;
}

// Records steps in a plain vector without a lock. That holds because the two fills, which the pass
// runs on the command pool, do nothing here; a fill that wrote to `calls` would race with the
// pass.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::int64_t> sent_fails;  // passes at which Sent fails
  // The Sent step reads `state.pass` from here, so a test that uses `sent_fails` must hand this
  // same state to run_scheduler_pass, or the failures fall on the wrong passes.
  SchedulerState state;
  std::uint64_t new_mail = 0;
  bool inbox_fails_for_2 = false;
  // Leaves `ok` false with no error set, which the scheduler reports as a timeout rather than as a
  // folder it could not read.
  bool sent_times_out = false;

  // The lambdas hold `this`, so the Recorder must stay in place and outlive the steps it returns.
  SchedulerSteps steps() {
    SchedulerSteps s;
    s.inbox_sync = [this](core::AppHandle&, db::Db&, std::int64_t id) -> std::uint64_t {
      calls.push_back("INBOX " + std::to_string(id));
      // Thrown after the call is recorded, so the list still shows the attempt on account 2.
      if (inbox_fails_for_2 && id == 2) throw core::AppError::imap("auth error: wrong password");
      return new_mail;
    };
    s.sent_sync = [this](core::AppHandle&, db::Db&, std::int64_t id) {
      calls.push_back("Sent " + std::to_string(id));
      SentSyncResult r;
      r.ok = !sent_times_out;
      // The pass counter already holds the current pass, counted from 1: with {2, 6}, the Sent
      // sync of pass 4 finds no match and stays ok.
      if (std::find(sent_fails.begin(), sent_fails.end(), static_cast<std::int64_t>(state.pass)) !=
          sent_fails.end()) {
        r.ok = false;
        r.error = core::AppError::imap("no Sent folder");
      }
      return r;
    };
    s.prefetch_bodies = [](core::AppHandle&) {};
    s.sent_history_backfill = [](core::AppHandle&) {};
    // Reports success but leaves the row alone, so a claimed row can still be seen as 'sending'
    // after the pass.
    s.outbox_row = [this](core::AppHandle&, db::Db&, const db::DueOutboxRow& row) {
      calls.push_back("outbox " + row.to_addrs);
      return true;
    };
    s.engine_tick = [this](core::AppHandle&) { calls.push_back("engine"); };
    s.bounce_scan = [this](core::AppHandle&, db::Db&, std::int64_t, std::int64_t&) {
      calls.push_back("bounce scan");
    };
    s.batch_step = [this](core::AppHandle&, db::Db&, std::int64_t) { calls.push_back("batch"); };
    return s;
  }
};

// Every step of a pass, in the order it happened, through an application handle whose events
// are steps too: no INBOX sync here stores new mail, so "inbox-updated" is the snooze wake's. The
// fills run on the command pool: the second to run writes "fills", and the steps after them wait
// for both, so "fills" stands where the pass started them.
struct StepLog final : core::AppHandle, core::EventSink {
  core::StateRegistry& state() override { return registry; }
  core::EventSink& events() override { return *this; }
  // Only "inbox-updated" becomes a step. Other events, such as the outbox claim's, are dropped and
  // can't disturb the expected lists.
  void emit(std::string_view name, const nlohmann::json&) override {
    if (name == "inbox-updated") add("snooze");
  }
  void add(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(what);
  }
  // Either fill may finish first, so only the count matters: the first just raises it to 1, the
  // second writes the single "fills" entry and the waiting step can go on.
  void fill_ran() {
    std::lock_guard<std::mutex> g(m);
    if (++fills == 2) calls.push_back("fills");
    cv.notify_all();
  }
  // For a step that comes after the fills: both have run, unless the pass never started them.
  void after_fills(const std::string& what) {
    std::unique_lock<std::mutex> g(m);
    // The wait releases the mutex so that fill_ran can get in. If the fills don't come within 10 s
    // the step is recorded anyway, and the list then fails the comparison instead of the test
    // hanging.
    cv.wait_for(g, std::chrono::seconds(10), [&] { return fills >= 2; });
    calls.push_back(what);
  }
  // Call it between passes. The count must go back to 0: left at 2, the next pass's fills would
  // make it 3 and 4, "fills" would not be written again, and later steps would no longer wait.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    fills = 0;
    return std::exchange(calls, {});
  }

  SchedulerSteps steps() {
    SchedulerSteps s;
    s.inbox_sync = [this](core::AppHandle&, db::Db&, std::int64_t id) -> std::uint64_t {
      add("INBOX " + std::to_string(id));
      return 0;
    };
    s.sent_sync = [this](core::AppHandle&, db::Db&, std::int64_t id) {
      add("Sent " + std::to_string(id));
      SentSyncResult r;
      r.ok = true;
      return r;
    };
    s.prefetch_bodies = [this](core::AppHandle&) { fill_ran(); };
    s.sent_history_backfill = [this](core::AppHandle&) { fill_ran(); };
    s.outbox_row = [this](core::AppHandle&, db::Db&, const db::DueOutboxRow& row) {
      after_fills("outbox " + row.to_addrs);
      return true;
    };
    s.engine_tick = [this](core::AppHandle&) { after_fills("engine"); };
    s.bounce_scan = [this](core::AppHandle&, db::Db&, std::int64_t, std::int64_t&) {
      after_fills("bounce scan");
    };
    s.batch_step = [this](core::AppHandle&, db::Db&, std::int64_t) { after_fills("batch"); };
    return s;
  }

  core::StateRegistry registry;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  int fills = 0;
};

TEST(SchedulerPass, StepsInOrderAndSentOnEverySecondPass) {
  BatchDesk desk;
  // Account 5 is inserted before 2, so the expected "2, 5" shows that accounts are taken by id and
  // not by insertion order.
  desk.exec("INSERT INTO accounts (id, name, email) VALUES (5, 'B', 'b@x.test'), (2, 'A', 'a@x.test')");
  desk.exec(
      "INSERT INTO outbox (account_id, to_addrs, subject, body, attachments_json, send_at, status) VALUES "
      "(2, 'due@x.test', 's', 'b', '[]', " +
      std::to_string(core::unix_seconds_now()) + ", 'pending')");
  // A snooze whose time equals the current second is already due. Each wake uses up its row, so
  // the second pass needs a new one with another uid.
  const auto snooze_due_now = [&](int uid) {
    desk.exec("INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (2, 'INBOX', " +
              std::to_string(uid) + ", " + std::to_string(core::unix_seconds_now()) + ")");
  };
  StepLog log;
  // The pass receives only the handle, so the store has to be reachable through its registry.
  ASSERT_TRUE(log.registry.manage(desk.store));
  SchedulerState state;
  const SchedulerSteps steps = log.steps();
  snooze_due_now(1);
  run_scheduler_pass(log, state, steps);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"INBOX 2", "INBOX 5", "snooze", "fills",
                                                  "outbox due@x.test", "engine", "bounce scan", "batch"}));
  snooze_due_now(2);
  run_scheduler_pass(log, state, steps);
  // Sent runs after both inboxes, not account by account. The outbox step is gone because the
  // first pass claimed the only due row.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"INBOX 2", "INBOX 5", "Sent 2", "Sent 5", "snooze", "fills",
                                                  "engine", "bounce scan", "batch"}));

  // No accounts: everything else still runs. Nothing woke and no mail came: no "inbox-updated".
  desk.exec("DELETE FROM accounts");
  run_scheduler_pass(log, state, steps);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"fills", "engine", "bounce scan", "batch"}));
}

TEST(SchedulerPass, SentFailuresAreExpectedTwiceThenAFault) {
  for (bool success_at_four : {false, true}) {
    BatchDesk desk;
    desk.exec("INSERT INTO accounts (id, name, email) VALUES (2, 'A', 'a@x.test')");
    Recorder r;
    // Six passes hold three Sent syncs, at 2, 4 and 6. One list fails all three; the other lets
    // the one at 4 succeed.
    r.sent_fails = success_at_four ? std::vector<std::int64_t>{2, 6} : std::vector<std::int64_t>{2, 4, 6};
    const SchedulerSteps steps = r.steps();
    for (int i = 0; i < 6; ++i) run_scheduler_pass(*desk.app, r.state, steps);
    // The 90 s in the message is two 45 s pauses, as Sent is synced on every second pass. Failures
    // at 2 and 4 have the same wording and leave one line between them; the third in a row changes
    // the ending and so adds a second line.
    const std::string head = "sent sync[2]: could not read the Sent folder: imap error: no Sent folder ";
    if (success_at_four)
      EXPECT_EQ(sent_sync_lines(), (std::vector<std::string>{head + "(expected, retried in 90 s)"}));
    else
      EXPECT_EQ(sent_sync_lines(), (std::vector<std::string>{head + "(expected, retried in 90 s)",
                                                             head + "(three or more times in a row)"}));
  }
}

TEST(SchedulerPass, AFailingInboxIsSilentAndASentSyncPastItsLimitIsNamed) {
  BatchDesk desk;
  desk.exec("INSERT INTO accounts (id, name, email) VALUES (5, 'B', 'b@x.test'), (2, 'A', 'a@x.test')");
  Recorder r;
  r.inbox_fails_for_2 = true;
  r.sent_times_out = true;
  const SchedulerSteps steps = r.steps();
  run_scheduler_pass(*desk.app, r.state, steps);
  run_scheduler_pass(*desk.app, r.state, steps);
  // Two passes, two syncs of account 5: the exception from account 2, which comes first, doesn't
  // end the round.
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "INBOX 5"), 2);
  // Only the second pass syncs Sent, so each account gets one line, under its own id.
  EXPECT_EQ(sent_sync_lines(),
            (std::vector<std::string>{"sent sync[2]: timed out after 60 s (expected, retried in 90 s)",
                                      "sent sync[5]: timed out after 60 s (expected, retried in 90 s)"}));
  // The INBOX error must not show up in any log line, whatever its prefix.
  for (const auto& line : db::testing::debug_log_messages())
    EXPECT_EQ(line.find("wrong password"), std::string::npos) << line;
}

TEST(SchedulerPass, SnoozeWakesAtItsSecondAndOutboxRowsAreClaimedOnce) {
  BatchDesk desk;
  // Rows are timed around kMonday without setting the clock, so the test relies on the desk's
  // clock standing at that second.
  const std::int64_t now = testing::kMonday;
  desk.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.test')");
  desk.exec(
      "INSERT INTO messages (account_id, folder, uid, seen, date_ts) VALUES (1, 'INBOX', 1, 1, 1), "
      "(1, 'INBOX', 2, 1, 1)");
  // The boundary on both sides: uid 1 is due exactly now and wakes, uid 2 is one second later and
  // stays snoozed.
  desk.exec("INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 1, " +
            std::to_string(now) + "), (1, 'INBOX', 2, " + std::to_string(now + 1) + ")");
  desk.exec(
      "INSERT INTO outbox (account_id, to_addrs, subject, body, attachments_json, send_at, status) VALUES "
      "(1, 'due@x.test', 's', 'b', '[]', " +
      std::to_string(now) +
      ", 'pending'), "
      "(1, 'due2@x.test', 's', 'b', '[]', " +
      std::to_string(now - 5) +
      ", 'pending'), "
      "(1, 'later@x.test', 's', 'b', '[]', " +
      std::to_string(now + 1) + ", 'pending')");
  Recorder r;
  r.new_mail = 1;  // a wake and new mail: still one event
  run_scheduler_pass(*desk.app, r.state, r.steps());
  // Waking turns a read message back to unread: uid 1 goes from seen 1 to 0, uid 2 keeps its 1.
  EXPECT_EQ(desk.select("SELECT uid, seen FROM messages ORDER BY uid"), (Rows{"1|0", "2|1"}));
  EXPECT_EQ(desk.select("SELECT uid FROM snoozed"), (Rows{"2"}));
  EXPECT_EQ(desk.app->sink.count("inbox-updated"), 1u);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "outbox due2@x.test"), 1);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "outbox due@x.test"), 1);
  // Two rows were claimed, yet the event is sent once for the pass and not once per row.
  EXPECT_EQ(desk.app->sink.count("outbox-updated"), 1u);
  EXPECT_EQ(desk.select("SELECT to_addrs, status FROM outbox ORDER BY id"),
            (Rows{"due@x.test|sending", "due2@x.test|sending", "later@x.test|pending"}));
  // The claimed rows are out of the next pass's reach.
  r.calls.clear();
  run_scheduler_pass(*desk.app, r.state, r.steps());
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "outbox due@x.test"), 0);
}

TEST(SchedulerPass, APoisonedStoreSkipsTheStepsAndThePassEnds) {
  BatchDesk desk;
  desk.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.test')");
  // An exception that escapes the callback under the lock poisons the store, and lock_db still
  // passes it on to the caller.
  EXPECT_THROW(db::lock_db(*desk.store, [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  Recorder r;
  run_scheduler_pass(*desk.app, r.state, r.steps());
  run_scheduler_pass(*desk.app, r.state, r.steps());
  // Neither INBOX nor Sent appears, though the second pass would sync Sent: the account list can't
  // be read. The last three steps are still called in both passes.
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"engine", "bounce scan", "batch", "engine", "bounce scan", "batch"}));
}

TEST(SchedulerLoop, PassesStart45SecondsAfterTheLastEnded) {
  BatchDesk desk;
  Recorder r;
  SchedulerSteps steps = r.steps();
  // Filled on the loop's thread without a lock. The test reads it only while the loop sleeps or
  // after the join.
  std::vector<std::int64_t> starts;
  steps.engine_tick = [&](core::AppHandle&) {
    starts.push_back(desk.clock->monotonic_millis());
    // A slow pass: the engine takes 100 s of the fake clock.
    if (starts.size() == 2) desk.clock->advance(std::chrono::seconds(100));
  };
  std::thread loop([&] { run_send_scheduler(*desk.app, steps, r.state); });
  // Time may move only once the loop is asleep. Advanced earlier, the sleep would begin at a later
  // clock reading and the expected start times would shift.
  ASSERT_TRUE(desk.clock->wait_for_sleep_calls(1));
  // Stopping at 44 s first catches a pause that is too short: the first start would then read
  // 44,000 and not 45,000.
  desk.clock->advance(std::chrono::seconds(44));
  desk.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(r.state.wait_for_pass_end(1));
  ASSERT_TRUE(desk.clock->wait_for_sleep_calls(2));
  desk.clock->advance(std::chrono::seconds(45));
  ASSERT_TRUE(r.state.wait_for_pass_end(2));
  ASSERT_TRUE(desk.clock->wait_for_sleep_calls(3));
  // The second pass started at 90 s and ended at 190 s, so the third is due at 235 s. The clock
  // now shows 234 s, and a pause counted from the start would have ended long ago.
  desk.clock->advance(std::chrono::seconds(44));
  EXPECT_EQ(starts.size(), 2u);
  // Set before the last second passes, so the loop wakes at 235 s, sees the flag and returns
  // without a third pass.
  r.state.stop = true;
  desk.clock->advance(std::chrono::seconds(1));
  loop.join();
  EXPECT_EQ(starts, (std::vector<std::int64_t>{45'000, 90'000}));
}

}  // namespace
}  // namespace taveno::outreach
