// Fills a store with 100k messages (bodies of about 10 KB, 768-float embeddings) and runs the
// nearest-message search at k = 10 in three forms: the literal one that reads every full row and
// ranks them all, the two-phase one that scores id and vector from the store and reads whole rows
// for the best ids only, and the resident one (nearest_messages) that scores the connection's
// in-memory copy of the vectors, called under one hold of the store lock and as the command calls
// it (over the Db: the copy built, caught up and scored beside the lock, the rows read in short
// holds). Prints:
//   - the warm resident search against the memory-bandwidth bound, measured in the same run as
//     the best of several single-pass float sums over a contiguous buffer of the same size, on
//     the search's one thread (goal: ratio <= 1.5), with the copy's bytes and the process's
//     resident set beside it;
//   - the first search, the command's form, which builds the copy, and a later one, with the
//     longest hold of each from the store layer's figures;
//   - each form's store-lock hold, and the two-phase and literal times;
//   - "same result: yes" when the forms agree (exit 1 otherwise);
//   - messages_needing_embedding per call (64 rows) at 0 %, 50 % and 99 % embedded, beside the
//     form that builds the text of every unembedded row before sorting.
//
//   bench_vector_scan [rows] [folder]   (defaults: 100000 and a fresh folder under /tmp)
//
// Peak heap counts the program's own allocations (operator new), not SQLite's page cache.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/resident_vectors.hpp"
#include "db/rows_vectors.hpp"
#include "db/rows_working.hpp"
#include "db/schema.hpp"
#include "heap_counter.hpp"

namespace {

using namespace taveno;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr std::size_t kK = 10;
constexpr std::int64_t kBacklogPage = 64;

// The backlog query as first written: every unembedded row's text is built before the sort.
constexpr const char* kTextFirstBacklogQuery =
    "SELECT id, COALESCE(subject,'') || ' \u2014 ' || COALESCE(NULLIF(from_name,''), from_addr, '') || ': ' "
    "|| "
    "COALESCE(NULLIF(substr(COALESCE(body_text,''),1,1600),''), COALESCE(snippet,'')) FROM messages WHERE "
    "embedding IS NULL ORDER BY date_ts DESC, id DESC LIMIT ?1 OFFSET ?2";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> random_vector(std::mt19937& gen) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (auto& x : v) x = d(gen);
  return v;
}

void fill(db::Connection& conn, int rows) {
  std::mt19937 gen(42);
  std::string body;
  const char* words[] = {"offer ",   "steel ", "delivery ", "invoice ",
                         "meeting ", "price ", "quote ",    "thanks "};
  db::Transaction tx(conn);
  db::Statement insert = conn.prepare(
      "INSERT INTO messages (id, account_id, folder, uid, subject, from_name, from_addr, to_addrs, date_ts, "
      "body_text, snippet, embedding) VALUES (?1, 1, 'INBOX', ?1, ?2, 'Sender', 'sender@example.test', "
      "'me@example.test', ?3, ?4, ?5, ?6)");
  for (int id = 1; id <= rows; ++id) {
    body.clear();
    while (body.size() < 10'000) body += words[gen() % 8];
    insert.reset();
    insert.bind_all(static_cast<std::int64_t>(id), "Subject " + std::to_string(id),
                    static_cast<std::int64_t>(1'700'000'000 + id), body, body.substr(0, 200),
                    db::encode_vector_blob(random_vector(gen)));
    insert.run();
  }
  tx.commit();
}

std::vector<db::MessageDto> literal_nearest(db::Connection& conn, const std::vector<float>& q) {
  db::Statement scan = conn.prepare(db::message_scan_query());
  std::vector<db::MessageMatch> all;
  const float norm = db::vector_norm(q);
  while (auto m = db::read_embedding_row(scan, q, norm)) all.push_back(std::move(*m));
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return db::ranks_before(all[a].score, a, all[b].score, b); });
  std::vector<db::MessageDto> out;
  for (std::size_t i = 0; i < std::min(kK, order.size()); ++i)
    out.push_back(std::move(all[order[i]].message));
  return out;
}

struct Run {
  double seconds = 0;
  double lock_seconds = 0;
  std::size_t peak = 0;
  std::vector<std::int64_t> ids;
};

template <class F>
Run measure(db::Db& store, F&& search) {
  Run run;
  const std::size_t base = taveno::bench::heap_in_use();
  taveno::bench::reset_heap_peak();
  auto start = Clock::now();
  run.ids = db::lock_db(store, [&](db::Connection& conn) {
    auto locked = Clock::now();
    auto found = search(conn);
    run.lock_seconds = seconds_since(locked);
    std::vector<std::int64_t> ids;
    for (const auto& m : found) ids.push_back(m.id);
    return ids;
  });
  run.seconds = seconds_since(start);
  run.peak = taveno::bench::heap_peak() - base;
  return run;
}

// The command's form: no hold of its own around the search; the hold is the longest of the
// search's own, from the store layer's figures.
Run measure_desk(db::Db& store, const std::vector<float>& q) {
  Run run;
  const std::size_t base = taveno::bench::heap_in_use();
  taveno::bench::reset_heap_peak();
  const db::HoldWatch watch;
  auto start = Clock::now();
  for (const auto& m : db::nearest_messages(store, q, kK)) run.ids.push_back(m.id);
  run.seconds = seconds_since(start);
  run.lock_seconds = static_cast<double>(watch.holds().longest.count()) / 1e6;
  run.peak = taveno::bench::heap_peak() - base;
  return run;
}

