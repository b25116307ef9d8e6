/*
 * Runs a test's scenario in a forked child, kills the child at a chosen step and reports to the
 * parent how far it came. The child counts its steps through a probe and writes lines of a kind
 * word and a text into a pipe; the parent reads them until the pipe ends, reaps the child and
 * builds a CrashRun from lines and exit status. A sweep repeats this for one step number after
 * another until a run ends by itself. The store helpers turn a database into text, so that two
 * outcomes can be compared as strings.
 */
#include "support/crash_harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "db/sqlite.hpp"

#include <sqlite3.h>

namespace taveno::testkit {
namespace {

// The child's side. Plain globals: the child is single-purpose and the probe may run on any of
// its threads.
int g_child_fd = -1;
// Atomic because steps may come from several threads: each increment yields its own number, so one
// thread alone meets g_kill_at.
std::atomic<std::size_t> g_steps{0};
std::size_t g_kill_at = 0;  // 0: never

// A write may take only part of the bytes or be interrupted, hence the loop. Other errors end it
// silently, as the pipe is the child's only way to report.
void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The parent splits at newlines, so a newline in the text becomes a space: the note "a\nb" arrives
// as "note a b". The line is put together first and handed over in one piece, so that short lines
// of several threads do not mix. Outside a child g_child_fd is -1 and nothing happens.
void record(std::string_view kind, std::string_view text) noexcept {
  if (g_child_fd < 0) return;
  std::string line;
  line.reserve(kind.size() + text.size() + 2);
  line += kind;
  line += ' ';
  for (char c : text) line += c == '\n' ? ' ' : c;
  line += '\n';
  write_all(g_child_fd, line);
}

const char* kind_name(core::StepKind kind) {
  return kind == core::StepKind::Network ? "network" : "store";
}

// Counts before it compares, so the first step is number 1 and a g_kill_at of 0 matches none.
void probe(core::StepKind kind) noexcept {
  const std::size_t n = ++g_steps;
  if (g_kill_at != 0 && n == g_kill_at) {
    // Must come before the signal. Bytes already in the pipe outlive their writer, so the parent
    // can still read this line.
    record("stop", kind_name(kind));
    ::kill(::getpid(), SIGKILL);
    // Should kill() return here, this thread must not go back to its caller, which would then
    // carry out the step.
    for (;;) ::pause();
  }
}

[[noreturn]] void run_child(const CrashHarness::Scenario& scenario, int fd,
                            std::optional<std::size_t> kill_at) {
  g_child_fd = fd;
  g_steps = 0;
  g_kill_at = kill_at.value_or(0);
  core::install_step_probe(probe);
  int status = 0;
  try {
    scenario();
  } catch (const std::exception& e) {
    record("error", e.what());
    status = 3;
  } catch (...) {
    record("error", "an exception that is not a std::exception");
    status = 3;
  }
  core::install_step_probe(nullptr);
  // Written after an exception too, so such a run has both an error and finished set. The number
  // is the count of all steps.
  record("done", std::to_string(g_steps.load()));
  // No destructors, no atexit handlers: those belong to the test process this is a copy of
  // (its servers, its temporary folders).
  ::_exit(status);
}

}  // namespace

namespace {

// Gives a table as sorted text, one line per row. For columns id and name the query is SELECT
// quote("id") || '|' || quote("name") AS r, and a row reads 1|'a'. quote() keeps NULL apart from
// the text 'NULL', and sorting by the whole line makes insertion order irrelevant.
std::string table_rows(db::Connection& conn, const std::string& table,
                       const std::vector<std::string>& ignored) {
  std::vector<std::string> columns;
  {
    db::Statement stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
    stmt.bind(1, table);
    while (stmt.step()) {
      std::string column = stmt.column_text(0);
      if (std::find(ignored.begin(), ignored.end(), table + "." + column) == ignored.end())
        columns.push_back(std::move(column));
    }
  }
  // With every column ignored there is nothing to select, and the query built below would not
  // parse.
  if (columns.empty()) return {};
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i)
    select += (i ? " || '|' || quote(\"" : "quote(\"") + columns[i] + "\")";
  select += " AS r FROM \"" + table + "\" ORDER BY r";
  db::Statement stmt = conn.prepare(select);
  std::string out = "rows of " + table + ":\n";
  while (stmt.step()) out += "  " + stmt.column_text(0) + "\n";
  return out;
}

}  // namespace

std::string describe_stop(const CrashRun& run) {
  if (!run.killed) return "no kill (" + std::to_string(run.steps) + " steps)";
  return "step " + std::to_string(run.steps) + " (" + kind_name(run.stopped_at) + ")";
}

