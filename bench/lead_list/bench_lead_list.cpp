// `list_leads` through the dispatcher over a generated store (fixed seed): 400,013 leads, a
// quarter of them released by a research agent with its draft, fit and qualification, answered
// as the page gets it (time, answer bytes, the longest store-lock hold and the longest wait of a
// probe that asks for the lock all through the listing) and its store walk alone (the records
// before they become the page's JSON), each against a bare read of the same rows on a connection
// of its own. The walk's answer must equal the one-hold read of the same store, or the bench
// fails. Prints each round and a "summary|" line for scripts/bench; judges no figure.
//
//   bench_lead_list [--leads N] [--rounds R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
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
#include "leads/lead_commands.hpp"
#include "command_call.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace db = taveno::db;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kSeed = 20261217;
constexpr std::int64_t kNow = 1772442000;
const char* const kStatuses[] = {"new", "new", "new", "in_sequence", "replied", "done", "bounced", "stopped"};

double millis_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

double millis(std::chrono::microseconds us) {
  return static_cast<double>(us.count()) / 1000.0;
}

using App = taveno::bench::CommandApp;

void generate(db::Connection& conn, int n) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> status(0, 7), kind(0, 3);
  std::uniform_int_distribution<std::int64_t> ago(0, 400 * 86400);
  db::Transaction tx(conn);
  db::Statement lead = conn.prepare(
      "INSERT INTO leads (email, name, company, status, source, notes, created_at, agent_id, agent_draft, "
      "agent_fit, agent_qualification, suggested_person, country) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,"
      "?12,?13)");
  for (int i = 1; i <= n; ++i) {
    const bool agent = kind(rng) == 0;
    const std::string shop = "Shop " + std::to_string(i % 7919) + " Fine Foods";
    lead.reset();
    lead.bind_all("buyer" + std::to_string(i) + "@shop" + std::to_string(i % 997) + ".test",
                  "Buyer Fairweather " + std::to_string(i), shop, kStatuses[status(rng)],
                  agent ? "tavenoagents" : "import", i % 5 == 0 ? "met at the fair, wants samples" : "",
                  kNow - ago(rng),
                  agent ? std::optional<std::string>("agent-" + std::to_string(i % 10)) : std::nullopt,
                  agent ? "Hello, we press olive oil near Sfax and would like to send " + shop +
                              " a tin of our first pressing for the deli counter."
                        : "",
                  agent ? "Imports Mediterranean oils and sells to restaurants" : "",
                  agent ? "Buyer for a chain of delis" : "", agent ? "Sam Buyer" : "",
                  agent ? std::optional<std::string>("FR") : std::nullopt);
    lead.run();
  }
  tx.commit();
}

// One call as the page makes it.
std::string call(const std::shared_ptr<App>& app) {
  return taveno::bench::call_command(app, "list_leads");
}

// The same rows in the same order stepped through bare, on a connection of its own.
double bare_read(const std::filesystem::path& dir, std::size_t& rows) {
  db::Connection conn = db::open_store(dir);
  const Steady::time_point t0 = Steady::now();
  rows = 0;
  db::Statement stmt = conn.prepare(db::kLeadQuery);
  while (stmt.step()) ++rows;
  return millis_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  int n = 400'013;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--leads")
      n = std::stoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else
      throw std::invalid_argument("usage: bench_lead_list [--leads N] [--rounds R]");
  }
  if (n < 1 || rounds < 1) throw std::invalid_argument("--leads and --rounds must be positive");
  taveno::testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  generate(conn, n);
  auto store = std::make_shared<db::Db>(std::move(conn));
  auto app = std::make_shared<App>();
  app->registry.manage(store);

  std::size_t rows = 0;
  bare_read(dir.data_dir(), rows);
  call(app);  // warms the page cache for both
  {
    db::Connection own = db::open_store(dir.data_dir());
    if (taveno::leads::list_leads(*store) != db::query_leads(own))
      throw std::runtime_error("the sliced list differs from the one-hold read");
  }
  std::printf("%d leads, a quarter of them from a research agent; the sliced list equals the one-hold read\n",
              n);
  std::printf(
      "round  dispatcher ms  answer bytes  walk ms  bare ms    rows  ratio  probe's longest wait ms\n");
  std::vector<double> ratios, walk_ratios, times;
  std::size_t bytes = 0;
  double worst_wait = 0;
  for (int r = 0; r < rounds; ++r) {
    // A probe stands for the window's other commands: it asks for the lock over and over while
    // the listing runs, and keeps the longest it had to wait.
    std::atomic<bool> listing{true};
    double probe_wait = 0;
    std::thread probe([&] {
      while (listing.load()) {
        const Steady::time_point asked = Steady::now();
        db::lock_db(*store, [](db::Connection&) {});
        probe_wait = std::max(probe_wait, millis_since(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const Steady::time_point t0 = Steady::now();
    bytes = call(app).size();
    const double t = millis_since(t0);
    listing.store(false);
    probe.join();
    worst_wait = std::max(worst_wait, probe_wait);
    const Steady::time_point w0 = Steady::now();
    taveno::leads::list_leads(*store);
    const double walk = millis_since(w0);
    const double floor = bare_read(dir.data_dir(), rows);
    ratios.push_back(t / floor);
    walk_ratios.push_back(walk / floor);
    times.push_back(t);
    std::printf("%5d  %13.1f  %12zu  %7.1f  %7.1f  %6zu  %5.2f  %8.1f\n", r + 1, t, bytes, walk, floor, rows,
                t / floor, probe_wait);
  }
  std::printf("the store walk alone: median %.2f times the bare read\n", median(walk_ratios));
  const db::StoreLockTimes locks = db::store_lock_times();
  std::printf("median %.0f ms; %s\n", median(times), db::describe(locks).c_str());
  std::printf(
      "summary|bench/lead_list list_leads, %d leads|bare read of the same rows|%.2f (%.2f-%.2f)|%.1f ms at "
      "%s|%zu bytes, probe waited %.1f ms at most\n",
      n, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), millis(locks.longest_hold),
      locks.longest_hold_site.c_str(), bytes, worst_wait);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_lead_list: %s\n", e.what());
  return 1;
}
