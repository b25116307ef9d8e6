// The deep read's writer: --envelopes generated envelopes (80,200 by default, a full folder)
// into a store of --store rows (100,000) with 4 KB bodies and the search index's triggers on,
// written in chunks (as the desk does) against one transaction. Prints the longest store-lock
// hold and the total time of each, and their ratios. Then the body prefetch's two candidate
// queries over that store with their partial index against the same store without it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mail/sync/deep_sync.hpp"
#include "mail/sync/folder_sync.hpp"
#include "no_wait_clock.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using taveno::mail::sync::SyncedEnvelope;

namespace {

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds a new store in dir: schema and account first, then the rows, then the search backfill
// over them. Anything already in dir is deleted, so the fill starts from nothing.
std::shared_ptr<taveno::db::Db> filled_store(const fs::path& dir, long rows) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  taveno::db::Connection conn = taveno::db::open_store(dir);
  taveno::db::init_schema(conn);
  conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Bench', 'bench@desk.test')");
  const std::string body(4096, 'x');
  // One transaction spans the whole fill; in SQLite's autocommit mode each insert would otherwise
  // commit by itself.
  conn.exec("BEGIN");
  taveno::db::Statement insert = conn.prepare(
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, from_addr, date_ts, body_text, "
      "unsubscribe) VALUES (1, ?1, ?2, ?3, 'subject', 'p@x.test', ?4, CASE ?6 WHEN 1 THEN NULL ELSE ?5 END, "
      "CASE ?6 WHEN 1 THEN NULL ELSE '' END)");
  for (long i = 0; i < rows; ++i) {
    insert.reset();
    // A third of the rows never had a body fetched: the prefetch's candidates.
    const bool bodiless = i % 3 == 0;
    // Folders alternate by i % 2 and bodies are missing by i % 3, so both folders get bodiless
    // rows: row 0 is SENT and row 3 is INBOX. The uids start at 1,000,000, above the 1 to 80,200
    // that envelopes() gives out by default.
    insert.bind_all(std::string(i % 2 ? "INBOX" : "SENT"), static_cast<std::int64_t>(1'000'000 + i),
                    "<s" + std::to_string(i) + "@bench>", static_cast<std::int64_t>(1'700'000'000 + i), body,
                    static_cast<std::int64_t>(bodiless ? 1 : 0));
    insert.run();
  }
  conn.exec("COMMIT");
  auto db = std::make_shared<taveno::db::Db>(std::move(conn));
  // The clock is a local installed by address, so it has to be taken out again with nullptr before
  // this function returns; otherwise the installed pointer would dangle.
  taveno::bench::NoWaitClock no_wait(taveno::core::clock());
  taveno::core::install_clock(&no_wait);
  taveno::mail::search::fts_backfill_task(*db);
  taveno::core::install_clock(nullptr);
  return db;
}

std::vector<SyncedEnvelope> envelopes(long n) {
  std::vector<SyncedEnvelope> out;
  for (long i = 0; i < n; ++i) {
    SyncedEnvelope e;
    e.uid = i + 1;
    e.message_id = "<d" + std::to_string(i) + "@bench>";
    // A third of the envelopes are replies, some to a later envelope and some to an earlier one:
    // envelope 1 answers 7, while out of 80,200 envelopes number 11,458 answers 80,206 % 80,200 =
    // 6.
    if (i % 3 == 1) e.in_reply_to = "<d" + std::to_string((i * 7) % n) + "@bench>";
    e.subject = "deep " + std::to_string(i);
    e.from_addr = "sender" + std::to_string(i % 500) + "@x.test";
    e.to_addrs = "bench@desk.test";
    e.date_ts = 1'700'000'000 + i;
    out.push_back(std::move(e));
  }
  return out;
}

struct Write {
  double total_ms = 0;
  double longest_hold_ms = 0;
};

Write chunked(taveno::db::Db& db, const std::vector<SyncedEnvelope>& list) {
  Write out;
  const auto start = Clock::now();
  // The same chunks the desk writes, each timed as one hold.
  for (std::size_t from = 0; from < list.size(); from += taveno::mail::sync::kDeepSyncChunk) {
    // The copy is made before the hold's timer starts, so it counts towards the total but not the
    // hold. std::min shortens the last chunk when the list is no multiple of the chunk size.
    const std::vector<SyncedEnvelope> chunk(
        list.begin() + static_cast<long>(from),
        list.begin() + static_cast<long>(std::min(list.size(), from + taveno::mail::sync::kDeepSyncChunk)));
    const auto held = Clock::now();
    taveno::mail::sync::deep_sync_store_batch(db, 1, "INBOX", chunk);
    out.longest_hold_ms = std::max(out.longest_hold_ms, millis_since(held));
  }
  out.total_ms = millis_since(start);
  return out;
}

Write one_transaction(taveno::db::Db& db, const std::vector<SyncedEnvelope>& list) {
  const auto start = Clock::now();
  // A single lock_db call covers preparing the statements, every upsert and the commit, so one
  // measured span fills both the total and the longest hold.
  taveno::db::lock_db(db, [&](taveno::db::Connection& conn) {
    taveno::db::Transaction tx(conn);
    taveno::mail::sync::EnvelopeStatements statements(conn);
    for (const SyncedEnvelope& e : list) taveno::mail::sync::upsert_envelope(statements, 1, "INBOX", e);
    tx.commit();
  });
  const double ms = millis_since(start);
  return {ms, ms};
}

// Mean time of one round, a round being both candidate queries under one lock_db call. The rows
// they find are dropped.
double candidates_ms(taveno::db::Db& db, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    taveno::db::lock_db(db, [](taveno::db::Connection& conn) {
      taveno::db::query_inbox_body_backfill(conn, 1'700'000'000, 48);
      taveno::db::query_sent_body_backfill(conn, 32);
    });
  }
  return millis_since(start) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  long store_rows = 100'000;
  long envelope_count = 80'200;
  // Arguments are read as pairs: an unknown flag is skipped with its value, a last flag without a
  // value is ignored, and atol turns text that is no number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--store") store_rows = std::atol(argv[i + 1]);
    if (flag == "--envelopes") envelope_count = std::atol(argv[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / ("bench-deep-sync-" + std::to_string(::getpid()));
  const std::vector<SyncedEnvelope> list = envelopes(envelope_count);

  // Each form writes into its own newly filled store, so the second does not meet the envelopes
  // the first one stored.
  std::shared_ptr<taveno::db::Db> a = filled_store(root / "chunked", store_rows);
  const Write c = chunked(*a, list);
  std::shared_ptr<taveno::db::Db> b = filled_store(root / "whole", store_rows);
  const Write w = one_transaction(*b, list);
  std::printf("deep_sync_store: %ld envelopes into %ld rows\n", envelope_count, store_rows);
  std::printf("  chunked (%zu per hold): longest hold %.1f ms, total %.1f ms\n",
              taveno::mail::sync::kDeepSyncChunk, c.longest_hold_ms, c.total_ms);
  std::printf("  one transaction:        longest hold %.1f ms, total %.1f ms\n", w.longest_hold_ms,
              w.total_ms);
  std::printf("  ratio longest hold chunked/one %.3f, total chunked/one %.3f\n",
              c.longest_hold_ms / w.longest_hold_ms, c.total_ms / w.total_ms);

  // Both figures come from store a, which now also holds the envelopes. The indexed run has to
  // come first, since the index is dropped for the second.
  const double indexed = candidates_ms(*a, 20);
  taveno::db::lock_db(*a, [](taveno::db::Connection& conn) { conn.exec("DROP INDEX idx_msg_bodyless"); });
  const double plain = candidates_ms(*a, 20);
  std::printf(
      "prefetch candidates over %ld rows: with the partial index %.2f ms, without %.2f ms, ratio %.3f\n",
      store_rows + envelope_count, indexed, plain, indexed / plain);
  // The stores are let go before the directory that holds them is deleted.
  a.reset();
  b.reset();
  fs::remove_all(root);
  return 0;
}
