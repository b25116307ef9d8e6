// `list_sequences` through the dispatcher over a generated store (fixed seed): 5,000 sequences of
// four touches for ten agents, each with its lead, answered as the page gets it (time and answer
// bytes, and the longest store-lock hold of all rounds), and its store walk alone (the records
// before they become the page's JSON), each against a bare read of the same rows on a connection
// of its own. The walk's answer must equal the one-hold read of the same store, or the bench
// fails. Prints each round and a "summary|" line for scripts/bench; judges no figure.
//
//   bench_list_sequences [--sequences N] [--rounds R]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/elastic_pool.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/rows_leads.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "leads/sequence_commands.hpp"
#include "command_call.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace db = taveno::db;
using Steady = std::chrono::steady_clock;

// The seed fixes the order of random draws, so runs with the same standard library and the same
// --sequences build the same store. Adding, dropping or moving a draw in generate changes the rows
// that follow it.
constexpr std::uint32_t kSeed = 20261217;
// A fixed time in seconds stands in for the clock, so the generated dates do not depend on the day
// of the run.
constexpr std::int64_t kNow = 1772442000;
constexpr std::int64_t kDay = 86400;
// Repeated entries act as weights: a uniform index from 0 to 9 gives active three times in ten,
// done twice and the others once each. The range drawn in generate must match the length of this
// array.
const char* const kStates[] = {"active",  "active", "active",  "draft",   "done",
                               "replied", "paused", "stopped", "bounced", "done"};

double millis_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

using App = taveno::bench::CommandApp;

// Writes six rows for each sequence: one lead, one sequence and four touches, so 5,000 sequences
// make 30,000 rows. The tables must already exist.
void generate(db::Connection& conn, int n) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> state(0, 9);
  std::uniform_int_distribution<std::int64_t> ago(0, 120);
  // One transaction spans all the inserts; without it SQLite would commit after each row, and
  // filling the store would take far longer.
  db::Transaction tx(conn);
  db::Statement lead = conn.prepare(
      "INSERT INTO leads (id, email, name, company, status, agent_id) VALUES (?1, ?2, ?3, ?4, 'in_sequence', "
      "?5)");
  // ?1 is bound once and used twice, so sequence i belongs to lead i and the join in bare_read
  // finds one lead for each sequence.
  db::Statement sequence =
      conn.prepare("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (?1, ?1, 'general', ?2)");
  db::Statement touch = conn.prepare(
      "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at, sent_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (int i = 1; i <= n; ++i) {
    const std::string agent = "agent-" + std::to_string(i % 10);
    lead.reset();
    lead.bind_all(static_cast<std::int64_t>(i),
                  "buyer" + std::to_string(i) + "@shop" + std::to_string(i % 700) + ".test",
                  "Buyer " + std::to_string(i), "Shop " + std::to_string(i), agent);
    lead.run();
    const std::string status = kStates[state(rng)];
    sequence.reset();
    sequence.bind_all(static_cast<std::int64_t>(i), status);
    sequence.run();
    // A draft has sent nothing, a done sequence all four touches, and the rest one to three. The
    // extra draw happens only for that last group.
    const int sent = status == "draft" ? 0 : status == "done" ? 4 : 1 + static_cast<int>(rng() % 3);
    const std::int64_t start = kNow - ago(rng) * kDay;
    for (int k = 0; k < 4; ++k) {
      const std::int64_t at = start + k * 4 * kDay;
      touch.reset();
      // With sent = 2 in an active sequence, steps 1 and 2 are "sent" with sent_at equal to
      // send_at, and steps 3 and 4 are "scheduled" with a null sent_at. Day offsets run 0, 4, 8,
      // 12.
      touch.bind_all(static_cast<std::int64_t>(i), k + 1, k * 4,
                     "Samples for the deli counter " + std::to_string(i),
                     "Hello, we press olive oil near Sfax and would like to send a sample to shop " +
                         std::to_string(i) + ".",
                     k < sent            ? "sent"
                     : status == "draft" ? "pending"
                                         : "scheduled",
                     at, k < sent ? std::optional<std::int64_t>(at) : std::nullopt);
      touch.run();
    }
  }
  tx.commit();
}

