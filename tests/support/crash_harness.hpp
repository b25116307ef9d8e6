#pragma once
// Interrupted work, on demand: a scenario runs in a child process (forked from the test) and is
// killed with SIGKILL just before its Nth store write or network step, the way a power cut or
// a killed desk would stop it. The test then reopens what the scenario left behind, checks it,
// runs the scenario again and compares the outcome with an uninterrupted run.
//
// The child is a copy of the test process at the moment of the fork: it reaches the servers the
// test started over their ports, and sees the test's in-memory doubles (credential store, clock)
// as they were. It must open its own store (the parent keeps none open across the run), must
// not use gtest assertions (they would be lost with the child), and tells the parent what it
// did through note(), whose lines survive the kill.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/step_probe.hpp"

namespace taveno::db {
class Connection;
}

namespace taveno::testkit {

struct CrashRun {
  bool killed = false;             // stopped at the chosen step
  bool finished = false;           // ran to its end (an exception of its own included)
  std::size_t steps = 0;           // steps reached (all of them when the scenario ran to its end)
  core::StepKind stopped_at{};     // the kind of the step it was killed before, when killed
  std::vector<std::string> notes;  // the scenario's note() lines, in order
  std::string error;               // the exception that ended the scenario, if one did
};

// A text for failure messages: "step 7 (network)".
std::string describe_stop(const CrashRun& run);

class CrashHarness {
 public:
  using Scenario = std::function<void()>;

  // Runs `scenario` in a child; with `kill_at`, kills it just before its kill_at-th step
  // (counted from 1 over store writes and network steps together). A child that runs longer
  // than `limit_seconds` is killed and reported as an error.
  static CrashRun run(const Scenario& scenario, std::optional<std::size_t> kill_at = std::nullopt,
                      int limit_seconds = 120);

  // For N = 1, 2, … until the scenario ends before reaching its Nth step: `prepare()` sets the
  // stage afresh, the scenario is killed before step N, then `after_kill(N, run)` checks,
  // reruns and compares. Answers how many kills were made. A run that neither finishes nor is
  // killed (it hung, or died some other way) fails the test. With `first` and `stride` only the
  // steps first, first + stride, … are tried, so a long scenario can be shared out among several
  // test cases.
  static std::size_t kill_at_every_step(const std::function<void()>& prepare, const Scenario& scenario,
                                        const std::function<void(std::size_t, const CrashRun&)>& after_kill,
                                        std::size_t first = 1, std::size_t stride = 1);

  // From inside a scenario: one line for the parent, written at once.
  static void note(std::string_view line);
};

// "ok" when the store file passes SQLite's integrity and foreign-key checks, else what failed.
std::string store_integrity(const std::filesystem::path& store_file);

// The store's schema and every row of every table, ordered, as text, for "ends equal". Columns
// named in `ignored` ("table.column", e.g. a row id handed out afresh by a rerun) are left out.
std::string store_dump(db::Connection& conn, const std::vector<std::string>& ignored = {});

}  // namespace taveno::testkit
