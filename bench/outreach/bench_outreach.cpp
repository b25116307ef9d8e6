// One outreach engine pass on a generated store (fixed seed): leads, active sequences of three
// touches whose first touch is due, sent touches of older sequences from three mailboxes, INBOX
// and Sent messages with bodies, and mailer-daemon notices. The pass runs with a counting
// stand-in at the send seam, so only the store work is timed:
//   - the decision phase (the one lock hold over every active sequence) and the whole tick;
//   - the longest store-lock hold since start, as the desk reports it;
//   - the peak resident set from the start of the pass;
// against a floor taken in the same run: bare reads of the INBOX, Sent and lead rows the pass
// must scan. A hold over 200 ms is reported as a finding.
//
//   bench_outreach [--leads N] [--sequences S] [--sent T] [--inbox I] [--sent-mail M] [--notices K]
//
// Judges no figure; it only reports them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_kit.hpp"
#include "core/app_handle.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "outreach/engine_pass.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace db = taveno::db;
namespace outreach = taveno::outreach;
using taveno::bench::millis_since;
using taveno::bench::Steady;
using taveno::bench::words;

constexpr std::uint32_t kSeed = 20261216;
constexpr std::int64_t kNow = 1772442000;  // Monday 2 March 2026, 09:00 UTC
constexpr std::int64_t kDay = 86400;
constexpr std::chrono::milliseconds kFindingHold{50};

struct Options {
  int leads = 50'000;
  int sequences = 5'000;
  int sent = 20'000;
  int inbox = 100'000;
  int sent_mail = 30'000;
  int notices = 400;
};

Options parse_options(int argc, char** argv) {
  Options o;
  taveno::bench::read_count_options(argc, argv,
                                    {{"--leads", &o.leads},
                                     {"--sequences", &o.sequences},
                                     {"--sent", &o.sent},
                                     {"--inbox", &o.inbox},
                                     {"--sent-mail", &o.sent_mail},
                                     {"--notices", &o.notices}});
  // Every active sequence and every pair of sent touches has a lead of its own.
  if (o.leads < 1 || o.sequences < 1 || o.sent < 2 || o.inbox < o.notices || o.sent_mail < 1 ||
      o.notices < 0 || o.sequences + o.sent / 2 > o.leads)
    throw std::invalid_argument("counts must be positive, with a lead for every sequence");
  return o;
}

std::string lead_address(int n) {
  return "buyer" + std::to_string(n) + "@trade" + std::to_string(n % 9973) + ".example";
}
std::string mailbox(int n) {
  return "sales" + std::to_string(n % 3 + 1) + "@desk.example";
}

