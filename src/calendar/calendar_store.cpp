#include "calendar/calendar_store.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/sqlite.hpp"

namespace taveno::calendar {

namespace {

const char* refresh_clause(CalendarRefresh refresh) {
  switch (refresh) {
    case CalendarRefresh::SyncedOnly:
      return "last_synced=excluded.last_synced";
    case CalendarRefresh::Account:
      return "account_id=excluded.account_id, last_synced=excluded.last_synced";
    case CalendarRefresh::AccountAndName:
      return "account_id=excluded.account_id, display_name=excluded.display_name, "
             "last_synced=excluded.last_synced";
    case CalendarRefresh::GoogleList:
      return "display_name=excluded.display_name, color=excluded.color, writable=excluded.writable, "
             "last_synced=excluded.last_synced";
  }
  return "last_synced=excluded.last_synced";
}

constexpr const char* kUpsertOwnedLocation =
    "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts, location, all_day) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(calendar_id, uid) DO UPDATE SET "
    "summary=excluded.summary, start_ts=excluded.start_ts, end_ts=excluded.end_ts, "
    "location=excluded.location, all_day=excluded.all_day";
constexpr const char* kUpsertKeptLocation =
    "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts, location, all_day) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6) ON CONFLICT(calendar_id, uid) DO UPDATE SET "
    "summary=excluded.summary, start_ts=excluded.start_ts, end_ts=excluded.end_ts, all_day=excluded.all_day";
constexpr const char* kUpsertGoogle =
    "INSERT INTO events (calendar_id, uid, etag, summary, start_ts, end_ts, location, all_day, description, "
    "meet_url, event_color, reminders) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(calendar_id, uid) DO UPDATE SET etag=excluded.etag, summary=excluded.summary, "
    "start_ts=excluded.start_ts, end_ts=excluded.end_ts, location=excluded.location, "
    "all_day=excluded.all_day, "
    "description=excluded.description, meet_url=excluded.meet_url, event_color=excluded.event_color, "
    "reminders=excluded.reminders";
constexpr const char* kDismissedQuery = "SELECT 1 FROM dismissed_events WHERE uid = ?1";

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::int64_t>& p) const noexcept {
    return std::hash<std::string>{}(p.first) ^ (std::hash<std::int64_t>{}(p.second) * 0x9E3779B97F4A7C15ULL);
  }
};

}  // namespace

std::string invites_url(std::int64_t account_id) {
  return std::string(kLocalUrlPrefix) + "invites/" + std::to_string(account_id);
}

std::string caldav_calendar_url(std::int64_t account_id, std::string_view tail) {
  return std::string(kLocalUrlPrefix) + "caldav/" + std::to_string(account_id) + "/" + std::string(tail);
}

std::int64_t upsert_calendar(db::Connection& conn, const CalendarRow& row, CalendarRefresh refresh,
                             std::int64_t now) {
  db::Statement insert = conn.prepare(
      std::string("INSERT INTO calendars (account_id, url, display_name, color, writable, last_synced) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(url) DO UPDATE SET ") +
      refresh_clause(refresh));
  insert.bind_all(row.account_id, row.url, row.display_name, row.color, row.writable ? 1 : 0, now);
  insert.run();
  db::Statement id = conn.prepare("SELECT id FROM calendars WHERE url=?1");
  id.bind(1, row.url);
  if (!id.step()) throw core::AppError::db("Query returned no rows");
  return id.column_int(0);
}

void set_calendar_sync_error(db::Connection& conn, std::int64_t calendar_id,
                             const std::optional<std::string>& error) {
  db::Statement stmt = conn.prepare("UPDATE calendars SET sync_error=?1 WHERE id=?2");
  stmt.bind_all(error, calendar_id);
  stmt.run();
}

bool is_dismissed(db::Connection& conn, const std::string& uid) {
  try {
    db::Statement stmt = conn.prepare(kDismissedQuery);
    stmt.bind(1, uid);
    return stmt.step();
  } catch (const core::AppError&) {
    return false;
  }
}

std::unordered_set<std::string> dismissed_uids(db::Connection& conn) {
  std::unordered_set<std::string> uids;
  try {
    db::Statement stmt = conn.prepare("SELECT uid FROM dismissed_events");
    while (stmt.step()) uids.insert(stmt.column_text(0));
  } catch (const core::AppError&) {
    uids.clear();
  }
  return uids;
}

EventWriter::EventWriter(db::Connection& conn, LocationColumn location)
    : conn_(conn), kept_location_(location == LocationColumn::Kept) {
  conn_.exec("BEGIN");
  try {
    dismissed_.emplace(conn_.prepare(kDismissedQuery));
    upsert_.emplace(conn_.prepare(kept_location_ ? kUpsertKeptLocation : kUpsertOwnedLocation));
  } catch (...) {
    conn_.rollback_if_open();
    throw;
  }
}

