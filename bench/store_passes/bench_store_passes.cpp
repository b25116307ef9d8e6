// The two passes that hold the store lock over much of the store, on a generated store of
// messages with bodies of about 4 KiB (a third of them HTML only) and the search index filled,
// its triggers in place:
//   - the preview repair: each chunk's lock hold (p50, max) and the whole run without its
//     pauses, as a ratio against the same run with the index triggers dropped, which shows what
//     keeping the index in step costs each hold;
//   - the people view over a stale cache: the call, counted beside the store lock and written in
//     short slices, with its longest store-lock hold, as a ratio against the whole rebuild in
//     one transaction under the lock.
//
//   bench_store_passes [--messages N] [--people P]
//
// Judges no figure; it only reports them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/lists/people.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mail/search/snippet_backfill.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace search = taveno::mail::search;
namespace lists = taveno::mail::lists;
namespace db = taveno::db;
using taveno::bench::millis_since;
using taveno::bench::Steady;

constexpr std::uint32_t kSeed = 20261216;

struct Options {
  int messages = 100'000;
  int people = 10'000;
};

Options parse_options(int argc, char** argv) {
  Options o;
  taveno::bench::read_count_options(argc, argv, {{"--messages", &o.messages}, {"--people", &o.people}});
  if (o.messages < 1 || o.people < 1) throw std::invalid_argument("--messages and --people must be positive");
  return o;
}

// The system's time with waits that return at once, so the index fill runs without its pauses.
class NoWaitClock final : public taveno::core::Clock {
 public:
  std::int64_t now_seconds() override { return now_millis() / 1000; }
  std::int64_t now_millis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t monotonic_millis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds) override {}
};

// About 4 KiB of words.
std::string body_words(std::mt19937& rng, const char* open, const char* close) {
  static const char* words[] = {"order",  "cases", "delivery", "invoice", "tasting", "menu",   "wine",
                                "cheese", "price", "list",     "spring",  "summer",  "pallet", "thanks"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string text;
  while (text.size() < 4096) {
    text += open;
    for (int w = 0; w < 12; ++w) {
      text += words[pick(rng)];
      text += ' ';
    }
    text += close;
  }
  return text;
}

void generate(db::Db& store, const Options& o) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> person(0, o.people - 1);
  db::lock_db(store, [&](db::Connection& conn) {
    conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@desk.example')");
    db::Transaction tx(conn);
    db::Statement insert = conn.prepare(
        "INSERT INTO messages (id, account_id, folder, uid, subject, snippet, from_addr, from_name, "
        "to_addrs, "
        "date_ts, body_text, body_html) VALUES (?1, 1, ?2, ?1, ?3, ?3, ?4, ?5, ?6, ?1, ?7, ?8)");
    for (int i = 1; i <= o.messages; ++i) {
      const bool sent = i % 4 == 0;
      const int p = person(rng);
      const std::string address = "person" + std::to_string(p) + "@trade.example";
      const std::string subject = "Order " + std::to_string(i);
      std::optional<std::string> text, html;
      if (i % 3 == 0)
        html = "<html><body>" + body_words(rng, "<p>", "</p>") + "</body></html>";
      else
        text = body_words(rng, "", "\n");
      insert.reset();
      insert.bind_all(
          static_cast<std::int64_t>(i), sent ? "SENT" : "INBOX", subject,
          sent ? std::string("me@desk.example") : address,
          sent ? std::string() : "Person " + std::to_string(p),
          sent ? "Person " + std::to_string(p) + " <" + address + ">" : std::string("me@desk.example"), text,
          html);
      insert.run();
    }
    tx.commit();
  });
}

struct Holds {
  std::vector<double> chunks;
  double total = 0;
};

Holds repair_previews(db::Db& store) {
  Holds holds;
  const Steady::time_point start = Steady::now();
  std::int64_t cursor = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    const Steady::time_point t0 = Steady::now();
    const search::SnippetChunk chunk =
        search::snippet_backfill_chunk(store, cursor, search::kSnippetChunkSize);
    if (chunk.rows_read == 0) break;
    holds.chunks.push_back(millis_since(t0));
    cursor = chunk.lowest_id;
  }
  holds.total = millis_since(start);
  return holds;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double largest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void make_stale(db::Db& store) {
  db::lock_db(store, [](db::Connection& conn) {
    conn.exec("DELETE FROM settings WHERE key = 'people_cache_built_at'");
  });
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse_options(argc, argv);
  NoWaitClock clock;
  taveno::core::install_clock(&clock);
  taveno::testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  db::Db store(std::move(conn));

  const Steady::time_point t_gen = Steady::now();
  generate(store, o);
  search::fts_backfill_task(store);  // fills the index and leaves its triggers in place
  std::printf("store: %d messages, %d correspondents, made and indexed in %.0f ms\n", o.messages, o.people,
              millis_since(t_gen));

  const Holds with_index = repair_previews(store);
  db::lock_db(store, [](db::Connection& c) {
    c.exec(
        "DROP TRIGGER IF EXISTS msg_fts_ai; DROP TRIGGER IF EXISTS msg_fts_ad; DROP TRIGGER IF EXISTS "
        "msg_fts_au;");
    c.exec("UPDATE messages SET snippet = subject");
  });
  const Holds without_index = repair_previews(store);
  std::printf("preview repair: %zu chunks; lock hold per chunk p50 %.1f ms, max %.1f ms; total %.0f ms\n",
              with_index.chunks.size(), median(with_index.chunks), largest(with_index.chunks),
              with_index.total);
  std::printf(
      "  without the index triggers: p50 %.1f ms, max %.1f ms, total %.0f ms; ratio %.2f (p50 %.2f)\n",
      median(without_index.chunks), largest(without_index.chunks), without_index.total,
      with_index.total / std::max(without_index.total, 1e-9),
      median(with_index.chunks) / std::max(median(without_index.chunks), 1e-9));

  make_stale(store);
  Steady::time_point t0 = Steady::now();
  std::optional<db::HoldWatch> watch(std::in_place);
  const std::size_t listed = lists::people(store, std::string(), std::nullopt).size();
  const double each_alone = millis_since(t0);
  const db::FileHolds call_holds = watch->holds();
  watch.reset();
  make_stale(store);
  t0 = Steady::now();
  db::lock_db(store, [&](db::Connection& c) {
    db::Transaction tx(c);
    lists::rebuild_people_cache(c, clock.now_seconds());
    tx.commit();
  });
  const double in_one = millis_since(t0);
  std::printf(
      "people over a stale cache: %.0f ms (%zu listed), longest store-lock hold %.1f ms at %s; the whole "
      "rebuild in one transaction under the lock %.0f ms; ratio %.2f\n",
      each_alone, listed, static_cast<double>(call_holds.longest.count()) / 1000.0,
      call_holds.longest_site.c_str(), in_one, each_alone / std::max(in_one, 1e-9));
  taveno::core::install_clock(nullptr);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_store_passes: %s\n", e.what());
  return 1;
}
