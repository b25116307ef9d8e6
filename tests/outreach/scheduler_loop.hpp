#pragma once
// Ends a scheduler loop that sleeps on the fake clock.
#include <chrono>
#include <cstdint>
#include <thread>

#include "outreach/scheduler.hpp"
#include "support/fake_clock.hpp"

namespace taveno::outreach::testing {

// After its pass `passes` the loop checks its stop flag and then sleeps; a stop set after that
// check but before the sleep begins, with the clock moved at once, would leave the loop asleep
// for good. So the stop waits for that sleep first (it never comes only where a pass did not
// end, and then the loop stops at its check).
inline void stop_scheduler_loop(testkit::FakeClock& clock, SchedulerState& state, std::thread& loop,
                                std::uint64_t passes) {
  if (!loop.joinable()) return;
  (void)clock.wait_for_sleep_calls(passes + 1);
  state.stop = true;
  clock.advance(std::chrono::seconds(45));
  loop.join();
}

}  // namespace taveno::outreach::testing
