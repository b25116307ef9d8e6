// The draft list with heavy drafts in the store: N drafts carrying M MB of attachments each.
// Prints the time of list_drafts and of its store-lock hold (p50 and worst over the runs), as a
// ratio against the same statement without the attachment-count column, then the time of one
// save_draft of such a draft and how far the write-ahead log grows over a run of saves.
//
//   bench_drafts [--drafts N] [--mb M] [--runs R] [--saves S]
//
// Judges no figure; it only reports them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/rows_records.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/drafts.hpp"

namespace {

namespace fs = std::filesystem;
namespace compose = taveno::mail::compose;
namespace db = taveno::db;
using taveno::bench::millis_since;
using taveno::bench::Steady;

struct Options {
  int drafts = 20;
  int mb = 5;
  int runs = 20;
  int saves = 60;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(a + " needs a number");
    const int n = std::stoi(argv[++i]);
    if (a == "--drafts")
      o.drafts = n;
    else if (a == "--mb")
      o.mb = n;
    else if (a == "--runs")
      o.runs = n;
    else if (a == "--saves")
      o.saves = n;
    else
      throw std::invalid_argument("unknown option " + a);
  }
  return o;
}

struct Figures {
  double p50 = 0;
  double worst = 0;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.back()};
}

// The draft list's statement without its attachment count: what the list costs when the
// attachment text is never looked at.
constexpr const char* kListWithoutCount =
    "SELECT id, account_id, to_addrs, subject, substr(body, 1, 600), 0, updated_at FROM drafts ORDER BY "
    "updated_at DESC";

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  char pattern[] = "/tmp/bench-drafts-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir(pattern);

  db::Connection conn = db::open_store(dir);
  db::init_schema(conn);
  db::Db store(std::move(conn));

  db::DraftInput heavy;
  heavy.to = "buyer@farm.test";
  heavy.subject = "Samples and price list";
  heavy.body = std::string(2000, 'w');
  heavy.attachments = {{"catalogue.pdf", "application/pdf", std::string(o.mb * 1024 * 1024 / 3 * 4, 'A')}};
  std::int64_t last = 0;
  for (int i = 0; i < o.drafts; ++i) last = compose::save_draft(store, heavy);

  std::vector<double> list_ms, hold_ms, bare_ms;
  for (int r = 0; r < o.runs; ++r) {
    auto t0 = Steady::now();
    const auto rows = compose::list_drafts(store);
    list_ms.push_back(millis_since(t0));
    if (rows.size() != static_cast<std::size_t>(o.drafts)) return 2;
    db::lock_db(store, [&](db::Connection& c) {
      const auto held = Steady::now();
      (void)db::query_draft_list(c);
      hold_ms.push_back(millis_since(held));
      const auto bare = Steady::now();
      db::Statement stmt = c.prepare(kListWithoutCount);
      while (stmt.step()) {
      }
      bare_ms.push_back(millis_since(bare));
    });
  }
  const Figures list = figures(list_ms), hold = figures(hold_ms), bare = figures(bare_ms);
  std::printf("drafts %d with %d MB of attachments each\n", o.drafts, o.mb);
  std::printf("list_drafts        p50 %.2f ms, worst %.2f ms\n", list.p50, list.worst);
  std::printf("  lock hold        p50 %.2f ms, worst %.2f ms\n", hold.p50, hold.worst);
  std::printf("  without count    p50 %.2f ms (ratio %.2f)\n", bare.p50,
              bare.p50 > 0 ? hold.p50 / bare.p50 : 0.0);

  const fs::path wal = dir / (std::string(db::kStoreFileName) + "-wal");
  heavy.id = last;
  auto t0 = Steady::now();
  compose::save_draft(store, heavy);
  const double one_save = millis_since(t0);
  const std::uintmax_t wal_before = file_size_or_zero(wal);
  for (int i = 0; i < o.saves; ++i) compose::save_draft(store, heavy);
  const std::uintmax_t wal_after = file_size_or_zero(wal);
  std::printf("save_draft         %.2f ms for one draft of %d MB\n", one_save, o.mb);
  std::printf("  write-ahead log  %.1f MB before %d saves, %.1f MB after\n", wal_before / 1e6, o.saves,
              wal_after / 1e6);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
