// Reply detection over one seeded store: 100,000 INBOX and 30,000 Sent messages, 50,000 leads
// and 20,000 sent touches by default, with a fixed seed. Prints the time and heap peak of
// scan_lead_replies against a bare read of the same INBOX and Sent rows, one mark_replied_leads
// (its longest store-lock hold, and its answer checked against the same sweep in one hold on a
// second copy of the store), and a run of activate_sequence calls in a row (the first sweeps,
// the rest fall inside the sweep's 20 s), each call's time, its own longest store-lock hold and
// the longest of any. The last line, "summary|", feeds the table of `make bench`.
//
//   bench_reply_index [--inbox N] [--sent N] [--leads N] [--touches N] [--activations N]
//
// Judges no figure; it only reports them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "core/app_error.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/long_walks.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "heap_counter.hpp"
#include "outreach/reply_detection.hpp"
#include "outreach/sequence_activation.hpp"

namespace {

namespace fs = std::filesystem;
using taveno::bench::millis_since;
using taveno::bench::Steady;

struct Options {
  int inbox = 100'000;
  int sent = 30'000;
  int leads = 50'000;
  int touches = 20'000;
  int activations = 200;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(a + " needs a number");
    const int value = std::stoi(argv[++i]);
    if (a == "--inbox") {
      o.inbox = value;
    } else if (a == "--sent") {
      o.sent = value;
    } else if (a == "--leads") {
      o.leads = value;
    } else if (a == "--touches") {
      o.touches = value;
    } else if (a == "--activations") {
      o.activations = value;
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  return o;
}

constexpr std::int64_t kStart = 1'700'000'000;

std::string lead_address(int i) {
  return "buyer" + std::to_string(i) + "@company" + std::to_string(i % 9000) + ".test";
}

void seed(taveno::db::Connection& c, const Options& o) {
  std::mt19937_64 rng(20260101);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  taveno::db::Transaction tx(c);
  c.exec("INSERT INTO accounts(id, name, email) VALUES (1, 'Me', 'me@desk.test')");
  c.exec("INSERT INTO settings(key, value) VALUES ('outreach_from', 'me@desk.test')");
  taveno::db::Statement lead =
      c.prepare("INSERT INTO leads (id, email, company, status) VALUES (?1, ?2, ?3, 'new')");
  for (int i = 1; i <= o.leads; ++i) {
    lead.reset();
    lead.bind_all(i, lead_address(i), "Company " + std::to_string(i % 9000));
    lead.run();
  }
  taveno::db::Statement seq =
      c.prepare("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (?1, ?2, 'general', ?3)");
  taveno::db::Statement touch = c.prepare(
      "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at, sent_at, "
      "sent_from) VALUES (?1, ?2, 0, ?3, 'Hello', ?4, ?5, ?6, 'me@desk.test')");
  for (int i = 1; i <= o.touches; ++i) {
    const int lead_id = 1 + pick(o.leads);
    seq.reset();
    seq.bind_all(i, lead_id, "active");
    seq.run();
    touch.reset();
    const std::int64_t at = kStart + pick(30 * 86400);
    touch.bind_all(i, 1, "Pallets for company " + std::to_string(lead_id), "sent", at, at);
    touch.run();
  }
  // Drafts to activate, for leads with no sent touch: one pending touch each.
  for (int k = 0; k < o.activations; ++k) {
    const int id = o.touches + 1 + k;
    seq.reset();
    seq.bind_all(id, 1 + pick(o.leads), "draft");
    seq.run();
    touch.reset();
    touch.bind_all(id, 1, "First note", "pending", nullptr, nullptr);
    touch.run();
  }
  taveno::db::Statement msg = c.prepare(
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, from_addr, to_addrs, date_ts, "
      "in_reply_to, body_text) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'Thanks for writing')");
  for (int i = 1; i <= o.inbox; ++i) {
    msg.reset();
    // One in ten from a lead, the rest from elsewhere; one in twenty an answer to a Sent message.
    const std::string from = pick(10) == 0 ? lead_address(1 + pick(o.leads))
                                           : "someone" + std::to_string(pick(40'000)) + "@elsewhere" +
                                                 std::to_string(pick(500)) + ".test";
    const std::string in_reply_to =
        pick(20) == 0 ? "<sent" + std::to_string(1 + pick(std::max(1, o.sent))) + "@desk.test>" : "";
    msg.bind_all("INBOX", i, "<in" + std::to_string(i) + "@x.test>", "Re: order " + std::to_string(i), from,
                 "me@desk.test", kStart + pick(60 * 86400), in_reply_to);
    msg.run();
  }
  for (int i = 1; i <= o.sent; ++i) {
    msg.reset();
    const std::string to =
        "\"Buyer\" <" + lead_address(1 + pick(o.leads)) + ">, " + lead_address(1 + pick(o.leads));
    msg.bind_all("SENT", i, "<sent" + std::to_string(i) + "@desk.test>", "Order " + std::to_string(i),
                 "me@desk.test", to, kStart + pick(60 * 86400), nullptr);
    msg.run();
  }
  tx.commit();
}

// The leads a sweep marked, with their state after it, for the sameness check.
std::string sweep_state(taveno::db::Connection& c) {
  std::string out;
  for (const char* sql : {"SELECT id || ':' || status || ':' || COALESCE(replied_at, '-') FROM leads ORDER BY id",
                          "SELECT id || ':' || status FROM sequences ORDER BY id",
                          "SELECT id || ':' || status FROM sequence_touches ORDER BY id"}) {
    taveno::db::Statement s = c.prepare(sql);
    while (s.step()) out += s.column_text(0) + "\n";
  }
  return out;
}

std::string peak_rss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return "-";
  char line[256];
  std::string out = "-";
  while (std::fgets(line, sizeof line, f)) {
    long kb = 0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(kb) / 1024.0);
      out = buf;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace taveno;
  try {
    const Options o = parse_options(argc, argv);
    const fs::path dir = fs::temp_directory_path() / ("bench_reply_index." + std::to_string(getpid()));
    fs::create_directories(dir / "one");
    db::Connection conn = db::open_store(dir);
    db::init_schema(conn);
    const Steady::time_point seeded = Steady::now();
    seed(conn, o);
    // The log of the generating transaction cut back, as the desk's start-up checkpoint leaves
    // it: otherwise the first commit after it would pay for cutting hundreds of megabytes.
    conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
    std::printf("seeded %d INBOX, %d Sent, %d leads, %d sent touches in %.0f ms\n", o.inbox, o.sent, o.leads,
                o.touches, millis_since(seeded));

    // The floor and the index build, on the bare connection before the store is shared, so the
    // store-lock figures below are the sweep's and the activations' own.
    {
      db::Connection& c = conn;
      // The floor: the same rows read bare, with nothing kept.
      Steady::time_point t0 = Steady::now();
      std::int64_t rows = 0;
      for (const char* sql :
           {"SELECT lower(COALESCE(from_addr,'')), COALESCE(subject,''), COALESCE(date_ts,0), id, "
            "lower(trim(COALESCE(in_reply_to,''))) FROM messages WHERE folder='INBOX'",
            "SELECT folder, COALESCE(to_addrs,''), COALESCE(date_ts,0), lower(trim(COALESCE(message_id,''))) "
            "FROM "
            "messages WHERE LOWER(folder) IN ('sent','sent items','gesendet')"}) {
        db::Statement s = c.prepare(sql);
        while (s.step()) {
          ++rows;
          (void)s.column_text(0);
          (void)s.column_text(1);
        }
      }
      const double floor_ms = millis_since(t0);
      std::printf("floor: bare read of %lld INBOX and Sent rows %.1f ms\n", static_cast<long long>(rows),
                  floor_ms);

      bench::reset_heap_peak();
      const std::size_t before = bench::heap_in_use();
      t0 = Steady::now();
      const outreach::ReplyIndex index = outreach::scan_lead_replies(c);
      const double scan_ms = millis_since(t0);
      std::printf(
          "scan_lead_replies %.1f ms (%.2fx the floor), heap peak %.1f MiB, %zu senders, %zu recipients\n",
          scan_ms, scan_ms / std::max(floor_ms, 0.001),
          static_cast<double>(bench::heap_peak() - before) / (1024.0 * 1024.0),
          index.inbound_by_address.size(), index.sent_dates_by_address.size());
    }

    // The same store again, swept in one hold of its lock: the answer the sliced sweep must give.
    std::string one_hold_state;
    std::int64_t one_hold_marked = 0;
    double one_hold_ms = 0;
    {
      db::Connection other = db::open_store(dir / "one");
      db::init_schema(other);
      seed(other, o);
      outreach::reset_reply_sweep_throttle();
      const Steady::time_point t0 = Steady::now();
      one_hold_marked = outreach::mark_replied_leads(other, kStart + 90 * 86400);
      one_hold_ms = millis_since(t0);
      one_hold_state = sweep_state(other);
    }
    db::Db store(std::move(conn));

    outreach::reset_reply_sweep_throttle();
    Steady::time_point t0 = Steady::now();
    const std::int64_t marked = outreach::mark_replied_leads(store, kStart + 90 * 86400);
    const double sweep_ms = millis_since(t0);
    const double sweep_hold_ms =
        std::chrono::duration<double, std::milli>(db::longest_hold_in("src/outreach/reply_detection.cpp"))
            .count();
    // Read beside the store lock, so that the longest hold below is the desk's own, not this check's.
    const bool same = marked == one_hold_marked &&
                      db::read_snapshot(store, [](db::Connection& c) { return sweep_state(c); }) == one_hold_state;
    std::printf(
        "mark_replied_leads %.1f ms, %lld leads marked, longest store-lock hold %.1f ms (in one hold: %.1f ms); "
        "%s the one-hold answer\n",
        sweep_ms, static_cast<long long>(marked), sweep_hold_ms, one_hold_ms, same ? "the same as" : "DIFFERS from");
    if (!same) throw std::runtime_error("the sliced sweep answers differently from the sweep in one hold");
    outreach::reset_reply_sweep_throttle();

    std::vector<double> calls;
    int refused = 0;
    for (int k = 0; k < o.activations; ++k) {
      const Steady::time_point t0 = Steady::now();
      try {
        outreach::activate_sequence(store, o.touches + 1 + k, {kStart + 100 * 86400});
      } catch (const core::AppError&) {
        ++refused;
      }
      calls.push_back(millis_since(t0));
    }
    std::printf("activate_sequence x%d (%d refused): first %.1f ms", o.activations, refused,
                calls.empty() ? 0.0 : calls.front());
    std::vector<double> rest(calls.size() > 1 ? calls.begin() + 1 : calls.end(), calls.end());
    std::sort(rest.begin(), rest.end());
    if (!rest.empty()) {
      std::printf(", the rest p50 %.2f ms, p95 %.2f ms, max %.2f ms", rest[rest.size() / 2],
                  rest[std::min(rest.size() - 1, rest.size() * 95 / 100)], rest.back());
    }
    std::printf("\neach call (ms):");
    for (const double ms : calls) std::printf(" %.2f", ms);
    std::printf("\nactivate_sequence's own longest store-lock hold %.1f ms",
                std::chrono::duration<double, std::milli>(
                    db::longest_hold_in("src/outreach/sequence_activation.cpp"))
                    .count());
    const db::StoreLockTimes times = db::store_lock_times();
    std::printf("\n%s\n", db::describe(times).c_str());
    const double hold_ms = std::chrono::duration<double, std::milli>(times.longest_hold).count();
    std::printf("summary|bench/reply_index mark_replied_leads and activations, %d leads|limit 50 ms|%.2f|%.1f ms|%s\n",
                o.leads, hold_ms / 50.0, hold_ms, peak_rss().c_str());
    fs::remove_all(dir);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_reply_index: %s\n", e.what());
    return 1;
  }
}