// One call as the page makes it.
std::string call(const std::shared_ptr<App>& app) {
  return taveno::bench::call_command(app, "list_sequences");
}

// The same rows stepped through bare: each sequence with its lead, then every touch.
double bare_read(const std::filesystem::path& dir, std::size_t& rows) {
  db::Connection conn = db::open_store(dir);
  // The clock starts once the connection is open, so the time covers preparing and stepping the
  // two statements but not opening the store.
  const Steady::time_point t0 = Steady::now();
  // Reset here so the caller gets the count of one pass: 5,000 joined rows plus 20,000 touches
  // give 25,000.
  rows = 0;
  for (const char* sql :
       {"SELECT s.id, s.lead_id, s.pathway, s.status, s.created_at, l.agent_id, l.name, l.email, "
        "l.company FROM sequences s JOIN leads l ON l.id = s.lead_id",
        "SELECT id, sequence_id, step, day_offset, subject, body, status, send_at, sent_at "
        "FROM sequence_touches"}) {
    db::Statement stmt = conn.prepare(sql);
    while (stmt.step()) ++rows;
  }
  return millis_since(t0);
}

// Takes a copy, so sorting leaves the caller's round order alone. Nine values give the fifth
// smallest; an even count gives the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  int n = 5000;
  int rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sequences")
      n = std::stoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else
      throw std::invalid_argument("unknown option " + a);
  }
  // Declared before the store and the app, so it is destroyed after them.
  taveno::testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  generate(conn, n);
  // The connection moves into the shared store here; later reads go through the store or open a
  // connection of their own.
  auto store = std::make_shared<db::Db>(std::move(conn));
  auto app = std::make_shared<App>();
  app->registry.manage(store);

  std::size_t rows = 0;
  bare_read(dir.data_dir(), rows);
  call(app);  // warms the page cache for both
  {
    db::Connection own = db::open_store(dir.data_dir());
    // Checked before any timed round, so a mismatch ends the run with exit code 1 and no summary
    // line.
    if (taveno::leads::list_sequences(*store) != db::query_sequences(own))
      throw std::runtime_error("the sliced list differs from the one-hold read");
  }
  std::printf("%d sequences of four touches for ten agents; the sliced list equals the one-hold read\n", n);
  std::printf("round  dispatcher ms  answer bytes  walk ms  bare ms  rows  ratio  walk ratio\n");
  std::vector<double> ratios;
  std::vector<double> walk_ratios;
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const Steady::time_point t0 = Steady::now();
    bytes = call(app).size();
    const double t = millis_since(t0);
    const Steady::time_point w0 = Steady::now();
    taveno::leads::list_sequences(*store);
    const double walk = millis_since(w0);
    // The bare read is repeated in every round, so each ratio compares times taken close together:
    // 60 ms over 20 ms gives 3.00.
    const double floor = bare_read(dir.data_dir(), rows);
    ratios.push_back(t / floor);
    walk_ratios.push_back(walk / floor);
    times.push_back(t);
    std::printf("%5d  %13.1f  %12zu  %7.1f  %7.1f  %4zu  %5.2f  %10.2f\n", r + 1, t, bytes, walk, floor, rows,
                t / floor, walk / floor);
  }
  std::printf("the store walk alone: median %.2f times the bare read\n", median(walk_ratios));
  const db::StoreLockTimes locks = db::store_lock_times();
  std::printf("median %.0f ms; %s\n", median(times), db::describe(locks).c_str());
  // The hold is counted in microseconds, so 2500 prints as 2.5 ms. The byte count is that of the
  // last round.
  std::printf(
      "summary|bench/ui_outreach_list list_sequences, %d sequences|bare read of the same rows|%.2f "
      "(%.2f-%.2f)|%.1f ms at %s|%zu bytes in %.0f ms; store walk %.2f times the bare read\n",
      n, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()),
      static_cast<double>(locks.longest_hold.count()) / 1000.0, locks.longest_hold_site.c_str(), bytes,
      median(times), median(walk_ratios));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_list_sequences: %s\n", e.what());
  return 1;
}