EventWriter::~EventWriter() {
  if (!open_) return;
  try {
    commit();
  } catch (const std::exception&) {
    conn_.rollback_if_open();
  }
}

bool EventWriter::dismissed(const std::string& uid) {
  try {
    dismissed_->reset();
    dismissed_->bind(1, uid);
    return dismissed_->step();
  } catch (const core::AppError&) {
    return false;
  }
}

void EventWriter::upsert(std::int64_t calendar_id, const IcsEvent& event) {
  upsert_->reset();
  if (kept_location_) {
    upsert_->bind_all(calendar_id, event.uid, event.summary, event.start_ts, event.end_ts,
                      event.all_day ? 1 : 0);
  } else {
    upsert_->bind_all(calendar_id, event.uid, event.summary, event.start_ts, event.end_ts, event.location,
                      event.all_day ? 1 : 0);
  }
  upsert_->run();
}

void EventWriter::upsert_google(std::int64_t calendar_id, const IcsEvent& event,
                                const GoogleEventColumns& google) {
  if (!google_upsert_) google_upsert_.emplace(conn_.prepare(kUpsertGoogle));
  google_upsert_->reset();
  google_upsert_->bind_all(calendar_id, event.uid, google.etag, event.summary, event.start_ts, event.end_ts,
                           event.location, event.all_day ? 1 : 0, google.description, google.meet_url,
                           google.event_color, google.reminders);
  google_upsert_->run();
}

bool EventWriter::write(std::int64_t calendar_id, const IcsEvent& event) {
  if (dismissed(event.uid)) return false;
  upsert(calendar_id, event);
  return true;
}

void EventWriter::commit() {
  if (!open_) return;
  open_ = false;
  dismissed_.reset();
  upsert_.reset();
  google_upsert_.reset();
  if (conn_.in_transaction()) conn_.exec("COMMIT");
}

namespace {

// The original start an instance uid of `uid` names ("UID_20250304T090000Z" or "UID_20250401"),
// or nothing when `stored` is not one.
std::optional<std::int64_t> instance_start(std::string_view stored, std::string_view uid) {
  if (stored.size() <= uid.size() + 1 || stored.substr(0, uid.size()) != uid || stored[uid.size()] != '_')
    return std::nullopt;
  const std::string_view stamp = stored.substr(uid.size() + 1);
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (stamp[i] < '0' || stamp[i] > '9') return false;
    return true;
  };
  const bool date = stamp.size() == 8 && digits(0, 8);
  const bool time = stamp.size() == 16 && digits(0, 8) && stamp[8] == 'T' && digits(9, 6) && stamp[15] == 'Z';
  if (!date && !time) return std::nullopt;
  const auto t = parse_ics_time("", stamp, nullptr);
  if (!t) return std::nullopt;
  return t->first;
}

// Removes the calendar's rows of one UID that the read no longer holds (in its window, or the
// unexpanded copy of a series anywhere); answers how many went.
std::size_t remove_stale(db::Connection& conn, std::int64_t calendar_id, const ExpandedEvents& read,
                         const HeldUid& held) {
  std::unordered_set<std::string> incoming;
  for (std::size_t e = held.first; e < held.first + held.count; ++e) incoming.insert(read.events[e].uid);
  auto in_window = [&](std::int64_t t) { return t >= read.window.start && t <= read.window.end; };
  // The UID's rows are its own and its instances', which sort between the UID and the UID
  // followed by the character after "_", so the calendar's (calendar_id, uid) index finds them.
  std::vector<std::int64_t> stale;
  {
    db::Statement family = conn.prepare(
        "SELECT id, uid, COALESCE(start_ts,0) FROM events WHERE calendar_id=?1 AND uid >= ?2 AND uid < ?3");
    family.bind_all(calendar_id, held.uid, held.uid + "`");
    while (family.step()) {
      const std::string uid = family.column_text(1);
      if (incoming.count(uid)) continue;
      if (uid == held.uid) {
        stale.push_back(family.column_int(0));
      } else if (const std::optional<std::int64_t> original = instance_start(uid, held.uid)) {
        if (in_window(family.column_int(2)) || in_window(*original)) stale.push_back(family.column_int(0));
      }
    }
  }
  if (!stale.empty()) {
    db::Statement remove = conn.prepare("DELETE FROM events WHERE id=?1");
    for (std::int64_t id : stale) {
      remove.reset();
      remove.bind(1, id);
      remove.run();
    }
  }
  return stale.size();
}