// Written on the bare connection in one transaction, before the store is shared, so it is not
// among the store-lock holds reported at the end.
void generate(db::Connection& conn, const Options& o) {
  std::mt19937 rng(kSeed);
  db::Transaction tx(conn);
  for (int m = 0; m < 3; ++m) {
    db::Statement account = conn.prepare(
        "INSERT INTO accounts (id, name, email, smtp_host, smtp_port) VALUES (?1, 'Sales', ?2, '127.0.0.1', "
        "1)");
    account.bind_all(static_cast<std::int64_t>(m + 1), mailbox(m));
    account.run();
    db::Statement from = conn.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)");
    from.bind_all("outreach_from:agent-" + std::to_string(m + 1), mailbox(m));
    from.run();
  }
  db::Statement lead = conn.prepare(
      "INSERT INTO leads (id, email, name, company, status, agent_id, country) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, "
      "'United Kingdom')");
  for (int n = 1; n <= o.leads; ++n) {
    lead.reset();
    lead.bind_all(static_cast<std::int64_t>(n), lead_address(n), "Anna " + std::to_string(n),
                  "Trade " + std::to_string(n % 9973), n <= o.sequences ? "contacted" : "new",
                  "agent-" + std::to_string(n % 3 + 1));
    lead.run();
  }
  db::Statement sequence =
      conn.prepare("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (?1, ?1, 'fairs', ?2)");
  db::Statement touch = conn.prepare(
      "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at, sent_at, "
      "sent_from, message_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  const auto add_touch = [&](std::int64_t seq, int step, std::int64_t at, const char* status,
                             std::optional<std::string> from, std::optional<std::string> id) {
    touch.reset();
    const bool sent = std::string_view(status) == "sent";
    touch.bind_all(seq, step, step * 3, "Samples for {{company}} " + std::to_string(seq),
                   "Hi {{first_name}},\n\n" + words(rng, 400), status, at,
                   sent ? std::optional(at) : std::nullopt, from, id);
    touch.run();
  };
  // The active sequences: the first touch due in this pass, the other two ahead.
  for (int s = 1; s <= o.sequences; ++s) {
    sequence.reset();
    sequence.bind_all(static_cast<std::int64_t>(s), "active");
    sequence.run();
    for (int step = 1; step <= 3; ++step)
      add_touch(s, step, kNow - 600 + (step - 1) * 3 * kDay, "scheduled", std::nullopt, std::nullopt);
  }
  // Older, finished sequences: two sent touches each over the last 60 days.
  std::uniform_int_distribution<std::int64_t> ago(kDay, 60 * kDay);
  for (int k = 0; k < o.sent / 2; ++k) {
    const std::int64_t s = o.sequences + 1 + k;
    sequence.reset();
    sequence.bind_all(s, "done");
    sequence.run();
    const std::int64_t first = kNow - ago(rng);
    for (int step = 1; step <= 2; ++step)
      add_touch(s, step, first + (step - 1) * 3 * kDay, "sent", mailbox(static_cast<int>(s)),
                "<t" + std::to_string(s) + "-" + std::to_string(step) + "@desk.example>");
  }
  db::Statement message = conn.prepare(
      "INSERT INTO messages (id, account_id, folder, uid, message_id, subject, snippet, from_addr, to_addrs, "
      "date_ts, body_text) VALUES (?1, 1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  std::uniform_int_distribution<int> someone(o.sequences + 1, o.leads);
  const int total = o.inbox + o.sent_mail;
  const int every = o.notices > 0 ? o.inbox / o.notices : 0;
  int notices = 0, inbox = 0;
  for (int i = 1; i <= total; ++i) {
    const std::int64_t date = kNow - 90 * kDay + static_cast<std::int64_t>(i) * 90 * kDay / total;
    const bool sent = i % (total / o.sent_mail + 1) == 0 && i - inbox <= o.sent_mail;
    std::string folder = sent ? "Sent" : "INBOX";
    if (!sent) ++inbox;
    const bool notice = !sent && every > 0 && inbox % every == 0 && notices < o.notices;
    const std::string person = lead_address(someone(rng));
    std::string subject = "Order " + std::to_string(i), from = sent ? mailbox(i) : person,
                to = sent ? person : mailbox(i), body = words(rng, 1024);
    if (notice) {
      ++notices;
      subject = "Undelivered Mail Returned to Sender";
      from = "MAILER-DAEMON@mx.example";
      body = "<" + person + ">: host said: 550 5.1.1 user unknown\n" + body;
    }
    message.reset();
    message.bind_all(static_cast<std::int64_t>(i), folder, "<m" + std::to_string(i) + "@mail.example>",
                     subject, body.substr(0, 160), from, to, date, body);
    message.run();
  }
  tx.commit();
  // The generator's one transaction left a log the size of the store; cutting it back would
  // fall to the first commit of the pass.
  conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
}

