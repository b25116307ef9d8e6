// Fills a store with 100k messages (bodies of about 10 KB, 768-float embeddings) and runs the
// nearest-message search at k = 10 twice: in its two-phase form (nearest_messages) and in the
// literal form that reads every full row and ranks them all. Prints the two-phase form's time,
// peak heap use and store-lock hold time as ratios against the literal form.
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
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/db.hpp"
#include "db/rows_vectors.hpp"
#include "db/schema.hpp"
#include "heap_counter.hpp"

namespace {

using namespace taveno;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr std::size_t kK = 10;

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
      "body_text, "
      "snippet, embedding) VALUES (?1, 1, 'INBOX', ?1, ?2, 'Sender', 'sender@example.test', "
      "'me@example.test', ?3, "
      "?4, ?5, ?6)");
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
    run.lock_seconds = std::chrono::duration<double>(Clock::now() - locked).count();
    std::vector<std::int64_t> ids;
    for (const auto& m : found) ids.push_back(m.id);
    return ids;
  });
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak = taveno::bench::heap_peak() - base;
  return run;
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

  // Each form runs twice and the second run counts, so both see a warm page cache.
  Run literal;
  Run two_phase;
  for (int round = 0; round < 2; ++round) {
    literal = measure(store, [&](db::Connection& c) { return literal_nearest(c, q); });
    two_phase = measure(store, [&](db::Connection& c) { return db::nearest_messages(c, q, kK); });
  }

  std::printf("k = %zu over %d messages\n", kK, rows);
  std::printf("literal:   %.3f s, lock held %.3f s, peak heap %.1f MB\n", literal.seconds,
              literal.lock_seconds, static_cast<double>(literal.peak) / 1e6);
  std::printf("two-phase: %.3f s, lock held %.3f s, peak heap %.1f MB\n", two_phase.seconds,
              two_phase.lock_seconds, static_cast<double>(two_phase.peak) / 1e6);
  std::printf(
      "ratios (two-phase / literal): time %.3f, peak memory %.4f, lock hold %.3f\n",
      two_phase.seconds / literal.seconds,
      static_cast<double>(two_phase.peak) / static_cast<double>(std::max<std::size_t>(literal.peak, 1)),
      two_phase.lock_seconds / literal.lock_seconds);
  std::printf("same result: %s\n", two_phase.ids == literal.ids ? "yes" : "NO");
  if (argc <= 2) std::filesystem::remove_all(dir);
  return two_phase.ids == literal.ids ? 0 : 1;
}
