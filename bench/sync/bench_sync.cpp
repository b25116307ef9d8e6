// The first pass of the folder synchronisation over a large INBOX, against a floor: a bare client
// over the same TLS stream that signs in, SELECTs and sends the very FETCH the pass sends, reading
// the answer to its tagged OK without parsing it. The INBOX is generated from a fixed seed
// (threads, encoded-word subjects, attachments, some messages without Message-ID) and appended
// once; one warm-up round lets Dovecot build its indexes and caches before anything is timed.
// Rounds alternate pass and floor, each pass into a fresh store. Prints the median ratio
// pass/floor, the store phase's hold of the store lock (and the processor time within it, which a
// loaded machine does not stretch), the peak resident set of the process and
// the longest single wait for and hold of the store lock. Then the catch-up of a pass that finds a
// tenth as many messages again come in since the last one: its pages and its longest hold of the
// store lock against one page's. And the path a new user's desk runs: the page pass of 300, then
// the deep read to its end in pages of 200, written in chunks, every stored row indexed as it
// is written; against the bare client fetching the same envelopes once, with the longest single
// hold of the store lock on that path.
//
//   bench_sync [--messages N] [--rounds R]
//
// Judges no figure; it only reports them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "bench_kit.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "lock_report.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mail/sync/deep_sync.hpp"
#include "mail/sync/folder_sync.hpp"
#include "net/tls_stream.hpp"
#include "no_wait_clock.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = taveno::mail::sync;
using taveno::bench::millis_since;
using taveno::bench::Steady;
using taveno::testkit::Dovecot;

constexpr std::int64_t kAccount = 1;
constexpr std::uint32_t kSeed = 20261215;

struct Options {
  int messages = 20'000;
  int rounds = 5;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> int {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a number");
      return std::stoi(argv[++i]);
    };
    if (a == "--messages")
      o.messages = next();
    else if (a == "--rounds")
      o.rounds = next();
    else
      throw std::invalid_argument("unknown option " + a);
  }
  if (o.messages < 1 || o.rounds < 1) throw std::invalid_argument("--messages and --rounds must be positive");
  return o;
}

