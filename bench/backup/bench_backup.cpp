// How a backup of a large store behaves: export_data beside the sqlite3 shell's own VACUUM INTO,
// stage_restore beside cp between two `PRAGMA quick_check` runs of the shell, in alternating
// rounds; the export's longest store-lock hold (goal: at most 50 ms); the longest wait of an
// unread count asked every 50 ms while the export and the maintenance task run; and the time of
// the swap at the next start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "mail/lists/message_lists.hpp"
#include "services/backup_export.hpp"
#include "services/backup_restore.hpp"
#include "services/maintenance.hpp"
#include "support/temp_data_dir.hpp"

namespace {

using namespace taveno;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. The element at index size/2 is
// taken without averaging: five rounds give the third smallest, four rounds also the third. An
// empty vector gives 0, which the ratio columns at the end test for before dividing.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
  int messages = 100000;
  int rounds = 5;
};

Options read_options(int argc, char** argv) {
  Options o;
  // Options are read in pairs of flag and value, so a last flag without its value is passed over
  // and its default stays. An unknown flag is skipped together with its value, and std::atoi turns
  // text that is not a number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--messages") o.messages = value;
    if (flag == "--rounds") o.rounds = value;
  }
  return o;
}

std::string words(std::mt19937& rng, int n) {
  // Sixteen entries, matching the range 0 to 15 of `pick` below; the two must change together, or
  // the draw misses words or reads past the array.
  static const char* kWords[] = {"olive",  "oil",      "pallet", "invoice", "order", "wine",
                                 "cheese", "delivery", "price",  "sample",  "crate", "harvest",
                                 "quote",  "tasting",  "export", "label"};
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// Rows written on a connection of their own before the store lock exists, so the lock's timing
// sees only the work measured here.
void fill(const fs::path& dir, int messages) {
  db::Connection c = db::open_store(dir);
  db::init_schema(c);
  c.exec("INSERT INTO accounts(id, name, email) VALUES (1, 'Bench', 'bench@example.com')");
  // The fixed seed makes the same build write the same texts for the same message count, so
  // figures of two runs describe the same store.
  std::mt19937 rng(20261216);
  // One transaction around all rows keeps SQLite from committing, and syncing, once for every
  // insert. The account row is written before it, since each message names account 1.
  db::Transaction t(c);
  db::Statement s = c.prepare(
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, from_addr, date_ts, seen, "
      "body_text) "
      "VALUES (1, ?1, ?2, ?3, ?4, 'buyer@example.com', ?5, ?6, ?7)");
  for (int i = 0; i < messages; ++i) {
    s.reset();
    // The index spreads the rows: every fifth message goes to Sent and every third is unread.
    // Among messages 0 to 14, the unread ones are 0, 3, 6, 9 and 12, and 0 lies in Sent, so the
    // inbox holds four unread messages for the probe to count.
    s.bind_all(std::string(i % 5 ? "INBOX" : "Sent"), static_cast<std::int64_t>(i + 1),
               "<m" + std::to_string(i) + "@example.com>", words(rng, 6),
               static_cast<std::int64_t>(1700000000 + i), static_cast<std::int64_t>(i % 3 ? 1 : 0),
               words(rng, 300));
    s.run();
  }
  t.commit();
}

int run_shell(const std::string& command) {
  return std::system(command.c_str());
}

// Single quotes serve both the shell and SQL string literals, so one helper fits both uses. The
// path itself must not contain a single quote, which would end the quoting early.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Asks for the unread count every 50 ms while `work` runs; answers the longest single wait.
template <class F>
double probe_during(db::Db& db, F&& work) {
  // Atomic because this thread sets it while the probe thread reads it. `longest` can be a plain
  // double: only the probe writes it, and it is read after the join.
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread probe([&] {
    while (!done) {
      const auto start = Clock::now();
      mail::lists::count_inbox_unread(db);
      longest = std::max(longest, ms_since(start));
      // The pause begins once the answer is in, so questions never overlap: after a wait of 200 ms
      // the next one starts about 250 ms after the last one did.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  work();
  done = true;
  probe.join();
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = read_options(argc, argv);
  testkit::TempDataDir tmp;
  const fs::path dir = tmp.data_dir();
  const fs::path out = tmp.root() / "out";
  const fs::path staging = tmp.root() / "staging";
  fs::create_directories(dir);
  fs::create_directories(out);
  fs::create_directories(staging);

  auto started = Clock::now();
  fill(dir, opt.messages);
  std::printf("bench/backup: %d messages written in %.0f ms, store %.1f MB\n", opt.messages,
              ms_since(started), static_cast<double>(fs::file_size(dir / db::kStoreFileName)) / 1048576.0);
  db::Db db(db::open_store(dir));
  const services::BackupPlaces places{[&] { return std::optional<fs::path>(out); }, [&] { return dir; }};

  std::vector<double> ours_export, shell_export, ours_stage, shell_stage;
  double export_probe = 0;
  fs::path last_backup;
  for (int round = 0; round < opt.rounds; ++round) {
    // Removes the previous round's export, so each round writes into an empty folder.
    // `last_backup` therefore always names a file of the current round.
    for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    started = Clock::now();
    export_probe =
        std::max(export_probe, probe_during(db, [&] { last_backup = services::export_backup(db, places); }));
    ours_export.push_back(ms_since(started));

    // VACUUM INTO refuses a target that already has content, so this copy is deleted at the end of
    // the round.
    const fs::path shell_copy = out / "shell.db";
    started = Clock::now();
    // Inside the double quotes the shell leaves the single quotes around the target alone, so
    // SQLite receives them as the string literal that VACUUM INTO expects.
    run_shell("sqlite3 " + quoted(dir / db::kStoreFileName) + " \"VACUUM INTO " + quoted(shell_copy) + "\"");
    shell_export.push_back(ms_since(started));

    services::SwapFiles files;
    started = Clock::now();
    // The staged file stays in `staging` after the loop; the swap measured at the end works on a
    // copy of the last one.
    services::stage_backup(last_backup, staging, files);
    ours_stage.push_back(ms_since(started));

    const fs::path copied = staging / "copied.db";
    started = Clock::now();
    // Joined by &&, so a step runs only when the one before it exits with 0. The output of both
    // checks is discarded to keep the printed report readable.
    run_shell("sqlite3 " + quoted(shell_copy) + " 'PRAGMA quick_check' >/dev/null && cp " +
              quoted(shell_copy) + " " + quoted(copied) + " && sqlite3 " + quoted(copied) +
              " 'PRAGMA quick_check' >/dev/null");
    shell_stage.push_back(ms_since(started));
    fs::remove(copied);
    fs::remove(shell_copy);
  }
  // Read before the maintenance task starts, so its holds cannot enter this figure. The probe's
  // own holds do count, hence "any caller" in the report.
  const db::StoreLockTimes export_times = db::store_lock_times();

  services::MaintenanceDeps deps;
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: dropping it
  // never deletes `db`, which lives on this stack and must outlast every user of `deps`.
  deps.db = [&] { return std::shared_ptr<db::Db>(std::shared_ptr<void>(), &db); };
  deps.data_dir = [&] { return dir; };
  deps.log = [](std::string_view) {};
  deps.start_delay = std::chrono::milliseconds(0);
  started = Clock::now();
  const double maintenance_probe = probe_during(db, [&] { services::run_maintenance(deps); });
  const double maintenance_ms = ms_since(started);

  // The swap at the next start, on a copy of the data folder with the last staged backup.
  const fs::path next = tmp.root() / "next";
  fs::create_directories(next);
  fs::copy_file(dir / db::kStoreFileName, next / db::kStoreFileName);
  fs::copy_file(staging / services::kStagedRestoreFileName, next / services::kStagedRestoreFileName);
  services::SwapFiles files;
  started = Clock::now();
  // Runs in a folder of its own because `db` still holds the store in `dir` open, whereas a swap
  // at start-up happens before the store is in use.
  services::apply_staged_restore(next, files, [](std::string_view) {});
  const double swap_ms = ms_since(started);

  const double e_ours = median(ours_export), e_shell = median(shell_export);
  const double s_ours = median(ours_stage), s_shell = median(shell_stage);
  std::printf("%-44s %10s %10s %8s\n", "", "ours ms", "peer ms", "ratio");
  // The ratio is our median over the peer's: 150 ms against 100 ms prints 1.50, so above 1 means
  // slower than the peer. A peer median of 0 prints 0 instead of dividing.
  std::printf("%-44s %10.1f %10.1f %8.2f\n", "export_data vs sqlite3 VACUUM INTO", e_ours, e_shell,
              e_shell > 0 ? e_ours / e_shell : 0);
  std::printf("%-44s %10.1f %10.1f %8.2f\n", "stage_restore vs quick_check, cp, quick_check", s_ours, s_shell,
              s_shell > 0 ? s_ours / s_shell : 0);
  std::printf(
      "export rounds: longest store-lock hold of any caller %.1f ms (goal for the export <= 50 ms) at %s\n",
      static_cast<double>(export_times.longest_hold.count()) / 1000.0,
      export_times.longest_hold_site.c_str());
  std::printf(
      "unread-count probe every 50 ms: longest wait %.1f ms during the export, %.1f ms during "
      "run_maintenance (%.0f ms)\n",
      export_probe, maintenance_probe, maintenance_ms);
  std::printf("start-up swap of the staged backup: %.1f ms\n", swap_ms);
  // The hold is counted in microseconds, so 50000 becomes 50.0 ms. Both summary lines carry this
  // one value, taken over rounds that included exporting and staging.
  const double hold_ms = static_cast<double>(export_times.longest_hold.count()) / 1000.0;
  std::printf("summary|bench/backup export_data, %d messages|sqlite3 shell VACUUM INTO|%.2f|%.0f ms|-\n",
              opt.messages, e_shell > 0 ? e_ours / e_shell : 0, hold_ms);
  std::printf("summary|bench/backup stage_restore, %d messages|quick_check, cp, quick_check|%.2f|%.0f ms|-\n",
              opt.messages, s_shell > 0 ? s_ours / s_shell : 0, hold_ms);
  return 0;
}
