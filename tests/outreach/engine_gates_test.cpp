// The outreach engine's gates and quotas: the daily caps and their settings, the warm-up of a
// young mailbox, the window of the last 86,400 s, the claim limit of four, paused agents,
// bounce-paused mailboxes, the mailbox a sequence keeps, touches whose mailbox has no account,
// and a pass whose sequences cannot be read. Sends stop at the engine's send seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/store_test_util.hpp"
#include "engine_desk.hpp"

namespace taveno::outreach {
namespace {

using testing::EngineDesk;
using testing::Rows;

// Every time in these tests is a count of whole seconds, set as an offset from the desk's own
// clock, so a limit can be hit to the second without waiting. A test fills the store, runs one or
// more passes with stub_tick, then reads the mails that reached the send seam from desk.seen and
// the touches and sequences from the store.
constexpr std::int64_t kDay = 86400;

// A value counts only when the whole trimmed text is one integer; there is no partial result, so
// "12abc" gives nothing rather than 12. The 20-digit case does not fit in 64 bits and gives
// nothing too, instead of wrapping or stopping at the largest value.
TEST(EngineSettings, IntegersAreReadWholeAfterTrimming) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"12", 12},     {" 12 ", 12}, {"+7", 7},   {"-3", -3},
               {"0", 0},       {"", {}},     {"abc", {}}, {"12abc", {}},
               {"1 2", {}},    {"+", {}},    {"+-3", {}}, {"99999999999999999999", {}},
               {"\t25\n", 25}, {"3.5", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_setting_integer(c.text), c.value) << '"' << c.text << '"';
}

TEST(EngineQuotas, CapsFallBackToTheirDefaults) {
  EngineDesk desk;
  const auto caps = [&] {
    return db::lock_db(*desk.store, [](db::Connection& c) {
      const std::int64_t global = global_daily_cap(c);
      return std::pair{global, mailbox_daily_cap(c, " M@X.test ", global)};
    });
  };
  EXPECT_EQ(caps(), (std::pair<std::int64_t, std::int64_t>(40, 40)));  // no setting
  // Zero and negative caps count as unreadable, so "0" gives the default of 40. A cap of 0 is
  // therefore no way to stop sending.
  for (const char* unreadable : {"abc", "0", "-3"}) {
    desk.setting("outreach_daily_cap", unreadable);
    EXPECT_EQ(caps().first, 40) << unreadable;
  }
  desk.setting("outreach_daily_cap", " 12 ");
  EXPECT_EQ(caps(), (std::pair<std::int64_t, std::int64_t>(12, 12)));
  desk.setting("outreach_daily_cap", "25");
  // A mailbox cap that cannot be used falls back to the global cap in force, here 25, and not to
  // the built-in 40.
  desk.setting("outreach_daily_cap:m@x.test", "0");
  EXPECT_EQ(caps().second, 25);
  desk.setting("outreach_daily_cap:m@x.test", " 7");
  EXPECT_EQ(caps().second, 7);
}

