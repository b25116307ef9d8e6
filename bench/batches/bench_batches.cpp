// The batch work of a scheduler pass on a generated store of messages (bodies of about 1 KiB),
// among them mailer-daemon notices naming the recipients of batch drafts sent in the last 14
// days (a quarter of them hard bounces):
//   - the bounce scan (its reading beside the store lock, its bookings in slices under it), its
//     whole time against a floor of one bare read of the same notices in the same run, and its
//     longest store-lock hold;
//   - one draft's check phase: the lock hold in which the batch step runs every skip check,
//     prepares the draft and counts the mailbox's sends of the day (the cap then holds it, so
//     nothing is sent);
//   - the longest store-lock hold since start, as the desk reports it.
//
//   bench_batches [--messages N] [--notices K] [--items M]
//
// Judges no figure; it only reports them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_kit.hpp"
#include "core/app_handle.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/batch_sending.hpp"
#include "outreach/batch_store.hpp"
#include "outreach/bounce_scan.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace db = taveno::db;
namespace outreach = taveno::outreach;
using taveno::bench::millis_since;
using taveno::bench::Steady;
using taveno::bench::words;

constexpr std::uint32_t kSeed = 20261216;
constexpr std::int64_t kPassTime = 1772442000;  // Monday 2 March 2026, 09:00 UTC: the window is open

struct Options {
  int messages = 100'000;
  int notices = 2'000;
  int items = 500;
};

Options parse_options(int argc, char** argv) {
  Options o;
  taveno::bench::read_count_options(
      argc, argv, {{"--messages", &o.messages}, {"--notices", &o.notices}, {"--items", &o.items}});
  if (o.messages < 1 || o.notices < 1 || o.items < 1 || o.notices > o.messages)
    throw std::invalid_argument("counts must be positive, with no more notices than messages");
  return o;
}

std::string recipient(int n) {
  return "buyer" + std::to_string(n) + "@trade" + std::to_string(n % 97) + ".example";
}

// Written on the bare connection, before the store is shared, so its long transaction is not
// among the store-lock holds reported at the end.
void generate(db::Connection& conn, const Options& o) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> who(0, o.items * 4);
  {
    conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@desk.example')");
    outreach::ensure_batch_tables(conn);
    db::Transaction tx(conn);
    db::Statement insert = conn.prepare(
        "INSERT INTO messages (id, account_id, folder, uid, subject, snippet, from_addr, to_addrs, date_ts, "
        "body_text) VALUES (?1, 1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8)");
    const int every = o.messages / o.notices;
    for (int i = 1; i <= o.messages; ++i) {
      const std::int64_t date =
          kPassTime - 30 * 86400 + static_cast<std::int64_t>(i) * 30 * 86400 / o.messages;
      const bool notice = i % every == 0 && i / every <= o.notices;
      std::string subject, from, to, body;
      const char* folder = i % 4 == 0 ? "SENT" : "INBOX";
      if (notice) {
        folder = "INBOX";
        const int named = who(rng);
        const bool hard = i % 4 == 0;
        subject = hard ? "Undelivered Mail Returned to Sender" : "Delivery Status Notification (Delay)";
        from = i % 2 ? "MAILER-DAEMON@mx.example" : "postmaster@relay.example";
        to = "me@desk.example";
        body = "<" + recipient(named) +
               ">: " + (hard ? "host said: 550 5.1.1 user unknown" : "delayed, will try again later") + "\n" +
               words(rng, 900);
      } else {
        const std::string person = recipient(who(rng) + o.items * 8);
        subject = "Order " + std::to_string(i);
        from = folder[0] == 'S' ? "me@desk.example" : person;
        to = folder[0] == 'S' ? person : "me@desk.example";
        body = words(rng, 1024);
      }
      insert.reset();
      insert.bind_all(static_cast<std::int64_t>(i), folder, subject, body.substr(0, 160), from, to, date,
                      body);
      insert.run();
    }
    db::Statement item = conn.prepare(
        "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, subject, mailbox, sent_at) "
        "VALUES (1, ?1, 'sent', ?2, 'Samples', 'me@desk.example', ?3)");
    for (int n = 0; n < o.items; ++n) {
      item.reset();
      item.bind_all(static_cast<std::int64_t>(n + 1), recipient(n),
                    kPassTime - 13 * 86400 + static_cast<std::int64_t>(n) * 13 * 86400 / o.items);
      item.run();
    }
    tx.commit();
  }
}