// The generated INBOX, oldest first: about four in ten messages answer an earlier one, one in
// ten has no Message-ID, one in seven carries an attachment, a third have encoded-word subjects.
// Another `seed` gives other messages (the mail that comes in later).
std::vector<std::string> generate_inbox(int count, std::uint32_t seed = kSeed) {
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const char* words[] = {"budget",  "meeting", "invoice",  "draft", "review", "travel", "offer",   "report",
                         "Projekt", "Grüße",   "décision", "今日",  "plan",   "update", "question"};
  const char* names[] = {"Ann Lee", "Bob Marsh", "Chloé Petit", "Dirk Müller", "Eve Stone", "Farid Haddad"};
  std::vector<std::string> ids;  // Message-IDs of earlier messages, "" for none
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  std::int64_t when = 1'764'547'200;  // 1 Dec 2025
  for (int n = 0; n < count; ++n) {
    when += 60 + static_cast<std::int64_t>(rng() % 1500);
    std::string text;
    for (int w = 0; w < 4; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
    text += " " + std::to_string(n);
    std::string subject;
    if (chance(33))
      subject = "=?UTF-8?B?" + taveno::core::base64_encode(text) + "?=";
    else
      subject = text;
    std::string headers;
    const std::string id = chance(10) ? ""
                                      : "<g" + std::to_string(seed) + "." + std::to_string(n) + "." +
                                            std::to_string(rng()) + "@bench.test>";
    if (!id.empty()) headers += "Message-ID: " + id + "\r\n";
    if (!ids.empty() && chance(40)) {
      const std::string& parent = ids[rng() % ids.size()];
      if (!parent.empty()) {
        headers += "In-Reply-To: " + parent + "\r\nReferences: " + parent + "\r\n";
        subject = "Re: " + subject;
      }
    }
    ids.push_back(id);
    const char* name = names[rng() % std::size(names)];
    char date[64];
    const std::time_t t = static_cast<std::time_t>(when);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&t));
    std::string msg = std::string("From: \"") + name + "\" <s" + std::to_string(rng() % 400) +
                      "@sender.test>\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\nDate: " + date +
                      "\r\n" + headers + "MIME-Version: 1.0\r\n";
    std::string body;
    for (int line = 0; line < 3 + static_cast<int>(rng() % 8); ++line) body += text + " and more words.\r\n";
    if (chance(14)) {
      std::string blob(512 + rng() % 3072, '\0');
      for (char& c : blob) c = static_cast<char>(rng() & 0xff);
      std::string encoded = taveno::core::base64_encode(blob), wrapped;
      for (std::size_t at = 0; at < encoded.size(); at += 76) wrapped += encoded.substr(at, 76) + "\r\n";
      msg += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(n) + "\"\r\n\r\n--b" +
             std::to_string(n) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "--b" +
             std::to_string(n) +
             "\r\nContent-Type: application/pdf; name=\"file.pdf\"\r\nContent-Disposition: attachment; "
             "filename=\"file.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             wrapped + "--b" + std::to_string(n) + "--\r\n";
    } else {
      msg += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Writes the messages straight into the INBOX's Maildir, owned like the folder, so seeding a
// large folder takes seconds; Dovecot numbers them at the next SELECT. `batch` names this lot's
// files apart from an earlier one's. The mail that comes in later goes into new/ as a delivery
// agent puts it: appended over IMAP in one go, a tenth of 100,000 messages took Dovecot longer
// than a client's minute on a busy disk, and the benchmark timed out before the desk's catch-up
// had begun. False when the folder's path cannot be learnt.
bool seed_maildir(const Dovecot& server, const std::vector<std::string>& messages, int batch = 0) {
  const taveno::testkit::ProcessResult where =
      server.doveadm({"mailbox", "path", "-u", Dovecot::user(), "INBOX"});
  std::string path = where.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (where.status != 0 || path.empty() || path.find('\n') != std::string::npos) return false;
  const fs::path dir(path);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
  struct stat owner {};
  if (stat(dir.parent_path().c_str(), &owner) != 0) return false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    char name[80];
    if (batch == 0)
      std::snprintf(name, sizeof name, "cur/%010zu.M%zuP1.bench:2,", 1'700'000'000 + i, i);
    else
      std::snprintf(name, sizeof name, "new/%010zu.M%zuP%d.bench", 1'800'000'000 + i, i, batch + 1);
    // Written aside and moved in, so Dovecot never lists a half-written message.
    const fs::path staged = dir / "tmp" / fs::path(name).filename();
    std::ofstream(staged, std::ios::binary) << messages[i];
    if (chown(staged.c_str(), owner.st_uid, owner.st_gid) != 0) return false;
    fs::rename(staged, dir / name);
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir.parent_path())) {
    if (chown(entry.path().c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  return true;
}

// Where the Maildir cannot be written: APPENDs in calls of a few hundred, each within the test
// kit's minute.
void append_in_batches(const Dovecot& server, const std::vector<std::string>& messages) {
  constexpr std::size_t kBatch = 500;
  for (std::size_t at = 0; at < messages.size(); at += kBatch) {
    const auto from = messages.begin() + static_cast<std::ptrdiff_t>(at);
    server.append_all("INBOX", std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(std::min(
                                                                         kBatch, messages.size() - at))));
  }
}

class NoEvents final : public taveno::core::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

// Reads answer lines, with the literals they announce, up to the line starting with `tag`.
// Answers the bytes read.
std::size_t read_to_tagged(taveno::net::TlsStream& s, const std::string& tag,
                           taveno::net::SteadyTime deadline) {
  std::size_t bytes = 0;
  for (;;) {
    const std::string line = s.read_line(1 << 24, deadline);
    bytes += line.size() + 2;
    if (!line.empty() && line.back() == '}') {
      const std::size_t open = line.rfind('{');
      if (open != std::string::npos) {
        const std::size_t n = std::stoul(line.substr(open + 1, line.size() - open - 2));
        bytes += s.read_exact(n, deadline).size();
        continue;  // the rest of the response follows on the next line
      }
    }
    if (line.rfind(tag + " ", 0) == 0) {
      if (line.rfind(tag + " OK", 0) != 0) throw std::runtime_error("floor client: " + line);
      return bytes;
    }
  }
}

// The floor: the same session and FETCH as the pass, without parsing or storing anything; of the
// newest `count` messages of `total` (all of them by default).
std::size_t floor_session(std::uint16_t port, int count, int total = 0) {
  const int last = total > 0 ? total : count;
  const auto deadline = Steady::now() + std::chrono::minutes(5);
  taveno::net::TlsStream s;
  s.connect("127.0.0.1", port, true, deadline);
  s.read_line(1 << 20, deadline);
  s.write("f1 LOGIN \"" + Dovecot::user() + "\" \"" + Dovecot::password() + "\"\r\n", deadline);
  read_to_tagged(s, "f1", deadline);
  s.write("f2 SELECT \"INBOX\"\r\n", deadline);
  read_to_tagged(s, "f2", deadline);
  s.write("f3 FETCH " + std::to_string(last - count + 1) + ":" + std::to_string(last) +
              " (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)\r\n",
          deadline);
  const std::size_t bytes = read_to_tagged(s, "f3", deadline);
  s.write("f4 LOGOUT\r\n", deadline);
  s.close();
  return bytes;
}

// A fresh store in its own folder with the one account, as after adding it, and with the
// search index's triggers in place as on any store whose index fill has finished: every
// stored message is indexed inside the pass's hold of the store lock.
std::shared_ptr<taveno::db::Db> fresh_store(const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir);
  taveno::db::Connection conn = taveno::db::open_store(dir);
  taveno::db::init_schema(conn);
  taveno::db::Statement stmt = conn.prepare(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, secret_ref) "
      "VALUES (?1, 'Bench', ?2, '127.0.0.1', ?3, '127.0.0.1', ?2)");
  stmt.bind_all(kAccount, Dovecot::user(), static_cast<std::int64_t>(port));
  stmt.run();
  auto db = std::make_shared<taveno::db::Db>(std::move(conn));
  taveno::bench::NoWaitClock no_wait(taveno::core::clock());
  taveno::core::install_clock(&no_wait);
  taveno::mail::search::fts_backfill_task(*db);
  taveno::core::install_clock(nullptr);
  return db;
}

struct PassResult {
  double millis = 0;
  std::int64_t lock_millis = 0;
  std::int64_t lock_cpu_micros = 0;
  std::uint64_t new_count = 0;
};

PassResult timed_pass(const fs::path& dir, std::uint16_t port, int count) {
  std::shared_ptr<taveno::db::Db> db = fresh_store(dir, port);
  NoEvents events;
  sync::SyncPassStats stats;
  const auto t0 = Steady::now();
  const std::uint64_t n =
      sync::sync_folder(*db, events, kAccount, "INBOX", static_cast<std::uint32_t>(count), &stats);
  return {millis_since(t0), stats.store_lock_millis, stats.store_cpu_micros, n};
}

struct FirstSync {
  double millis = 0;
  std::uint64_t stored = 0;
  taveno::db::FileHolds holds;
};

// A new account's first sync as the desk runs it: the page's pass of 300, then the deep read.
FirstSync desk_first_sync(const fs::path& dir, std::uint16_t port) {
  std::shared_ptr<taveno::db::Db> db = fresh_store(dir, port);
  NoEvents events;
  taveno::db::HoldWatch watch;
  const auto t0 = Steady::now();
  sync::sync_folder(*db, events, kAccount, "INBOX", 300);
  sync::deep_sync(*db, events);
  FirstSync out{millis_since(t0), 0, watch.holds()};
  out.stored = static_cast<std::uint64_t>(taveno::db::lock_db(*db, [](taveno::db::Connection& conn) {
    return taveno::db::read_int(conn, "SELECT count(*) FROM messages WHERE folder = 'INBOX'");
  }));
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The peak resident set is measured from here on: what seeding held does not count.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return " unknown";
}

// "  123456 kB" as "123 MB".
std::string rss_text(const std::string& vm_line) {
  try {
    return std::to_string(std::stoll(vm_line) / 1024) + " MB";
  } catch (const std::exception&) {
    return "unknown";
  }
}

int run(const Options& o) {
  taveno::testkit::TestCa::instance().install_trust();
  taveno::testkit::TempDataDir data;
  auto secrets = std::make_shared<taveno::testkit::MemoryCredentialStore>();
  taveno::accounts::install_credential_store(secrets);
  secrets->put(taveno::accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
  Dovecot server;

  {
    const auto t0 = Steady::now();
    const std::vector<std::string> inbox = generate_inbox(o.messages);
    const char* how = seed_maildir(server, inbox) ? "as Maildir files" : "by APPEND";
    if (*how == 'b') append_in_batches(server, inbox);
    std::printf("seeded %d messages (seed %u) %s in %.0f ms\n", o.messages, kSeed, how, millis_since(t0));
    std::fflush(stdout);
  }

  const fs::path stores = data.data_dir() / "bench";
  // One pass over the whole folder is the floor's match, not a pass the desk makes (its pages
  // are 300 at most): its holds are this benchmark's rows of their own, and stay out of the
  // longest hold that stands for the desk's paths.
  std::optional<taveno::bench::LeftOutOfLockReport> whole_folder;
  whole_folder.emplace();
  const PassResult warm = timed_pass(stores / "warm-up", server.port(), o.messages);
  const std::size_t fetched = floor_session(server.port(), o.messages);
  std::printf("warm-up: pass %.0f ms (%llu new), floor read %zu bytes\n", warm.millis,
              static_cast<unsigned long long>(warm.new_count), fetched);
  if (warm.new_count != static_cast<std::uint64_t>(o.messages))
    throw std::runtime_error("the pass stored " + std::to_string(warm.new_count) + " of " +
                             std::to_string(o.messages) + " messages");
  std::fflush(stdout);

  reset_peak_rss();
  std::vector<double> ratios, passes, floors, locks, lock_cpus;
  for (int r = 0; r < o.rounds; ++r) {
    const PassResult pass = timed_pass(stores / ("round-" + std::to_string(r)), server.port(), o.messages);
    const auto t0 = Steady::now();
    floor_session(server.port(), o.messages);
    const double floor_ms = millis_since(t0);
    passes.push_back(pass.millis);
    floors.push_back(floor_ms);
    locks.push_back(static_cast<double>(pass.lock_millis));
    lock_cpus.push_back(static_cast<double>(pass.lock_cpu_micros) / 1000.0);
    ratios.push_back(pass.millis / floor_ms);
    std::printf(
        "round %d: pass %.0f ms (store lock %lld ms, of it %.0f ms on the processor), floor %.0f ms, "
        "ratio %.2f\n",
        r + 1, pass.millis, static_cast<long long>(pass.lock_millis), lock_cpus.back(), floor_ms,
        ratios.back());
    std::fflush(stdout);
  }
  whole_folder.reset();
  std::printf(
      "median over %d rounds: ratio %.2f, pass %.0f ms, floor %.0f ms, store lock %.0f ms (%.0f ms on the "
      "processor)\n",
      o.rounds, median(ratios), median(passes), median(floors), median(locks), median(lock_cpus));
  const std::string rss = peak_rss();
  std::printf("peak resident set during the rounds:%s\n", rss.c_str());

  // The catch-up: a store whose last pass stored the newest 60 of the INBOX, a tenth as many
  // messages again arriving on the server, and the passes of the scheduler's count that store
  // them all, a page of 60 at a time. Its longest hold of the store lock against that of a pass
  // over one page of 60 into a fresh store.
  constexpr std::uint32_t kSchedulerCount = 60;
  const PassResult page = timed_pass(stores / "page", server.port(), static_cast<int>(kSchedulerCount));
  std::shared_ptr<taveno::db::Db> behind = fresh_store(stores / "catch-up", server.port());
  NoEvents quiet;
  sync::sync_folder(*behind, quiet, kAccount, "INBOX", kSchedulerCount);
  const int arriving = std::max(1, o.messages / 10);
  {
    const std::vector<std::string> later = generate_inbox(arriving, kSeed + 1);
    if (!seed_maildir(server, later, 1)) append_in_batches(server, later);
  }
  // Each pass catches up a bounded number of pages and says when it is still behind; the
  // scheduler's next passes go on from there, as these do.
  sync::SyncPassStats catch_up;
  std::uint64_t caught = 0;
  int catch_up_passes = 0;
  const auto t_catch_up = Steady::now();
  for (bool behind_still = true; behind_still && catch_up_passes < 1000; ++catch_up_passes) {
    sync::SyncPassStats one;
    caught += sync::sync_folder(*behind, quiet, kAccount, "INBOX", kSchedulerCount, &one);
    catch_up.pages += one.pages;
    catch_up.largest_page = std::max(catch_up.largest_page, one.largest_page);
    catch_up.store_lock_millis = std::max(catch_up.store_lock_millis, one.store_lock_millis);
    catch_up.store_cpu_micros = std::max(catch_up.store_cpu_micros, one.store_cpu_micros);
    behind_still = one.behind;
  }
  const double catch_up_ms = millis_since(t_catch_up);
  // A short catch-up is reported and the run goes on: the desk's first sync below does not
  // depend on it.
  bool failed = false;
  if (caught != static_cast<std::uint64_t>(arriving)) {
    std::printf("FINDING: the catch-up stored %llu of %d new messages in %d passes\n",
                static_cast<unsigned long long>(caught), arriving, catch_up_passes);
    failed = true;
  }
  const double page_hold = std::max<double>(1.0, static_cast<double>(page.lock_millis));
  std::printf(
      "catch-up of %d new messages: %d passes, %.0f ms, %llu pages of at most %llu, longest store-lock hold "
      "%lld ms (%.1f ms on the processor); one page of 60 into a fresh store: %lld ms\n",
      arriving, catch_up_passes, catch_up_ms, static_cast<unsigned long long>(catch_up.pages),
      static_cast<unsigned long long>(catch_up.largest_page),
      static_cast<long long>(catch_up.store_lock_millis),
      static_cast<double>(catch_up.store_cpu_micros) / 1000.0, static_cast<long long>(page.lock_millis));
  // The first sync of a new account, against the bare client fetching the envelopes the deep
  // read lists (at most 401 pages of 200, the newest first) once.
  const int deep_read = std::min(o.messages + arriving,
                                 static_cast<int>((sync::kDeepSyncLastPage + 1) * sync::kDeepSyncPageSize));
  std::vector<double> first_ratios;
  double first_hold = 0;
  std::string first_hold_site;
  std::int64_t first_over = 0;
  const int first_rounds = std::min(o.rounds, 3);
  for (int r = 0; r < first_rounds; ++r) {
    const FirstSync first = desk_first_sync(stores / ("first-sync-" + std::to_string(r)), server.port());
    const auto t0 = Steady::now();
    floor_session(server.port(), deep_read, o.messages + arriving);
    const double floor_ms = millis_since(t0);
    if (first.stored < static_cast<std::uint64_t>(deep_read))
      throw std::runtime_error("the first sync stored " + std::to_string(first.stored) + " of " +
                               std::to_string(deep_read) + " messages");
    first_ratios.push_back(first.millis / floor_ms);
    const double hold = static_cast<double>(first.holds.longest.count()) / 1000.0;
    if (hold > first_hold) {
      first_hold = hold;
      first_hold_site = first.holds.longest_site;
    }
    first_over = std::max(first_over, first.holds.over_goal);
    std::printf(
        "first sync round %d: %.0f ms for %llu messages (%lld store-lock holds, %lld over 50 ms, longest "
        "%.1f ms at %s), floor %.0f ms, ratio %.2f\n",
        r + 1, first.millis, static_cast<unsigned long long>(first.stored),
        static_cast<long long>(first.holds.holds), static_cast<long long>(first.holds.over_goal), hold,
        first.holds.longest_site.c_str(), floor_ms, first_ratios.back());
    std::fflush(stdout);
  }
  const taveno::db::StoreLockTimes lock_times = taveno::db::store_lock_times();
  std::printf("over the whole run: %s\n", taveno::db::describe(lock_times).c_str());
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const double longest_lock = static_cast<double>(lock_times.longest_hold.count()) / 1000.0;
  std::printf(
      "summary|bench/sync first pass, %d messages|bare client, same FETCH and TLS|%.2f (%.2f-%.2f)|%.0f "
      "ms|%s\n",
      o.messages, median(ratios), *low, *high, longest_lock, rss_text(rss).c_str());
  std::printf(
      "summary|bench/sync store-lock hold, %d messages|limit 50 ms; %.1f us a message (%.1f on the "
      "processor)|%.2f|%.0f ms|%s\n",
      o.messages, 1000.0 * median(locks) / o.messages, 1000.0 * median(lock_cpus) / o.messages,
      median(locks) / 50.0, longest_lock, rss_text(rss).c_str());
  std::printf(
      "summary|bench/sync catch-up hold, %d new messages|one page of 60 into a fresh store, %lld "
      "ms|%.2f|%.0f "
      "ms|%s\n",
      arriving, static_cast<long long>(page.lock_millis),
      static_cast<double>(catch_up.store_lock_millis) / page_hold, longest_lock, rss_text(rss).c_str());
  const auto [first_low, first_high] = std::minmax_element(first_ratios.begin(), first_ratios.end());
  const double first_median = median(first_ratios);
  std::printf(
      "summary|bench/sync desk's first sync, %d messages|bare client fetching the %d envelopes; goal "
      "1.3%s|%.2f (%.2f-%.2f)|%.0f ms|%s\n",
      o.messages + arriving, deep_read, first_median > 1.3 ? ", OVER" : "", first_median, *first_low,
      *first_high, first_hold, rss_text(peak_rss()).c_str());
  if (first_hold > 50.0)
    std::printf(
        "FINDING: the first sync of %d messages held the store lock %.1f ms at %s (%lld holds over 50 ms)\n",
        o.messages + arriving, first_hold, first_hold_site.c_str(), static_cast<long long>(first_over));
  taveno::accounts::install_credential_store(nullptr);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sync: %s\n", e.what());
    return 1;
  }
}
