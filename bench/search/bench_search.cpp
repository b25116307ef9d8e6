// The local search against notmuch over one seeded corpus. The corpus goes into our store as
// rows written directly, then through the real index fill, and into a Maildir indexed with
// `notmuch new`; notmuch is queried in-process, so no process start is timed. Prints, for each
// query without and with a filter, the hit counts and p50/p95 of the first page and of the
// count with the ratio ours/notmuch, our LIKE form as a reference line, the index sizes, and
// the fill's work and wall time and its longest chunk against `notmuch new`.
//
// Ours and notmuch alternate run by run, so a change of the machine's load touches both alike.
// While the fill runs, and again while the queries are timed, a probe lists a conversation
// every 50 ms and reports its longest wait for the store lock, which a search never takes (it
// reads on a connection of its own); after the fill the size of the store's write-ahead log is
// reported. Lines starting "summary|" feed
// the table of `make bench`.
//
//   bench_search [--messages N] [--runs R] [--warmup W] [--like-runs L] [--keep]
//                [--corpus DIR] [--hits FILE] [--fill-only]
//
// --fill-only reports the index fill's figures and ends: no notmuch and no queries.
//
// --corpus keeps the work folder in DIR and reuses its Maildir and notmuch database when they
// were made for the same number of messages (our store is always written and filled afresh).
// --hits writes every query's hit lists (ids in order, and the counts) to FILE when it does not
// exist, and otherwise compares them with it and fails on any difference.
//
// Judges no figure; it only reports them.
#include <notmuch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/lists/message_lists.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mail/search/local_search.hpp"

#include "corpus.hpp"

#ifndef TAVENO_NOTMUCH_PROGRAM
#define TAVENO_NOTMUCH_PROGRAM "notmuch"
#endif

namespace {

namespace fs = std::filesystem;
namespace search = taveno::mail::search;
using taveno::bench::millis_since;
using taveno::bench::Steady;

struct Options {
  int messages = 100'000;
  int runs = 50;
  int warmup = 5;
  int like_runs = 5;
  bool keep = false;
  bool fill_only = false;
  std::string corpus;
  std::string hits;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> int {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a number");
      return std::stoi(argv[++i]);
    };
    if (a == "--messages")
      o.messages = next();
    else if (a == "--runs")
      o.runs = next();
    else if (a == "--warmup")
      o.warmup = next();
    else if (a == "--like-runs")
      o.like_runs = next();
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--fill-only")
      o.fill_only = true;
    else if (a == "--corpus" && i + 1 < argc)
      o.corpus = argv[++i];
    else if (a == "--hits" && i + 1 < argc)
      o.hits = argv[++i];
    else
      throw std::invalid_argument("unknown option " + a);
  }
  if (o.messages < 100 || o.runs < 1 || o.warmup < 0 || o.like_runs < 1)
    throw std::invalid_argument("--messages needs at least 100, --runs and --like-runs at least 1");
  return o;
}

// ---------------------------------------------------------------------------------------------
// The corpus: bench/search/corpus.hpp.

using namespace taveno::bench;