// The notices the scan judges, read bare on a connection of its own (so the desk's lock-hold
// figures stay the desk's): their texts stepped through and nothing else.
double bare_notice_read(const std::filesystem::path& dir, std::size_t& rows) {
  db::Connection conn = db::open_store(dir);
  const Steady::time_point t0 = Steady::now();
  db::Statement stmt = conn.prepare(
      "SELECT date_ts, subject, snippet, body_text FROM messages WHERE date_ts >= ?1 AND "
      "(from_addr LIKE '%mailer-daemon%' OR from_addr LIKE '%postmaster%')");
  stmt.bind_all(kPassTime - 14 * 86400);
  rows = 0;
  while (stmt.step()) ++rows;
  return millis_since(t0);
}

// An approved batch of one AI draft that passes every check; its cap of 0 then holds it.
void add_capped_batch(db::Db& store) {
  db::lock_db(store, [](db::Connection& conn) {
    conn.exec(
        "INSERT INTO drafts (id, account_id, to_addrs, subject, body, attachments_json, updated_at, author) "
        "VALUES (900001, 1, 'new@fresh.example', 'Samples', 'Hi,\n\nOur list.', '[]', 1, 'mcp')");
    const std::string hash = outreach::draft_fingerprint(conn, 900001).value();
    db::Statement batch = conn.prepare(
        "INSERT INTO send_batches (id, label, state, max_per_day, created_at, updated_at, next_send_at) "
        "VALUES (2, 'Fairs', 'approved', 0, 1, 1, 1)");
    batch.run();
    db::Statement item = conn.prepare(
        "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, subject, draft_hash, "
        "written_at) "
        "VALUES (2, 900001, 'pending', 'new@fresh.example', 'Samples', ?1, 1)");
    item.bind_all(hash);
    item.run();
  });
}

class NullApp final : public taveno::core::AppHandle, public taveno::core::EventSink {
 public:
  taveno::core::StateRegistry& state() override { return registry_; }
  taveno::core::EventSink& events() override { return *this; }
  void emit(std::string_view, const nlohmann::json&) override {}

 private:
  taveno::core::StateRegistry registry_;
};

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse_options(argc, argv);
  taveno::testkit::InstalledFakeClock clock(kPassTime * 1000);
  taveno::testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  const Steady::time_point t_gen = Steady::now();
  generate(conn, o);
  // The log of the generating transaction cut back, as the desk's start-up checkpoint leaves
  // it: otherwise the first commit after it would pay for cutting hundreds of megabytes.
  conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
  db::Db store(std::move(conn));
  std::printf("store: %d messages, %d notices, %d batch drafts sent in 14 days, made in %.0f ms\n",
              o.messages, o.notices, o.items, millis_since(t_gen));

  std::size_t notice_rows = 0;
  bare_notice_read(dir.data_dir(), notice_rows);  // warms the page cache for both
  const double floor = bare_notice_read(dir.data_dir(), notice_rows);
  std::int64_t last_scan = 0;
  Steady::time_point t0 = Steady::now();
  outreach::run_bounce_scan(store, kPassTime, last_scan);
  const double scan = millis_since(t0);
  const std::string bounced = db::lock_db(store, [](db::Connection& c) {
    db::Statement s = c.prepare("SELECT COUNT(*) FROM send_batch_items WHERE bounced_at IS NOT NULL");
    s.step();
    return std::to_string(s.column_int(0));
  });
  const double scan_hold =
      std::chrono::duration<double, std::milli>(db::longest_hold_in("src/outreach/bounce_scan.cpp")).count();
  std::printf(
      "bounce scan: %.1f ms, longest store-lock hold %.1f ms, %s drafts marked; bare read of the %zu notices "
      "%.1f ms; ratio %.2f\n",
      scan, scan_hold, bounced.c_str(), notice_rows, floor, scan / std::max(floor, 1e-9));

  add_capped_batch(store);
  taveno::mail::compose::SendHooks hooks = taveno::mail::compose::default_send_hooks();
  NullApp app;
  t0 = Steady::now();
  outreach::run_batch_step(hooks, store, app, kPassTime);
  std::printf(
      "batch step, one draft's checks, preparation and cap count: %.1f ms (two lock holds: the batch "
      "list, then the checks)\n",
      millis_since(t0));
  const db::StoreLockTimes times = db::store_lock_times();
  std::printf("%s\n", db::describe(times).c_str());
  std::printf(
      "summary|bench/batches bounce scan, %d messages, %d notices|bare read of the notices|%.2f|%.1f ms|-\n",
      o.messages, o.notices, scan / std::max(floor, 1e-9), scan_hold);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_batches: %s\n", e.what());
  return 1;
}
