// --clock-start, --scheduler-period and --send-pause of the test build: the instants and periods
// it accepts, the message that stops a malformed start, the desk users run ignoring all three,
// and the offset clock that moves wall time only.
#include "app/test_clock_flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace taveno::app {
namespace {

// Runs the flag parsers directly, then a whole command line through apply_test_clock_flags, whose
// results reach the test through callbacks, and finally checks the offset clock against the
// system's. Argv turns strings into the argc and argv a main function would get. Its pointers lead
// into the buffers of its own words, so words must not change once it is built, and a copy would
// still point into the original. No null entry ends the array, so argc is the only bound.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) ptrs.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
};

TEST(TestClockFlags, ParsesUtcInstants) {
  EXPECT_EQ(parse_clock_start("1970-01-01T00:00:00Z"), 0);
  // Day 20468 after the epoch starts at 1768435200, and 09:30:05 adds 34205 seconds.
  EXPECT_EQ(parse_clock_start("2026-01-15T09:30:05Z"), 1768469405);
  EXPECT_EQ(parse_clock_start("2024-02-29T23:59:59Z"), 1709251199);
  // Each string breaks the format or the calendar in its own way. "+026" keeps the year four
  // characters wide, so a length check alone would let it through, and 30 February has valid
  // digits but no such day.
  for (const char* bad :
       {"2026-01-15 09:30:05Z", "2026-01-15T09:30:05", "2026-02-30T09:00:00Z", "2026-01-15T24:00:00Z",
        "2026-13-01T00:00:00Z", "2026-1-15T09:30:05Z", "+026-01-15T09:30:05Z", ""})
    EXPECT_EQ(parse_clock_start(bad), std::nullopt) << bad;
}

TEST(TestClockFlags, ParsesPeriodsFromOneToFortyFiveAndSendPausesFromOneToOneHundredTwenty) {
  EXPECT_EQ(parse_scheduler_period("1"), 1);
  EXPECT_EQ(parse_scheduler_period("45"), 45);
  // Both neighbours of the range, 0 and 46, are refused, and so are a unit suffix and a leading
  // blank that a lenient number parser would skip.
  for (const char* bad : {"0", "46", "-2", "2s", "", " 2"})
    EXPECT_EQ(parse_scheduler_period(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_send_pause("1"), 1);
  EXPECT_EQ(parse_send_pause("120"), 120);
  for (const char* bad : {"0", "121", "-6", "6s", "", " 6"})
    EXPECT_EQ(parse_send_pause(bad), std::nullopt) << bad;
}

TEST(TestClockFlags, TestBuildAppliesEachAndStopsOnAMalformedValue) {
  std::optional<std::int64_t> start;
  std::optional<std::chrono::seconds> period, send_pause;
  // The callbacks write to the locals above by reference, so an optional that stays empty shows
  // its callback never ran.
  const TestClockSeams seams{[&](std::int64_t at) { start = at; },
                             [&](std::chrono::seconds p) { period = p; },
                             [&](std::chrono::seconds p) { send_pause = p; }};
  Argv good({"tavenodesk-automation", "--automation", "--clock-start=2026-01-15T09:30:05Z",
             "--scheduler-period=2", "--send-pause=6"});
  EXPECT_EQ(apply_test_clock_flags<true>(good.argc(), good.argv(), seams), std::nullopt);
  EXPECT_EQ(start, 1768469405);
  EXPECT_EQ(period, std::chrono::seconds(2));
  EXPECT_EQ(send_pause, std::chrono::seconds(6));

  // One flag per command line ties the returned message to that flag; the message quotes the value
  // as typed.
  Argv bad_start({"tavenodesk-automation", "--clock-start=tomorrow"});
  EXPECT_EQ(apply_test_clock_flags<true>(bad_start.argc(), bad_start.argv(), seams),
            "the clock start tomorrow is not YYYY-MM-DDTHH:MM:SSZ");
  Argv bad_period({"tavenodesk-automation", "--scheduler-period=90"});
  EXPECT_EQ(apply_test_clock_flags<true>(bad_period.argc(), bad_period.argv(), seams),
            "the scheduler period 90 is not a whole number of seconds from 1 to 45");
  Argv bad_pause({"tavenodesk-automation", "--send-pause=300"});
  EXPECT_EQ(apply_test_clock_flags<true>(bad_pause.argc(), bad_pause.argv(), seams),
            "the send pause 300 is not a whole number of seconds from 1 to 120");
}

TEST(TestClockFlags, TheDeskUsersRunReadsNone) {
  // All three callbacks share one flag, so a single call from any of them fails the test.
  bool called = false;
  const TestClockSeams seams{[&](std::int64_t) { called = true; },
                             [&](std::chrono::seconds) { called = true; },
                             [&](std::chrono::seconds) { called = true; }};
  // With the true variant, "tomorrow" would return a message and the other two values are in
  // range, so both silence and untouched callbacks are checked.
  Argv args({"tavenodesk", "--clock-start=tomorrow", "--scheduler-period=2", "--send-pause=6"});
  EXPECT_EQ(apply_test_clock_flags<false>(args.argc(), args.argv(), seams), std::nullopt);
  EXPECT_FALSE(called);
}

TEST(OffsetClock, MovesWallTimeOnly) {
  core::OffsetClock c = core::OffsetClock::starting_at(1768469405);
  const std::int64_t wall = c.now_seconds();
  EXPECT_GE(wall, 1768469405);
  // Five seconds leave room for a slow machine between building the clock and reading it.
  EXPECT_LE(wall, 1768469405 + 5);
  // The finer readings come after wall was taken, so they may already have crossed into the next
  // second.
  EXPECT_LE(c.now_millis() / 1000 - wall, 1);
  EXPECT_LE(c.now_nanos() / 1'000'000'000 - wall, 1);
  // Monotonic time is the system's, whatever the offset.
  const std::int64_t mono = c.monotonic_millis();
  // Read after mono, so on the same steady clock the difference cannot be negative.
  const std::int64_t system_mono = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
  EXPECT_LE(system_mono - mono, 1000);
  EXPECT_GE(system_mono - mono, 0);

  // Installed, it is the desk's 'now' until the system clock is restored.
  core::install_clock(&c);
  EXPECT_LE(core::unix_seconds_now() - 1768469405, 5);
  // The installed clock is a local, so it is taken out before the test returns; EXPECT failures
  // above do not skip this line.
  core::install_clock(nullptr);
  const std::int64_t system_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(system_now - core::unix_seconds_now(), 1);
}

}  // namespace
}  // namespace taveno::app