std::string rfc2822_date(std::int64_t ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string maildir_file(const Mail& m) {
  std::string out;
  out.reserve(m.text.size() + m.html.size() + 512);
  out += "From: " + m.from_name + " <" + m.from_addr + ">\n";
  out += "To: " + m.to + "\n";
  out += "Subject: " + m.subject + "\n";
  out += "Date: " + rfc2822_date(m.date) + "\n";
  out += "Message-ID: <" + m.message_id + ">\n";
  if (!m.in_reply_to.empty()) out += "In-Reply-To: <" + m.in_reply_to + ">\n";
  out += "MIME-Version: 1.0\n";
  out += std::string("Content-Type: ") + (m.html_only ? "text/html" : "text/plain") + "; charset=utf-8\n";
  out += "Content-Transfer-Encoding: 8bit\n\n";
  out += m.html_only ? m.html : m.text;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Our store.

using taveno::db::Connection;
using taveno::db::Db;

// Straight on the connection, before the store lock exists: the lock's timing then starts with
// the index fill.
double write_store(Connection& conn, const Vocabulary& v, int total) {
  auto t0 = Steady::now();
  taveno::bench::write_corpus(conn, v, total);
  return millis_since(t0);
}

// The system clock, except that the fill's start-up wait is skipped (it measures nothing) and
// every pause is recorded, so the stretches between pauses (each one chunk under the store
// lock) can be read off.
class FillClock final : public taveno::core::Clock {
 public:
  std::int64_t now_seconds() override { return std::time(nullptr); }
  std::int64_t now_millis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t monotonic_millis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count();
  }
  void sleep_for(std::chrono::milliseconds d) override {
    mark_stretch();
    if (d.count() < search::kFtsStartDelayMillis) {
      auto t0 = Steady::now();
      std::this_thread::sleep_for(d);
      paused_ms += millis_since(t0);
      ++pauses;
    }
    stretch_start_ = Steady::now();
  }
  void begin() { stretch_start_ = Steady::now(); }
  void mark_stretch() { longest_stretch_ms = std::max(longest_stretch_ms, millis_since(stretch_start_)); }

  double paused_ms = 0;
  double longest_stretch_ms = 0;
  int pauses = 0;

 private:
  Steady::time_point stretch_start_ = Steady::now();
};

// The benchmark's own size reads walk every page of the store: they read beside the store lock,
// so that the lock figures stay the desk's own.
std::int64_t query_int(Db& db, const std::string& sql) {
  return taveno::db::read_snapshot(db, [&](Connection& conn) -> std::int64_t {
    taveno::db::Statement s = conn.prepare(sql);
    return s.step() ? s.column_optional_int(0).value_or(0) : 0;
  });
}

// ---------------------------------------------------------------------------------------------
// notmuch.

std::int64_t folder_bytes(const fs::path& dir) {
  std::int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += static_cast<std::int64_t>(e.file_size());
  return n;
}

void write_maildir(const fs::path& root, const Vocabulary& v, int total) {
  for (const char* f : {"INBOX", "Sent"})
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / f / sub);
  for (std::int64_t id = 1; id <= total; ++id) {
    Mail m = make_mail(v, id, total);
    fs::path file =
        root / (m.sent ? "Sent" : "INBOX") / "cur" / (std::to_string(id) + ".bench:2," + (m.seen ? "S" : ""));
    std::ofstream(file, std::ios::binary) << maildir_file(m);
  }
}

double run_notmuch_new(const fs::path& config) {
  auto t0 = Steady::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("NOTMUCH_CONFIG", config.c_str(), 1);
    execlp(TAVENO_NOTMUCH_PROGRAM, TAVENO_NOTMUCH_PROGRAM, "new", "--quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("notmuch new failed");
  return millis_since(t0);
}

class Notmuch {
 public:
  Notmuch(const fs::path& root, const fs::path& config) {
    char* msg = nullptr;
    if (notmuch_database_open_with_config(root.c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY, config.c_str(),
                                          nullptr, &db_, &msg) != NOTMUCH_STATUS_SUCCESS) {
      std::string text = msg ? msg : "";
      std::free(msg);
      throw std::runtime_error("notmuch database did not open: " + text);
    }
  }
  ~Notmuch() { notmuch_database_destroy(db_); }
  Notmuch(const Notmuch&) = delete;
  Notmuch& operator=(const Notmuch&) = delete;

  // Newest first; date, From and Subject of the first 100.
  std::size_t page(const std::string& q) {
    notmuch_query_t* query = make(q);
    notmuch_query_set_sort(query, NOTMUCH_SORT_NEWEST_FIRST);
    notmuch_messages_t* messages = nullptr;
    std::size_t n = 0, bytes = 0;
    if (notmuch_query_search_messages(query, &messages) == NOTMUCH_STATUS_SUCCESS) {
      for (; n < 100 && notmuch_messages_valid(messages); notmuch_messages_move_to_next(messages), ++n) {
        notmuch_message_t* m = notmuch_messages_get(messages);
        bytes += static_cast<std::size_t>(notmuch_message_get_date(m) & 1);
        const char* from = notmuch_message_get_header(m, "from");
        const char* subject = notmuch_message_get_header(m, "subject");
        bytes += (from ? std::strlen(from) : 0) + (subject ? std::strlen(subject) : 0);
        notmuch_message_destroy(m);
      }
      notmuch_messages_destroy(messages);
    }
    notmuch_query_destroy(query);
    sink_ += bytes;
    return n;
  }
  std::int64_t count(const std::string& q) {
    notmuch_query_t* query = make(q);
    unsigned int n = 0;
    if (notmuch_query_count_messages(query, &n) != NOTMUCH_STATUS_SUCCESS) n = 0;
    notmuch_query_destroy(query);
    return n;
  }

 private:
  notmuch_query_t* make(const std::string& q) {
    notmuch_query_t* query = notmuch_query_create(db_, q.c_str());
    if (!query) throw std::runtime_error("notmuch query failed: " + q);
    return query;
  }
  notmuch_database_t* db_ = nullptr;
  std::size_t sink_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Timing.

struct Stats {
  double p50 = 0, p95 = 0;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    std::size_t k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::min(ms.size() - 1, k == 0 ? 0 : k - 1)];
  };
  return {at(0.5), at(0.95)};
}