// The statements of one slice's upserts.
struct EventUpsert {
  EventUpsert(db::Connection& conn, LocationColumn location)
      : dismissed(conn.prepare(kDismissedQuery)),
        upsert(conn.prepare(location == LocationColumn::Kept ? kUpsertKeptLocation : kUpsertOwnedLocation)),
        kept_location(location == LocationColumn::Kept) {}
  // Skips a dismissed uid (a look-up that fails counts as not deleted), else upserts.
  bool write(std::int64_t calendar_id, const IcsEvent& e) {
    bool skip = false;
    try {
      dismissed.reset();
      dismissed.bind(1, e.uid);
      skip = dismissed.step();
    } catch (const core::AppError&) {
      skip = false;
    }
    if (skip) return false;
    upsert.reset();
    if (kept_location) {
      upsert.bind_all(calendar_id, e.uid, e.summary, e.start_ts, e.end_ts, e.all_day ? 1 : 0);
    } else {
      upsert.bind_all(calendar_id, e.uid, e.summary, e.start_ts, e.end_ts, e.location, e.all_day ? 1 : 0);
    }
    upsert.run();
    return true;
  }
  db::Statement dismissed;
  db::Statement upsert;
  bool kept_location;
};

// While a feed writes its slices, the write-ahead log is folded back into the store on a
// connection of its own between the slices, without the store lock, instead of by the commit that
// passes the log's checkpoint size: that copy, under the hold of the commit, took 60-800 ms. A
// store that is not a file, or a second connection that cannot open, keeps its own checkpoints.
class SliceCheckpoints {
 public:
  explicit SliceCheckpoints(db::Db& db) : db_(db) {
    const std::optional<std::string> file = db::store_file(db);
    if (!file) return;
    try {
      db::Connection own = db::Connection::open(*file, db::kStoreOpenFlags);
      own.set_busy_timeout(0);
      db::lock_db(db_, [&](db::Connection& conn) {
        saved_pages_ = db::read_int(conn, "PRAGMA wal_autocheckpoint");
        conn.prepare("PRAGMA wal_autocheckpoint=0").run();
      });
      own_.emplace(std::move(own));
    } catch (const core::AppError& e) {
      core::log_throttled("calendar_checkpoints", "calendar: checkpoints stay in the commits: " + e.text());
    }
  }
  SliceCheckpoints(const SliceCheckpoints&) = delete;
  SliceCheckpoints& operator=(const SliceCheckpoints&) = delete;
  ~SliceCheckpoints() {
    if (!own_) return;
    after_slice();
    own_.reset();
    try {
      db::lock_db(db_, [&](db::Connection& conn) {
        conn.prepare("PRAGMA wal_autocheckpoint=" + std::to_string(saved_pages_)).run();
      });
    } catch (const core::AppError& e) {
      core::log_throttled("calendar_checkpoints",
                          "calendar: the automatic checkpoint was not restored: " + e.text());
    }
  }
  // With the store lock given back: copies what the log holds back into the store, as far as no
  // reader needs it; one that cannot run now is tried after the next slice.
  void after_slice() {
    if (!own_) return;
    try {
      own_->prepare("PRAGMA wal_checkpoint(PASSIVE)").run();
    } catch (const core::AppError&) {
      // Busy: the desk's own connection is checkpointing or writing; the next slice tries again.
    }
  }

 private:
  db::Db& db_;
  std::optional<db::Connection> own_;
  std::int64_t saved_pages_ = 1000;
};

}  // namespace

std::int64_t store_reads(db::Db& db, std::string_view walk, const std::vector<CalendarRead>& reads,
                         LocationColumn location) {
  std::vector<std::pair<const CalendarRead*, const HeldUid*>> items;
  for (const CalendarRead& r : reads)
    for (const HeldUid& held : r.read->held) items.emplace_back(&r, &held);
  if (items.empty()) return 0;
  std::int64_t written = 0;
  std::size_t next = 0;    // the UID being written
  std::size_t offset = 0;  // how many of its events are written
  std::optional<core::AppError> failure;
  // Smaller slices than a walk's usual: a slice of upserts commits pages of the events table and
  // of its two indexes, and the commit that passes the log's checkpoint size copies them back
  // under the same hold.
  db::StoreSlices slices;
  slices.rows = 500;
  slices.budget = std::chrono::microseconds(8000);
  // One transaction a slice, which ends after its row cap or time budget, inside a UID too; one
  // savepoint for each UID's part of it: a UID whose write fails leaves what was written before
  // it, in its slice too, and ends the walk with its error.
  SliceCheckpoints checkpoints(db);
  db::walk_in_slices(
      db, walk, slices,
      [&](db::Connection& conn, const db::Slice& slice) {
        db::Transaction tx(conn);
        EventUpsert out(conn, location);
        std::size_t taken = 0;
        while (next < items.size() && (taken == 0 || !slice.spent(taken))) {
          const CalendarRead& r = *items[next].first;
          const HeldUid& held = *items[next].second;
          conn.exec("SAVEPOINT calendar_uid");
          try {
            if (offset == 0) taken += 1 + remove_stale(conn, r.calendar_id, *r.read, held);
            for (; offset < held.count && !slice.spent(taken); ++offset, ++taken)
              if (out.write(r.calendar_id, r.read->events[held.first + offset])) ++written;
          } catch (const core::AppError& e) {
            conn.exec("ROLLBACK TO calendar_uid");
            conn.exec("RELEASE calendar_uid");
            tx.commit();
            failure = e;
            return false;
          }
          conn.exec("RELEASE calendar_uid");
          if (offset < held.count) break;
          ++next;
          offset = 0;
        }
        tx.commit();
        return next < items.size();
      },
      [&] { checkpoints.after_slice(); });
  if (failure) throw *failure;
  return written;
}

