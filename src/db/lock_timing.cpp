/*
 * Collects how long the store lock was waited for and held, and answers questions about those
 * figures. Each LockTimer reports from its destructor into one process-wide table, which updates
 * the overall records, the totals of the caller's file and the watches alive at that moment. The
 * reading functions take the same mutex and return copies, so a result no longer changes once it
 * is handed out. Paths are cut to a short site name when figures are recorded or read, and that
 * form is what prefixes are compared with.
 */
#include "db/lock_timing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>

#include "core/clock.hpp"
#include "core/debug_log.hpp"

namespace taveno::db {
namespace {

using Micros = std::chrono::microseconds;

// A plain mutex, never the store lock: reporting runs after the store lock is released.
struct Table {
  std::mutex m;
  StoreLockTimes longest;
  // Keeps the time of the last hold that was logged, not of the last slow one, so a site that is
  // slow without pause still gets a line each interval.
  std::map<std::string, std::int64_t, std::less<>> logged_at_ms;  // site → monotonic ms
  // The compiler's file name of a call site → its holds: the longest and its line, how many,
  // how many over the goal, and the longest wait before one. The names are the program's own string literals,
  // so they are compared by address.
  struct InFile {
    Micros longest{0};
    std::uint_least32_t line = 0;
    std::int64_t holds = 0;
    std::int64_t over_goal = 0;
    Micros longest_wait{0};
  };
  // One source file can own several entries when its name's literal exists at more than one
  // address, so readers add up all matches instead of stopping at the first.
  std::map<const char*, InFile> by_file;
  std::uint64_t next_watch = 0;
  struct Watched {
    FileHolds holds;
    std::string leave_out;
  };
  std::map<std::uint64_t, Watched> watches;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: holds may be reported during exit
  return *t;
}

std::string lock_site(std::string_view file, std::uint_least32_t line) {
  std::size_t cut = std::string_view::npos;
  for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
    const std::size_t at = file.rfind(root);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at > cut)) cut = at;
  }
  if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
  return std::string(file) + ":" + std::to_string(line);
}

// Adds one file's holds to a sum over several.
void add_file(FileHolds& out, const char* name, const Table::InFile& held) {
  out.holds += held.holds;
  out.over_goal += held.over_goal;
  out.longest_wait = std::max(out.longest_wait, held.longest_wait);
  if (held.longest > out.longest) {
    out.longest = held.longest;
    out.longest_site = lock_site(std::string_view(name), held.line);
  }
}

}  // namespace

std::string lock_site(const std::source_location& where) {
  return lock_site(where.file_name(), where.line());
}

std::string describe(const StoreLockTimes& times) {
  const auto millis = [](Micros d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(d.count()) / 1000.0);
    return std::string(buf);
  };
  const auto at = [](const std::string& site) { return site.empty() ? std::string() : " at " + site; };
  return "longest store-lock hold " + millis(times.longest_hold) + at(times.longest_hold_site) +
         ", longest wait " + millis(times.longest_wait) + at(times.longest_wait_site);
}

FileHolds holds_in(std::string_view file) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  FileHolds out;
  for (const auto& [name, held] : t.by_file) {
    std::string_view n(name);
    // Matches whole path parts from the end: "sync/a.cpp" finds "/w/src/sync/a.cpp" but not
    // "/w/src/async/a.cpp". The size test must come first, as the subtraction after it would wrap
    // around.
    if (n.size() < file.size() || n.substr(n.size() - file.size()) != file ||
        (n.size() != file.size() && n[n.size() - file.size() - 1] != '/'))
      continue;
    add_file(out, name, held);
  }
  return out;
}

std::chrono::microseconds longest_hold_in(std::string_view file) {
  return holds_in(file).longest;
}

FileHolds holds_outside(std::string_view prefix) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  FileHolds out;
  for (const auto& [name, held] : t.by_file) {
    // An empty prefix fits every site and so leaves nothing to add up, unlike an empty leave_out
    // of a watch, which excludes nothing.
    if (lock_site(std::string_view(name), held.line).starts_with(prefix)) continue;
    add_file(out, name, held);
  }
  return out;
}

HoldWatch::HoldWatch(std::string leave_out) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  // Ids only count up, so overlapping watches keep separate entries and may end in any order.
  id_ = t.next_watch++;
  t.watches.emplace(id_, Table::Watched{FileHolds{}, std::move(leave_out)});
}

HoldWatch::~HoldWatch() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  t.watches.erase(id_);
}

FileHolds HoldWatch::holds() const {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  return t.watches.at(id_).holds;
}

StoreLockTimes store_lock_times() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  return t.longest;
}

detail::LockTimer::~LockTimer() {
  if (taken_ == std::chrono::steady_clock::time_point{}) return;  // poisoned: never held
  // An exception leaving a destructor would end the process, so everything that may allocate stays
  // inside this try.
  try {
    // Asked at 0 ms, taken at 3 and released at 120 gives a wait of 3 ms and a hold of 117 ms,
    // over both kHoldGoal and kSlowHold.
    const Micros wait = std::chrono::duration_cast<Micros>(taken_ - asked_);
    const Micros hold = std::chrono::duration_cast<Micros>(released_ - taken_);
    const bool slow = hold > kSlowHold;
    Table& t = table();
    bool write = false;
    std::string site;
    {
      std::lock_guard<std::mutex> g(t.m);
      if (wait > t.longest.longest_wait) {
        t.longest.longest_wait = wait;
        t.longest.longest_wait_site = lock_site(where_);
      }
      auto& in_file = t.by_file[where_.file_name()];
      ++in_file.holds;
      if (hold > kHoldGoal) ++in_file.over_goal;
      in_file.longest_wait = std::max(in_file.longest_wait, wait);
      if (hold > in_file.longest) {
        in_file.longest = hold;
        in_file.line = where_.line();
      }
      for (auto& [id, entry] : t.watches) {
        if (!entry.leave_out.empty() && lock_site(where_).starts_with(entry.leave_out)) continue;
        FileHolds& watched = entry.holds;
        ++watched.holds;
        if (hold > kHoldGoal) ++watched.over_goal;
        watched.longest_wait = std::max(watched.longest_wait, wait);
        // The empty-site test lets the first counted hold name its site even when its length
        // rounds down to zero.
        if (hold > watched.longest || watched.longest_site.empty()) {
          watched.longest = hold;
          watched.longest_site = lock_site(where_);
        }
      }
      if (hold > t.longest.longest_hold) {
        t.longest.longest_hold = hold;
        t.longest.longest_hold_site = lock_site(where_);
      }
      if (slow) {
        site = lock_site(where_);
        const std::int64_t now = core::clock().monotonic_millis();
        auto [it, fresh] = t.logged_at_ms.try_emplace(site, now);
        // A new entry already carries the current time, so only `fresh` lets its first line
        // through. Slow holds at 0, 30, 60 and 90 seconds are logged at 0 and 60.
        if (fresh || now - it->second >= kSlowHoldLogEvery.count()) {
          it->second = now;
          write = true;
        }
      }
    }
    // Written after the table's mutex is released, so other threads can report while the log is
    // being written.
    if (write) {
      core::append_debug_log(
          "store lock: held " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(hold).count()) + " ms at " +
          site);
    }
  } catch (...) {
    // Out of memory while reporting: the figure is lost, the caller's work is not.
  }
}

}  // namespace taveno::db