// The rows the pass must read, stepped through bare on a connection of its own.
double bare_reads(const std::filesystem::path& dir, std::size_t& rows) {
  db::Connection conn = db::open_store(dir);
  const Steady::time_point t0 = Steady::now();
  rows = 0;
  for (const char* sql :
       {"SELECT from_addr, subject, date_ts, in_reply_to FROM messages WHERE upper(folder) NOT LIKE '%SENT%'",
        "SELECT to_addrs, message_id, date_ts FROM messages WHERE upper(folder) LIKE '%SENT%'",
        "SELECT id, email, company, status, agent_id FROM leads"}) {
    db::Statement stmt = conn.prepare(sql);
    while (stmt.step()) ++rows;
  }
  return millis_since(t0);
}

std::string peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) try {
        return std::to_string(std::stoll(line.substr(6)) / 1024) + " MB";
      } catch (const std::exception&) {
        break;
      }
  return "unknown";
}

class CountingApp final : public taveno::core::AppHandle, public taveno::core::EventSink {
 public:
  taveno::core::StateRegistry& state() override { return registry; }
  taveno::core::EventSink& events() override { return *this; }
  void emit(std::string_view, const nlohmann::json&) override { ++events_seen; }
  taveno::core::StateRegistry registry;
  int events_seen = 0;
};

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse_options(argc, argv);
  taveno::testkit::InstalledFakeClock clock(kNow * 1000);
  taveno::testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  const Steady::time_point t_gen = Steady::now();
  generate(conn, o);
  std::printf(
      "store: %d leads, %d active sequences of 3 touches, %d sent touches from 3 mailboxes, %d INBOX and %d "
      "Sent messages, %d notices, made in %.0f ms\n",
      o.leads, o.sequences, o.sent, o.inbox, o.sent_mail, o.notices, millis_since(t_gen));

  CountingApp app;
  app.registry.manage(std::make_shared<db::Db>(std::move(conn)));
  std::size_t rows = 0;
  bare_reads(dir.data_dir(), rows);  // warms the page cache for both
  const double floor = bare_reads(dir.data_dir(), rows);

  std::atomic<int> sends{0};
  outreach::TouchSending sending;
  sending.load_account = [](db::Connection& c, std::int64_t id) { return taveno::mail::load_account(c, id); };
  sending.send = [&](const taveno::mail::compose::SendAccount&, const taveno::mail::compose::OutgoingMail&,
                     const taveno::mail::compose::SendServices&) {
    return "<bench" + std::to_string(++sends) + "@desk.example>";
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on: the seeding does not count
  const std::string rss_before = peak_rss();
  const Steady::time_point t0 = Steady::now();
  const bool emitted = outreach::run_outreach_tick(app, sending);
  const double tick = millis_since(t0);
  const db::StoreLockTimes times = db::store_lock_times();
  const double hold = std::chrono::duration<double, std::milli>(times.longest_hold).count();

  std::printf("outreach tick: %.1f ms, %d touches handed to the seam, sequences-updated %s\n", tick,
              sends.load(), emitted ? "emitted" : "not emitted");
  std::printf("bare read of the %zu INBOX, Sent and lead rows %.1f ms; the tick costs %.2f of it\n", rows,
              floor, tick / std::max(floor, 1e-9));
  std::printf("longest store-lock hold %.1f ms (%.2f of the bare reads)\n", hold,
              hold / std::max(floor, 1e-9));
  std::printf("%s\n", db::describe(times).c_str());
  std::printf("resident set %s when the tick starts, peak during the tick: %s\n", rss_before.c_str(),
              peak_rss().c_str());
  std::printf(
      "summary|bench/outreach tick, %d leads, %d sequences|bare reads of INBOX, Sent and leads|%.2f|%.0f "
      "ms|%s\n",
      o.leads, o.sequences, tick / std::max(floor, 1e-9), hold, peak_rss().c_str());
  if (times.longest_hold > kFindingHold)
    std::printf("FINDING: a store-lock hold of %.1f ms (over %lld ms) at %s\n", hold,
                static_cast<long long>(kFindingHold.count()), times.longest_hold_site.c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_outreach: %s\n", e.what());
  return 1;
}