void set_calendar_sync_note(db::Connection& conn, std::int64_t calendar_id,
                            const std::optional<std::string>& note) {
  db::Statement stmt = conn.prepare("UPDATE calendars SET sync_note=?1 WHERE id=?2");
  stmt.bind_all(note, calendar_id);
  stmt.run();
}

namespace {

// 20000 as "20,000", as the page writes counts.
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string bound_note(std::string_view held_by, std::size_t skipped) {
  return std::string(held_by) + " more events than the desk stores at once: the first " +
         grouped(kMaxStoredInstances) + " are shown; " + grouped(skipped) + " more were left out.";
}

std::vector<db::EventDto> without_repeats(std::vector<db::EventDto> rows) {
  std::unordered_set<std::string> uids;
  std::unordered_set<std::pair<std::string, std::int64_t>, PairHash> titles;
  std::vector<db::EventDto> kept;
  kept.reserve(rows.size());
  for (db::EventDto& row : rows) {
    // Both sets take every row, so a dropped copy still hides later copies of itself.
    const bool uid_seen = !row.uid.empty() && !uids.insert(row.uid).second;
    const bool title_seen =
        !titles.emplace(core::unicode_lower(core::trim_white_space(row.summary)), row.start_ts).second;
    if (!uid_seen && !title_seen) kept.push_back(std::move(row));
  }
  return kept;
}

// A wide window over a large calendar reads hundreds of thousands of rows: read beside the store
// lock, on a reading connection, so such a listing stalls no other use of the store.
std::vector<db::EventDto> list_events(db::Db& db, std::int64_t from_ts, std::int64_t to_ts) {
  return without_repeats(
      db::read_db(db, [&](db::Connection& conn) { return db::query_events(conn, from_ts, to_ts); }));
}

void update_local_event(db::Db& db, std::int64_t id, std::int64_t start_ts, std::int64_t end_ts) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("UPDATE events SET start_ts=?1, end_ts=?2 WHERE id=?3");
    stmt.bind_all(start_ts, end_ts, id);
    stmt.run();
  });
}

void delete_local_event(db::Db& db, std::int64_t id) {
  db::lock_db(db, [&](db::Connection& conn) {
    // The dismissal is a courtesy to later imports; failing to record it never keeps the
    // user's deletion from happening.
    try {
      db::Statement uid = conn.prepare("SELECT COALESCE(uid,'') FROM events WHERE id=?1");
      uid.bind(1, id);
      if (uid.step()) {
        const std::string text = uid.column_text(0);
        if (!text.empty()) {
          db::Statement dismiss = conn.prepare("INSERT OR IGNORE INTO dismissed_events (uid) VALUES (?1)");
          dismiss.bind(1, text);
          dismiss.run();
        }
      }
    } catch (const core::AppError&) {
    }
    db::Statement del = conn.prepare("DELETE FROM events WHERE id=?1");
    del.bind(1, id);
    del.run();
  });
}

nlohmann::ordered_json list_events_command(const core::Args& args, core::Ctx& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::EventDto& event : list_events(ctx.db(), args.integer("fromTs"), args.integer("toTs")))
    out.push_back(db::to_json(event));
  return out;
}

std::vector<db::CalendarListDto> list_calendars(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_calendar_list(conn); });
}

nlohmann::ordered_json list_calendars_command(const core::Args&, core::Ctx& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::CalendarListDto& calendar : list_calendars(ctx.db())) out.push_back(db::to_json(calendar));
  return out;
}

nlohmann::ordered_json update_local_event_command(const core::Args& args, core::Ctx& ctx) {
  update_local_event(ctx.db(), args.integer("id"), args.integer("startTs"), args.integer("endTs"));
  return nullptr;
}

nlohmann::ordered_json delete_local_event_command(const core::Args& args, core::Ctx& ctx) {
  delete_local_event(ctx.db(), args.integer("id"));
  return nullptr;
}

}  // namespace taveno::calendar