// The floor for streaming n floats once on one thread: the best of several plain passes that sum
// them in eight independent lanes, as the resident search's loop does.
double bandwidth_floor_seconds(std::size_t n) {
  typedef float Quad __attribute__((vector_size(16)));
  std::vector<float> buffer(n);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(-1, 1);
  for (auto& x : buffer) x = d(gen);
  double best = 1e9;
  volatile float sink = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    Quad low = {};
    Quad high = {};
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      Quad a;
      Quad b;
      std::memcpy(&a, buffer.data() + i, sizeof a);
      std::memcpy(&b, buffer.data() + i + 4, sizeof b);
      low += a;
      high += b;
    }
    best = std::min(best, seconds_since(start));
    sink = sink + low[0] + high[3];
  }
  return best;
}

// The process's resident set in MB, from /proc.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Per call, the best of five, of one backlog page.
double backlog_call_seconds(db::Connection& conn, const char* sql) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(kBacklogPage, std::int64_t{0});
    std::size_t rows = 0;
    while (stmt.step()) rows += stmt.column_text(1).size() > 0;
    best = std::min(best, seconds_since(start));
    if (rows == 0 && round == 0) std::printf("  (empty backlog)\n");
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2])
                                             : std::filesystem::temp_directory_path() /
                                                   ("taveno-bench-vector-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const bool fresh = !std::filesystem::exists(dir / db::kStoreFileName);
  db::Connection conn = db::open_store(dir);
  db::init_schema(conn);
  if (fresh) {
    std::printf("filling %d messages in %s ...\n", rows, dir.c_str());
    conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Bench', 'me@example.test')");
    fill(conn, rows);
  }
  db::Db store(std::move(conn));
  std::mt19937 gen(7);
  const std::vector<float> q = random_vector(gen);

  // The first search builds the resident copy.
  const double rss_before = resident_mb();
  const Run first = measure_desk(store, q);
  const Run desk_later = measure_desk(store, q);
  const db::ResidentVectorStats stats =
      db::lock_db(store, [](db::Connection& c) { return db::resident_vector_stats(c); });

  // Each form runs several times and its best run counts, so each sees a warm page cache.
  Run literal;
  Run two_phase;
  Run resident;
  resident.seconds = literal.seconds = two_phase.seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    Run l = measure(store, [&](db::Connection& c) { return literal_nearest(c, q); });
    Run t = measure(store, [&](db::Connection& c) { return db::nearest_messages_two_phase(c, q, kK); });
    if (l.seconds < literal.seconds) literal = l;
    if (t.seconds < two_phase.seconds) two_phase = t;
  }
  for (int round = 0; round < 7; ++round) {
    Run r = measure(store, [&](db::Connection& c) { return db::nearest_messages(c, q, kK); });
    if (r.seconds < resident.seconds) resident = r;
  }
  const double floor = bandwidth_floor_seconds(stats.rows * static_cast<std::size_t>(kDim));
  const double ratio = resident.seconds / floor;
  const bool same = resident.ids == literal.ids && two_phase.ids == literal.ids && first.ids == literal.ids &&
                    desk_later.ids == literal.ids;

  std::printf("k = %zu over %d messages of %d floats\n", kK, rows, kDim);
  std::printf("resident (warm): %.4f s, lock held %.4f s; bandwidth floor %.4f s; ratio %.2f (goal <= 1.5)\n",
              resident.seconds, resident.lock_seconds, floor, ratio);
  std::printf(
      "resident copy: %zu vectors, %.1f MB; process resident set %.1f MB (%.1f MB before the build)\n",
      stats.rows, static_cast<double>(stats.bytes) / 1e6, resident_mb(), rss_before);
  std::printf("first search, as the command makes it (builds the copy): %.3f s, longest hold %.4f s\n",
              first.seconds, first.lock_seconds);
  std::printf("a later search, as the command makes it: %.4f s, longest hold %.4f s\n", desk_later.seconds,
              desk_later.lock_seconds);
  std::printf("two-phase: %.3f s, lock held %.3f s, peak heap %.1f MB\n", two_phase.seconds,
              two_phase.lock_seconds, static_cast<double>(two_phase.peak) / 1e6);
  std::printf("literal:   %.3f s, lock held %.3f s, peak heap %.1f MB\n", literal.seconds,
              literal.lock_seconds, static_cast<double>(literal.peak) / 1e6);
  std::printf("same result: %s\n", same ? "yes" : "NO");
  std::printf(
      "summary|bench/vector_scan resident search, %d x %d|memory-bandwidth floor; goal 1.5|%.2f|%.4f s|%.0f "
      "MB\n",
      rows, kDim, ratio, resident.lock_seconds, resident_mb());

  // The backlog at 99 %, 50 % and 0 % embedded, inside a transaction that is rolled back.
  db::lock_db(store, [&](db::Connection& c) {
    db::Transaction tx(c);
    const std::pair<const char*, const char*> levels[] = {
        {"99 %", "UPDATE messages SET embedding = NULL WHERE id % 100 = 0"},
        {"50 %", "UPDATE messages SET embedding = NULL WHERE id % 2 = 0"},
        {"0 %", "UPDATE messages SET embedding = NULL"},
    };
    for (const auto& [level, sql] : levels) {
      c.exec(sql);
      const double ids_first = backlog_call_seconds(c, db::kMessagesNeedingEmbeddingQuery);
      const double text_first = backlog_call_seconds(c, kTextFirstBacklogQuery);
      std::printf("messages_needing_embedding at %s embedded: %.4f s a call (text built first: %.4f s)\n",
                  level, ids_first, text_first);
    }
  });
  if (argc <= 2) std::filesystem::remove_all(dir);
  return same ? 0 : 1;
}