// The limit starts at 10 and grows by 2 for each whole day since the current streak began: a first
// send 5 days and 1 hour ago gives 10 + 2 * 5 = 20. A silence of 15 days ends a streak. In the
// fourth case the gap from 30 days ago to 15 days less a second ago is just over 15 days, so only
// the later 14 whole days count, giving 38.
TEST(EngineQuotas, WarmUpGrowsWithTheCurrentStreakOfSends) {
  const std::int64_t now = testing::kMonday;
  const struct {
    const char* name;
    std::vector<std::int64_t> sends_ago;  // from m@x.test
    bool legacy;                          // a sent touch without its mailbox
    // Empty when warm_up_limit sets no limit, as for a store whose earlier touches do not say
    // which mailbox sent them.
    std::optional<std::int64_t> limit;
  } cases[] = {
      {"never sent", {}, false, 10},
      {"first send 5 d 1 h ago, every few days", {5 * kDay + 3600, 3 * kDay, kDay}, false, 20},
      {"last send 15 days ago", {40 * kDay, 30 * kDay, 15 * kDay}, false, 10},
      {"a gap of 15 days restarts the streak", {30 * kDay, 15 * kDay - 1, 2 * kDay}, false, 10 + 2 * 14},
      {"older touches without a mailbox", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EngineDesk desk;
    desk.lead(1, "a@acme.test");
    desk.sequence(1, 1);
    int step = 0;
    for (std::int64_t ago : c.sends_ago) desk.sent_touch(1, ++step, now - ago, "M@x.test");
    if (c.legacy) desk.sent_touch(1, ++step, now - 50 * kDay, "");
    EXPECT_EQ(
        db::lock_db(*desk.store, [&](db::Connection& conn) { return warm_up_limit(conn, "m@x.test", now); }),
        c.limit)
        << c.name;
  }
}

// A store where the mailbox is past its warm-up: it has sent every 10 days for 60 days.
void seasoned(EngineDesk& desk, std::int64_t seq) {
  // The sends lie 60, 50, 40, 30, 20 and 10 days back. No gap reaches the 15 days that would
  // restart the warm-up, and none of them falls into the last day, so they leave the daily count
  // alone. Steps 90 to 95 keep clear of the steps the tests use themselves.
  for (int i = 0; i < 6; ++i)
    desk.sent_touch(seq, 90 + i, desk.now() - (60 - 10 * i) * kDay, EngineDesk::me());
}

TEST(EngineQuotas, TheDayIsTheLast86400Seconds) {
  EngineDesk desk;
  desk.account(1, 1);
  desk.lead(1, "old@acme.test");
  desk.sequence(1, 1, "done");
  seasoned(desk, 1);
  std::vector<std::int64_t> today;
  // The first of these was sent exactly 86,400 s ago and the others one second apart after it. The
  // expected count of 40 shows that the far edge of the day still belongs to it.
  for (int i = 0; i < 40; ++i)
    today.push_back(desk.sent_touch(1, 10 + i, desk.now() - kDay + i, EngineDesk::me()));
  const std::int64_t waiting = desk.due(2, "b@bakery.test");
  const auto last_day = [&] {
    return db::lock_db(*desk.store,
                       [&](db::Connection& c) { return sent_in_last_day(c, EngineDesk::me(), desk.now()); });
  };
  EXPECT_EQ(last_day(), 40);

  // 40 of 40 sent: nothing is claimed, and a pass that did nothing says nothing.
  EXPECT_FALSE(desk.stub_tick());
  EXPECT_TRUE(desk.seen.empty());
  EXPECT_EQ(desk.touch_row(waiting), "scheduled|0||0");
  EXPECT_EQ(desk.app->sink.count("sequences-updated"), 0u);

  // One second later the oldest of them falls out of the day.
  desk.clock->set_wall_seconds(desk.now() + 1);
  EXPECT_EQ(last_day(), 39);
  // With 39 of 40 used there is room for one claim, and the waiting touch takes it.
  EXPECT_TRUE(desk.stub_tick());
  ASSERT_EQ(desk.seen.size(), 1u);
  EXPECT_EQ(desk.select("SELECT status FROM sequence_touches WHERE id=" + std::to_string(waiting))[0],
            "sent");
}

// Eight touches are due and neither cap nor warm-up is in the way, so the passes send four, four
// and none. Each buyer has a domain of its own, which keeps the rule about a second first touch to
// one company out of the count.
TEST(EngineGates, AtMostFourTouchesAreClaimedInOnePass) {
  EngineDesk desk;
  desk.account(1, 1);
  desk.lead(99, "old@acme.test");
  desk.sequence(99, 99, "done");
  seasoned(desk, 99);
  for (int i = 1; i <= 8; ++i)
    desk.due(i, "buyer" + std::to_string(i) + "@shop" + std::to_string(i) + ".test");

  EXPECT_TRUE(desk.stub_tick());
  EXPECT_EQ(desk.seen.size(), 4u);
  // The first pass takes the sequences with the lowest ids. Sequence 99 holds only the mailbox's
  // history and is filtered out.
  EXPECT_EQ(
      desk.select(
          "SELECT sequence_id FROM sequence_touches WHERE status='sent' AND sequence_id < 99 ORDER BY 1"),
      (Rows{"1", "2", "3", "4"}));
  EXPECT_EQ(desk.app->sink.count("sequences-updated"), 1u);
  EXPECT_TRUE(desk.stub_tick());
  EXPECT_EQ(desk.seen.size(), 8u);
  EXPECT_FALSE(desk.stub_tick());
  EXPECT_EQ(desk.seen.size(), 8u);
}

TEST(EngineGates, APausedAgentSendsNothing) {
  EngineDesk desk;
  desk.account(1, 1);
  desk.lead(1, "a@acme.test", "Anna", "Acme", "agent-7");
  desk.sequence(1, 1);
  const std::int64_t touch = desk.touch(1, 1, desk.now() - 60);
  desk.lead(2, "b@bakery.test", "Ben", "Bakery", "agent-8");
  desk.sequence(2, 2);
  desk.touch(2, 1, desk.now() - 60);
  desk.setting("outreach_paused:agent:agent-7", "1");
  // Only agent-7, whose setting is "1", is held back. The value "yes" does not pause agent-8, so
  // Ben's touch goes out.
  desk.setting("outreach_paused:agent:agent-8", "yes");

  desk.stub_tick();
  ASSERT_EQ(desk.seen.size(), 1u);
  EXPECT_EQ(desk.seen[0].mail.to, "b@bakery.test");
  EXPECT_EQ(desk.touch_row(touch), "scheduled|0||0");
  EXPECT_EQ(desk.status_of_sequence(1), "active");

  // The agent stays paused, but its lead's answer still closes the sequence.
  desk.exec(
      "INSERT INTO messages (account_id, folder, uid, from_addr, subject, body_text, date_ts) VALUES (1, "
      "'INBOX', 1, 'a@acme.test', 'Re: Samples', 'Please send me your price list.', " +
      std::to_string(desk.now() - 30) + ")");
  // The pass reports work although it sends nothing: reading the answer changed the sequence and
  // its open touch.
  EXPECT_TRUE(desk.stub_tick());
  EXPECT_EQ(desk.seen.size(), 1u);
  EXPECT_EQ(desk.status_of_sequence(1), "replied");
  EXPECT_EQ(desk.touch_row(touch), "stopped|0||0");
}

TEST(EngineGates, ABouncePausedMailboxHasNoBudget) {
  EngineDesk desk;
  desk.account(1, 1);
  // 30 conversations from the mailbox in the last days, two of them bounced hard.
  for (int i = 1; i <= 30; ++i) {
    desk.lead(100 + i, "old" + std::to_string(i) + "@farm" + std::to_string(i) + ".test");
    desk.sequence(100 + i, 100 + i, i <= 2 ? "bounced" : "done");
    // The term 20 - i % 10 spreads the sends over 11 to 20 days ago, three on each day. They are
    // recent enough for the bounce count but outside the last 86,400 s, so the daily cap cannot be
    // what stops the pass.
    desk.sent_touch(100 + i, 1, desk.now() - (20 - i % 10) * kDay, EngineDesk::me());
  }
  desk.exec("UPDATE sequences SET bounce_kind='hard' WHERE status='bounced'");
  desk.due(1, "a@acme.test");
  desk.due(2, "b@bakery.test");

  EXPECT_FALSE(desk.stub_tick());
  EXPECT_TRUE(desk.seen.empty());
  const auto lines = db::testing::debug_log_messages();
  // Two touches are due from this mailbox, yet the reason is logged once for the pass and not once
  // per touch.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "outreach: " + EngineDesk::me() + " paused for bounces (2 of 30 conversations)"),
            1);
}