CrashRun CrashHarness::run(const Scenario& scenario, std::optional<std::size_t> kill_at, int limit_seconds) {
  int fds[2];
  // Close-on-exec keeps programs started by the scenario from holding the write end open, which
  // would delay the end of file the parent waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Empties the stdio buffers before they are duplicated; otherwise the child could print the same
  // text again.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    run_child(scenario, fds[1], kill_at);
  }
  ::close(fds[1]);

  CrashRun out;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  // Ends at end of file, when the last write end is closed. That is why the parent gave up its own
  // copy above.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      out.error = "the scenario did not end within " + std::to_string(limit_seconds) + " s";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within an int; the deadline is
    // looked at again after each wait.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::size_t start = 0;
  // Takes complete lines only; a last piece without its newline is dropped. "stop network" splits
  // into the kind "stop" and the rest "network".
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    const std::size_t sp = line.find(' ');
    const std::string kind = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (kind == "note") {
      out.notes.push_back(rest);
    } else if (kind == "stop") {
      out.killed = true;
      out.steps = *kill_at;
      out.stopped_at = rest == "network" ? core::StepKind::Network : core::StepKind::StoreWrite;
    } else if (kind == "error") {
      out.error = rest;
    } else if (kind == "done") {
      out.finished = true;
      out.steps = std::stoull(rest);
    }
  }
  // The stop line is written before the kill, so only the wait status proves that SIGKILL ended
  // the child.
  if (out.killed && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    out.error = "the scenario went on after its kill";
  // Covers a child that died without a word, such as by a segmentation fault. An earlier error,
  // like the time limit, is kept.
  if (!out.killed && !out.finished && out.error.empty())
    out.error = "the scenario ended without finishing (status " + std::to_string(status) + ")";
  return out;
}

std::size_t CrashHarness::kill_at_every_step(
    const std::function<void()>& prepare, const Scenario& scenario,
    const std::function<void(std::size_t, const CrashRun&)>& after_kill, std::size_t first,
    std::size_t stride) {
  constexpr std::size_t kMostSteps = 5000;
  std::size_t kills = 0;
  // With first 2 and stride 3 the steps are 2, 5, 8. A scenario of six steps is killed at 2 and 5,
  // finishes in the third run, and the answer is 2. The lower bounds of 1 keep a stride of 0 from
  // looping on one step.
  for (std::size_t n = std::max<std::size_t>(first, 1); n <= kMostSteps;
       n += std::max<std::size_t>(stride, 1)) {
    prepare();
    const CrashRun r = run(scenario, n);
    if (r.finished) return kills;
    if (!r.killed || !r.error.empty()) {
      ADD_FAILURE() << "run to be killed before step " << n << ": " << r.error;
      return kills;
    }
    ++kills;
    after_kill(n, r);
    // A fatal assertion leaves only the callback it stands in, so the sweep has to ask for it.
    if (::testing::Test::HasFatalFailure()) return kills;
  }
  ADD_FAILURE() << "the scenario still had steps after " << kMostSteps;
  return kills;
}

void CrashHarness::note(std::string_view line) {
  record("note", line);
}

std::string store_integrity(const std::filesystem::path& store_file) {
  // Write access lets SQLite roll back a hot journal that a killed writer left behind.
  db::Connection conn = db::Connection::open(store_file.string(), SQLITE_OPEN_READWRITE);
  std::string problems;
  {
    db::Statement stmt = conn.prepare("PRAGMA integrity_check");
    while (stmt.step()) {
      const std::string line = stmt.column_text(0);
      if (line != "ok") problems += line + "\n";
    }
  }
  {
    // rowid is NULL for tables without row ids, and joining a NULL would turn the whole message
    // into NULL.
    db::Statement stmt = conn.prepare(
        "SELECT \"table\" || ' row ' || COALESCE(rowid, '-') || ' names a missing ' || parent "
        "FROM pragma_foreign_key_check");
    while (stmt.step()) problems += "foreign key: " + stmt.column_text(0) + "\n";
  }
  return problems.empty() ? "ok" : problems;
}

std::string store_dump(db::Connection& conn, const std::vector<std::string>& ignored) {
  struct Object {
    std::string type, name, sql;
  };
  std::vector<Object> objects;
  {
    db::Statement stmt =
        conn.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    while (stmt.step()) objects.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
  }
  std::vector<std::string> virtual_tables;
  // A virtual table "mail" gives the prefix "mail_", so "mail_data" counts as one of its own
  // tables and its rows are skipped. An ordinary table named that way would be skipped as well.
  for (const Object& o : objects)
    if (o.sql.starts_with("CREATE VIRTUAL TABLE")) virtual_tables.push_back(o.name + "_");
  // A full-text index's own tables hold its segments, whose layout follows how the rows came in;
  // its content is compared through the index itself.
  auto shadow = [&](const std::string& name) {
    return std::any_of(virtual_tables.begin(), virtual_tables.end(),
                       [&](const std::string& prefix) { return name.starts_with(prefix); });
  };

  std::string out;
  for (const Object& o : objects) out += o.type + " " + o.name + ": " + o.sql + "\n";
  for (const Object& o : objects) {
    if (o.type != "table" || shadow(o.name)) continue;
    try {
      out += table_rows(conn, o.name, ignored);
    } catch (const std::exception& e) {
      // A store that failed to upgrade may hold a view SQLite cannot read; both sides of the
      // comparison then say so alike.
      out += "rows of " + o.name + ": unreadable: " + e.what() + "\n";
    }
  }
  return out;
}

}  // namespace taveno::testkit