Stats time_runs(int warmup, int runs, const std::function<void()>& f) {
  for (int i = 0; i < warmup; ++i) f();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    f();
    ms.push_back(millis_since(t0));
  }
  return stats_of(std::move(ms));
}

// Ours and the peer, one run each in turn.
std::pair<Stats, Stats> time_alternating(int warmup, int runs, const std::function<void()>& ours,
                                         const std::function<void()>& peer) {
  for (int i = 0; i < warmup; ++i) {
    ours();
    peer();
  }
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    ours();
    a.push_back(millis_since(t0));
    t0 = Steady::now();
    peer();
    b.push_back(millis_since(t0));
  }
  return {stats_of(std::move(a)), stats_of(std::move(b))};
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

struct Query {
  std::string label, ours, notmuch;
};
struct Filter {
  std::string label;
  search::SearchFilters ours;
  std::string notmuch;
};

void mkdtemp_or_throw(std::string& templ) {
  if (!mkdtemp(templ.data())) throw std::runtime_error("no temporary folder");
}

// Ratios as "median (min-max)".
std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  const double median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", median, v.front(), v.back());
  return buf;
}

std::string peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::to_string(std::stoll(line.substr(6)) / 1024) + " MB";
  }
  return "unknown";
}

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Lists the inbox every 50 ms while the fill runs, as the window would, and keeps the longest
// call: its wait for the store lock plus the list itself.
class ListProbe {
 public:
  explicit ListProbe(Db& db)
      : thread_([this, &db] {
          while (!stop_.load()) {
            const auto t0 = Steady::now();
            // A list that reads under the store lock (the message list itself reads beside it).
            (void)taveno::mail::lists::thread_messages(db, 1, "b1@bench.example");
            longest_ms_ = std::max(longest_ms_, millis_since(t0));
            ++calls_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~ListProbe() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double longest_ms() const { return longest_ms_; }
  int calls() const { return calls_; }

 private:
  std::atomic<bool> stop_{false};
  double longest_ms_ = 0;
  int calls_ = 0;
  std::thread thread_;
};

// The work folder: a fresh temporary one, or the kept corpus folder.
fs::path work_folder(const Options& o) {
  if (!o.corpus.empty()) {
    fs::create_directories(o.corpus);
    return fs::absolute(o.corpus);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string work_name = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_search.XXXXXX";
  mkdtemp_or_throw(work_name);
  return fs::path(work_name);
}

std::string stamp_text(const Options& o) {
  return "messages=" + std::to_string(o.messages) + " seed=" + std::to_string(kSeed) + " corpus=1\n";
}

int run(const Options& o) {
  const fs::path work = work_folder(o);
  // The store and the fill's log lines stay inside the work folder.
  setenv("APPDATA", work.c_str(), 1);
  const fs::path data_dir = work / "com.tavenolabs.tavenomail";
  const fs::path maildir = work / "maildir";
  const fs::path config = work / "notmuch-config";
  const fs::path stamp = work / "corpus-stamp";
  fs::remove_all(data_dir);
  fs::create_directories(data_dir);
  std::printf("bench_search: %d messages, %d timed runs after %d warm-up runs (LIKE: %d), in %s\n",
              o.messages, o.runs, o.warmup, o.like_runs, work.c_str());

  const Vocabulary vocab;

  // Our store: rows, then the real index fill with the list probe beside it.
  double rows_ms = 0;
  auto db = std::make_unique<Db>([&] {
    Connection conn = taveno::db::open_store(data_dir);
    taveno::db::init_schema(conn);
    rows_ms = write_store(conn, vocab, o.messages);
    return conn;
  }());
  FillClock fill_clock;
  taveno::core::install_clock(&fill_clock);
  search::fts_index_ready.store(false);
  auto f0 = Steady::now();
  fill_clock.begin();
  ListProbe probe(*db);
  search::fts_backfill_task(*db);
  fill_clock.mark_stretch();
  probe.stop();
  double fill_wall_ms = millis_since(f0);
  taveno::core::install_clock(nullptr);
  if (!search::fts_index_ready.load()) throw std::runtime_error("the index fill did not finish");
  double fill_work_ms = fill_wall_ms - fill_clock.paused_ms;
  const taveno::db::StoreLockTimes fill_lock = taveno::db::store_lock_times();
  // The fill's own holds; the probe's list calls are holds too, but not the fill's.
  const auto fill_hold = taveno::db::longest_hold_in("src/mail/search/fts_backfill.cpp");
  const taveno::db::FileHolds fill_holds = taveno::db::holds_in("src/mail/search/fts_backfill.cpp");
  // The probe's own waits and holds: thread_messages is the only caller in its file that runs
  // meanwhile.
  const taveno::db::FileHolds list_holds = taveno::db::holds_in("src/mail/lists/message_lists.cpp");
  const double list_hold_ms = static_cast<double>(list_holds.longest.count()) / 1000.0;
  const double list_wait_ms = static_cast<double>(list_holds.longest_wait.count()) / 1000.0;
  char fill_hold_where[160];
  std::snprintf(fill_hold_where, sizeof fill_hold_where, "at %s (%lld holds, %lld over 50 ms)",
                fill_holds.longest_site.c_str(), static_cast<long long>(fill_holds.holds),
                static_cast<long long>(fill_holds.over_goal));
  const std::int64_t wal_bytes = file_size_or_zero(data_dir / "tavenomail.db-wal");
  const std::int64_t store_bytes = file_size_or_zero(data_dir / "tavenomail.db");

  if (o.fill_only) {
    // The fill's figures alone: no notmuch, no queries.
    const double hold_ms = static_cast<double>(fill_hold.count()) / 1000.0;
    const double wait_ms = list_wait_ms;
    std::printf("index fill: work %.0f ms, wall %.0f ms, longest chunk %.1f ms\n", fill_work_ms, fill_wall_ms,
                fill_clock.longest_stretch_ms);
    std::printf(
        "list probe during the fill: %d calls, longest %.1f ms, longest wait %.1f ms, longest hold %.1f ms\n",
        probe.calls(), probe.longest_ms(), list_wait_ms, list_hold_ms);
    std::printf("during the fill: %s; the fill's own longest hold %.1f ms %s\n",
                taveno::db::describe(fill_lock).c_str(), hold_ms, fill_hold_where);
    std::printf("after the fill: write-ahead log %.1f MB\n", static_cast<double>(wal_bytes) / 1e6);
    std::printf("summary|bench/search index fill longest hold, %d messages|limit 50 ms|%.2f|%.1f ms|%s\n",
                o.messages, hold_ms / 50.0, hold_ms, peak_rss().c_str());
    std::printf(
        "summary|bench/search list probe's wait during the fill, %d messages|limit 100 ms wait|%.2f|%.1f "
        "ms|%s\n",
        o.messages, wait_ms / 100.0, hold_ms, peak_rss().c_str());
    db.reset();
    if (!o.keep && o.corpus.empty()) fs::remove_all(work);
    (void)store_bytes;
    return 0;
  }

  // notmuch: the same mail as a Maildir, then `notmuch new`, unless the kept corpus has them.
  double maildir_ms = 0, new_ms = 0;
  std::string kept;
  {
    std::ifstream in(stamp);
    std::getline(in, kept);
    kept += "\n";
  }
  const bool reuse = !o.corpus.empty() && kept == stamp_text(o) && fs::exists(maildir / ".notmuch");
  if (!reuse) {
    fs::remove(stamp);
    fs::remove_all(maildir);
    auto m0 = Steady::now();
    write_maildir(maildir, vocab, o.messages);
    maildir_ms = millis_since(m0);
    std::ofstream(config) << "[database]\npath=" << maildir.string()
                          << "\n[user]\nname=Me Myself\nprimary_email=" << kMe
                          << "\n[new]\ntags=unread;inbox\nignore=\n[search]\nexclude_tags=\n"
                             "[maildir]\nsynchronize_flags=true\n";
    new_ms = run_notmuch_new(config);
    std::ofstream(stamp) << stamp_text(o);
  }
  Notmuch nm(maildir, config);

  std::printf("\nstore rows written in %.0f ms; Maildir written in %.0f ms%s\n", rows_ms, maildir_ms,
              reuse ? " (kept corpus reused)" : "");
  std::printf("index fill: work %.0f ms, wall %.0f ms (%d pauses of %d ms), longest chunk %.1f ms\n",
              fill_work_ms, fill_wall_ms, fill_clock.pauses, search::kFtsChunkPauseMillis,
              fill_clock.longest_stretch_ms);
  std::printf(
      "list probe during the fill: %d calls, longest %.1f ms, longest wait %.1f ms, longest hold %.1f ms\n",
      probe.calls(), probe.longest_ms(), list_wait_ms, list_hold_ms);
  std::printf("during the fill: %s; the fill's own longest hold %.1f ms %s\n",
              taveno::db::describe(fill_lock).c_str(), static_cast<double>(fill_hold.count()) / 1000.0,
              fill_hold_where);
  std::printf("after the fill: store %.1f MB, write-ahead log %.1f MB\n",
              static_cast<double>(store_bytes) / 1e6, static_cast<double>(wal_bytes) / 1e6);
  if (!reuse) {
    std::printf("notmuch new: %.0f ms\n", new_ms);
    std::printf("ratio ours/notmuch new: work %.2f, wall %.2f\n", ratio(fill_work_ms, new_ms),
                ratio(fill_wall_ms, new_ms));
  }

  // Index sizes.
  std::int64_t fts_bytes =
      query_int(*db, "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'msg\\_fts\\_%' ESCAPE '\\'");
  std::int64_t messages_bytes = query_int(*db, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'messages'");
  std::int64_t xapian_bytes = folder_bytes(maildir / ".notmuch" / "xapian");
  std::printf(
      "\nindex size: msg_fts shadow tables %.1f MB, Xapian folder %.1f MB, ratio %.2f "
      "(messages table %.1f MB)\n",
      static_cast<double>(fts_bytes) / 1e6, static_cast<double>(xapian_bytes) / 1e6,
      ratio(static_cast<double>(fts_bytes), static_cast<double>(xapian_bytes)),
      static_cast<double>(messages_bytes) / 1e6);

  // Queries.
  const std::string one = vocab.at(120), two_a = vocab.at(60), two_b = vocab.at(300);
  const std::vector<Query> queries = {
      {"one word", one, one},
      {"two words", two_a + " " + two_b, two_a + " " + two_b},
      {"phrase", kPhrase, std::string("\"") + kPhrase + "\""},
      {"rare word", kRareWord, kRareWord},
      {"common word", kCommonWord, kCommonWord},
  };
  const std::int64_t since = kNow - 90 * 86'400;
  std::vector<Filter> filters(4);
  filters[0].label = "-";
  filters[1].label = "since 90d";
  filters[1].ours.since = since;
  filters[1].notmuch = " and date:@" + std::to_string(since) + "..@" + std::to_string(kNow + 86'400);
  filters[2].label = "unread";
  filters[2].ours.unread_only = true;
  filters[2].notmuch = " and tag:unread";
  filters[3].label = "Sent";
  filters[3].ours.direction = "sent";
  filters[3].notmuch = " and folder:Sent";

  // Every answer of the query set, for the sameness checks: the count, the relevance page and
  // the newest-first page of each query and filter, ids in order. The index answers as the
  // LIKE form does (the corpus is ASCII, and both read hits in id order, so even ties agree).
  auto all_answers = [&] {
    std::ostringstream answers;
    for (const Query& q : queries) {
      for (const Filter& f : filters) {
        search::SearchFilters newest = f.ours;
        newest.newest_first = true;
        answers << q.label << "|" << f.label << "|" << search::count_search_hits(*db, q.ours, f.ours);
        for (const search::SearchFilters& order : {f.ours, newest}) {
          answers << "|";
          for (const auto& row : search::search_mail_rows(*db, q.ours, 100, 0, order))
            answers << row.id << ",";
        }
        answers << "\n";
      }
    }
    return answers.str();
  };
  const std::string answers = all_answers();
  search::fts_index_ready.store(false);
  const std::string like_answers = all_answers();
  search::fts_index_ready.store(true);
  if (answers != like_answers) throw std::runtime_error("the index and the LIKE form answer differently");
  std::printf("\nhit lists: the index answers as the LIKE form does\n");
  if (!o.hits.empty()) {
    std::ifstream in(o.hits);
    if (!in) {
      std::ofstream(o.hits) << answers;
      std::printf("\nhit lists written to %s\n", o.hits.c_str());
    } else {
      std::stringstream expected;
      expected << in.rdbuf();
      if (expected.str() != answers) throw std::runtime_error("the hit lists differ from " + o.hits);
      std::printf("\nhit lists: the same as %s\n", o.hits.c_str());
    }
  }

  std::printf(
      "\nqueries: page = first 100 (ours: search_mail_rows, relevance; notmuch: newest first, "
      "date, From, Subject); ours and notmuch alternate run by run\n");
  std::printf("%-12s %-10s %8s %8s | %9s %9s %9s %9s %6s | %9s %9s %9s %9s %6s\n", "query", "filter", "hits",
              "nm hits", "page p50", "p95", "nm p50", "nm p95", "ratio", "count p50", "p95", "nm p50",
              "nm p95", "ratio");
  std::vector<double> page_ratios, filtered_page_ratios, count_ratios, filtered_count_ratios;
  double worst_p95 = 0, longest_call = 0;
  // The probe beside the timed searches: its longest wait is the longest any other command
  // waited for the store lock while the searches ran.
  std::optional<taveno::db::HoldWatch> search_watch(std::in_place);
  std::optional<ListProbe> search_probe(std::in_place, *db);
  for (const Query& q : queries) {
    for (const Filter& f : filters) {
      std::int64_t hits = search::count_search_hits(*db, q.ours, f.ours);
      const std::string nq = f.notmuch.empty() ? q.notmuch : "(" + q.notmuch + ")" + f.notmuch;
      std::int64_t nm_hits = nm.count(nq);
      auto [page, nm_page] = time_alternating(
          o.warmup, o.runs, [&] { (void)search::search_mail_rows(*db, q.ours, 100, 0, f.ours); },
          [&] { (void)nm.page(nq); });
      auto [count, nm_count] = time_alternating(
          o.warmup, o.runs, [&] { (void)search::count_search_hits(*db, q.ours, f.ours); },
          [&] { (void)nm.count(nq); });
      std::printf("%-12s %-10s %8lld %8lld | %9.2f %9.2f %9.2f %9.2f %6.2f | %9.2f %9.2f %9.2f %9.2f %6.2f\n",
                  q.label.c_str(), f.label.c_str(), static_cast<long long>(hits),
                  static_cast<long long>(nm_hits), page.p50, page.p95, nm_page.p50, nm_page.p95,
                  ratio(page.p50, nm_page.p50), count.p50, count.p95, nm_count.p50, nm_count.p95,
                  ratio(count.p50, nm_count.p50));
      const bool filtered = f.label != "-";
      (filtered ? filtered_page_ratios : page_ratios).push_back(ratio(page.p50, nm_page.p50));
      (filtered ? filtered_count_ratios : count_ratios).push_back(ratio(count.p50, nm_count.p50));
      worst_p95 = std::max(worst_p95, page.p95);
      longest_call = std::max({longest_call, page.p95, count.p95});
    }
  }

  search_probe->stop();
  const taveno::db::FileHolds beside_search = search_watch->holds();
  const int search_probe_calls = search_probe->calls();
  search_probe.reset();
  search_watch.reset();
  const double search_wait_ms = static_cast<double>(beside_search.longest_wait.count()) / 1000.0;
  std::printf("\nlist probe beside the searches: %d calls, longest wait for the store lock %.1f ms\n",
              search_probe_calls, search_wait_ms);

  // The LIKE form, for reference: what the search costs before the index is ready.
  std::printf("\nLIKE form (index not ready), no filter, %d runs after 1 warm-up run:\n", o.like_runs);
  search::fts_index_ready.store(false);
  for (const Query& q : queries) {
    std::int64_t hits = search::count_search_hits(*db, q.ours, {});
    Stats page = time_runs(1, o.like_runs, [&] { (void)search::search_mail_rows(*db, q.ours, 100, 0, {}); });
    Stats count = time_runs(1, o.like_runs, [&] { (void)search::count_search_hits(*db, q.ours, {}); });
    std::printf("%-12s %8lld hits | page p50 %9.2f p95 %9.2f | count p50 %9.2f p95 %9.2f ms\n",
                q.label.c_str(), static_cast<long long>(hits), page.p50, page.p95, count.p50, count.p95);
  }
  search::fts_index_ready.store(true);
  const taveno::db::StoreLockTimes run_lock = taveno::db::store_lock_times();
  std::printf("\nover the whole run: %s\n", taveno::db::describe(run_lock).c_str());

  const std::string rss = peak_rss();
  const std::string at = std::to_string(o.messages) + " messages";
  // The searches' own holds of the store lock, the LIKE reference lines included: none is the
  // goal, as they read on a connection of their own.
  const taveno::db::FileHolds search_holds = taveno::db::holds_in("src/mail/search/local_search.cpp");
  char hold[48];
  std::snprintf(hold, sizeof hold, "%.1f ms", static_cast<double>(search_holds.longest.count()) / 1000.0);
  (void)longest_call;
  auto summary = [&](const std::string& what, const std::string& peer, const std::string& figure,
                     const std::string& held) {
    std::printf("summary|bench/search %s, %s|%s|%s|%s|%s\n", what.c_str(), at.c_str(), peer.c_str(),
                figure.c_str(), held.c_str(), rss.c_str());
  };
  char buf[64];
  summary("first page p50", "notmuch in-process; min-max over queries", spread(page_ratios), hold);
  std::snprintf(buf, sizeof buf, "%.2f (worst %.0f ms)", worst_p95 / 100.0, worst_p95);
  summary("first page p95", worst_p95 > 100.0 ? "limit 100 ms, OVER" : "limit 100 ms", buf, hold);
  std::snprintf(buf, sizeof buf, "%lld holds", static_cast<long long>(search_holds.holds));
  summary("search commands' longest store-lock hold", "goal: none", buf, hold);
  std::snprintf(buf, sizeof buf, "%.2f (%.1f ms)", search_wait_ms / 50.0, search_wait_ms);
  summary("list probe's wait beside the searches", "limit 50 ms wait", buf, hold);
  summary("filtered page p50", "notmuch; min-max over queries", spread(filtered_page_ratios), hold);
  summary("count p50", "notmuch; min-max over queries", spread(count_ratios), hold);
  summary("filtered count p50", "notmuch; min-max over queries", spread(filtered_count_ratios), hold);
  const double fill_hold_ms = static_cast<double>(fill_hold.count()) / 1000.0;
  std::snprintf(hold, sizeof hold, "%.1f ms", fill_hold_ms);
  std::snprintf(buf, sizeof buf, "%.2f", fill_hold_ms / 50.0);
  summary("index fill longest hold", "limit 50 ms", buf, hold);
  // The goal is the wait for the lock; the probe's whole call adds the list's own time.
  // The probe's own wait: the longest wait of the whole process may be the fill's, behind a list.
  const double wait_ms = list_wait_ms;
  std::snprintf(buf, sizeof buf, "%.2f (%.0f ms; whole call %.0f ms)", wait_ms / 100.0, wait_ms,
                probe.longest_ms());
  summary("list probe's wait during the fill", "limit 100 ms wait", buf, hold);
  std::snprintf(buf, sizeof buf, "%.2f (%.1f MB)", static_cast<double>(wal_bytes) / (64.0 * 1024 * 1024),
                static_cast<double>(wal_bytes) / 1e6);
  summary("write-ahead log after the fill", "limit 64 MB", buf, hold);

  db.reset();
  if (o.keep || !o.corpus.empty()) {
    std::printf("\nkept %s\n", work.c_str());
  } else {
    fs::remove_all(work);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows its figures as they come
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_search: %s\n", e.what());
    return 1;
  }
}