TEST(EngineGates, ASequenceKeepsTheMailboxItStartedFrom) {
  EngineDesk desk;
  desk.account(1, 1);
  desk.exec(
      "INSERT INTO accounts (id, name, email, smtp_host, smtp_port) VALUES (2, 'New', 'new@desk.test', "
      "'127.0.0.1', 1)");
  desk.lead(1, "a@acme.test", "Anna", "Acme", "agent-7");
  desk.sequence(1, 1);
  desk.sent_touch(1, 1, desk.now() - 3 * kDay, EngineDesk::me(), "Samples", "<first@desk.test>");
  desk.touch(1, 2, desk.now() - 60);
  // The agent's sender is changed after step 1 has gone out. Step 2 must still leave from the
  // first mailbox, or the lead would get an answer in the thread from an address it has never
  // seen.
  desk.setting("outreach_from:agent-7", "new@desk.test");

  desk.stub_tick();
  ASSERT_EQ(desk.seen.size(), 1u);
  EXPECT_EQ(desk.seen[0].from, EngineDesk::me());
  EXPECT_EQ(desk.select("SELECT sent_from FROM sequence_touches WHERE step=2")[0], EngineDesk::me());
}

TEST(EngineGates, TouchesWithoutAConnectedInboxTakeNoClaim) {
  EngineDesk desk;
  desk.account(1, 1);
  // Four sequences of an agent whose mailbox was removed, visited before a fifth that can send.
  std::vector<std::int64_t> stuck;
  // Four is the number of claims in a pass. If a touch without an account used one up, these four
  // would take them all in every pass and the fifth sequence would never be reached.
  for (int i = 1; i <= 4; ++i) {
    desk.lead(i, "buyer" + std::to_string(i) + "@shop" + std::to_string(i) + ".test", "Anna", "", "agent-7");
    desk.sequence(i, i);
    stuck.push_back(desk.touch(i, 1, desk.now() - 60));
  }
  desk.setting("outreach_from:agent-7", "gone@desk.test");
  desk.due(5, "e@farm.test");

  EXPECT_TRUE(desk.stub_tick());
  ASSERT_EQ(desk.seen.size(), 1u);
  EXPECT_EQ(desk.seen[0].mail.to, "e@farm.test");
  for (std::int64_t id : stuck) EXPECT_EQ(desk.touch_row(id), "scheduled|0||0");
  const auto lines = db::testing::debug_log_messages();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "outreach: touch " + std::to_string(stuck[0]) +
                     " to buyer1@shop1.test cannot send \u2014 no connected inbox for \"gone@desk.test\" "
                     "(agent agent-7)." +
                     std::string(22, ' ') + "It stays scheduled and will be retried."),
      1);
  // The next pass says it again only after an hour.
  desk.stub_tick();
  const auto again = db::testing::debug_log_messages();
  // Four lines after two passes means one for each stuck touch from the first pass and none from
  // the second.
  EXPECT_EQ(
      std::count_if(again.begin(), again.end(),
                    [](const std::string& l) { return l.find("no connected inbox") != std::string::npos; }),
      4);
}

TEST(EngineGates, APassThatCannotReadTheSequencesChangesNothing) {
  EngineDesk desk;
  desk.account(1, 1);
  const std::int64_t touch = desk.due(1, "a@acme.test");
  // With the table gone under its old name, the query for active sequences fails. The pass must
  // report no work and raise no event, and the due touch stays ready for a later pass.
  desk.exec("ALTER TABLE sequences RENAME TO sequences_gone");
  EXPECT_FALSE(desk.stub_tick());
  EXPECT_TRUE(desk.seen.empty());
  EXPECT_EQ(desk.touch_row(touch), "scheduled|0||0");
  EXPECT_EQ(desk.app->sink.count("sequences-updated"), 0u);
}

}  // namespace
}  // namespace taveno::outreach
