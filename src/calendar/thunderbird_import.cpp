#include "calendar/thunderbird_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "platform/thunderbird_profiles.hpp"

namespace taveno::calendar {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kAllDayFlag = 8;

core::AppError copy_failed(const std::string& reason) {
  return core::AppError::calendar("couldn't read Thunderbird's calendar: " + reason);
}

// The newest "calendar-data/local.sqlite" of any profile; on a tie the one found first stays.
std::optional<fs::path> newest_calendar() {
  std::optional<fs::path> best;
  fs::file_time_type best_time = fs::file_time_type::min();
  for (const fs::path& root : platform::thunderbird_profile_roots()) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (const fs::directory_entry& entry : it) {
      const fs::path candidate = entry.path() / "calendar-data" / "local.sqlite";
      if (!fs::is_regular_file(candidate, ec)) continue;
      fs::file_time_type written = fs::last_write_time(candidate, ec);
      if (ec) written = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
      if (!best || written > best_time) {
        best = candidate;
        best_time = written;
      }
    }
  }
  return best;
}

// A folder of our own under the temporary folder, removed with everything in it at the end.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavenodesk-tb-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw copy_failed(std::strerror(errno));
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies `from` to a file `to` that must not exist yet, readable by the user only.
void copy_new_private(const fs::path& from, const fs::path& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw copy_failed(std::strerror(errno));
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    close(in);
    throw copy_failed(std::strerror(err));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(in);
      close(out);
      throw copy_failed(std::strerror(err));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        close(in);
        close(out);
        throw copy_failed(std::strerror(err));
      }
      done += w;
    }
  }
  close(in);
  if (close(out) != 0) throw copy_failed(std::strerror(errno));
}

std::optional<IcsEvent> read_row(const db::Statement& row) {
  using db::StorageClass;
  if (row.column_class(0) != StorageClass::Text) return std::nullopt;
  const StorageClass title = row.column_class(1);
  if (title != StorageClass::Text && title != StorageClass::Null) return std::nullopt;
  if (row.column_class(2) != StorageClass::Integer) return std::nullopt;
  const StorageClass end = row.column_class(3);
  if (end != StorageClass::Integer && end != StorageClass::Null) return std::nullopt;
  if (row.column_class(4) != StorageClass::Integer) return std::nullopt;
  IcsEvent event;
  event.uid = row.column_text(0);
  if (title == StorageClass::Text) event.summary = row.column_text(1);
  event.start_ts = row.column_int(2) / 1000000;
  event.end_ts = end == StorageClass::Integer ? row.column_int(3) / 1000000 : event.start_ts;
  event.all_day = (row.column_int(4) & kAllDayFlag) != 0;
  return event;
}

}  // namespace

std::int64_t import_thunderbird_calendar(db::Db& db) {
  const std::optional<fs::path> source = newest_calendar();
  if (!source) throw core::AppError::calendar(kNoThunderbirdText);

  std::vector<IcsEvent> events;
  std::size_t rows_read = 0;
  {
    PrivateFolder folder;
    const fs::path copy = folder.path() / kThunderbirdCopyName;
    copy_new_private(*source, copy);
    // Events Thunderbird has not checkpointed yet live only in the write-ahead log.
    fs::path wal = *source;
    wal += "-wal";
    std::error_code ec;
    if (fs::is_regular_file(wal, ec)) {
      fs::path copy_wal = copy;
      copy_wal += "-wal";
      copy_new_private(wal, copy_wal);
    }
    std::optional<db::Connection> conn;
    try {
      conn.emplace(db::Connection::open(copy.string(), db::kReadOnlyOpenFlags));
    } catch (const core::AppError& e) {
      throw core::AppError::calendar("open Thunderbird calendar: " + e.detail());
    }
    db::Statement stmt = conn->prepare(
        "SELECT id, title, event_start, event_end, flags FROM cal_events WHERE event_start IS NOT NULL");
    while (stmt.step()) {
      ++rows_read;
      if (std::optional<IcsEvent> event = read_row(stmt)) events.push_back(std::move(*event));
    }
  }

  const std::int64_t now = core::clock().now_seconds();
  const std::int64_t count = db::lock_db(db, [&](db::Connection& conn) {
    const std::int64_t calendar_id = upsert_calendar(
        conn, {kThunderbirdUrl, std::nullopt, "Thunderbird", std::string(kFileFeedColor), false},
        CalendarRefresh::SyncedOnly, now);
    EventWriter writer(conn, LocationColumn::Kept);
    std::int64_t count = 0;
    for (const IcsEvent& event : events) {
      if (writer.write(calendar_id, event)) ++count;
    }
    writer.commit();
    return count;
  });
  core::append_debug_log("import_thunderbird_calendar: imported " + std::to_string(count) + " of " +
                         std::to_string(rows_read) + " events from " + source->string());
  return count;
}

nlohmann::ordered_json import_thunderbird_calendar_command(const core::Args&, core::Ctx& ctx) {
  return import_thunderbird_calendar(ctx.db());
}

}  // namespace taveno::calendar
