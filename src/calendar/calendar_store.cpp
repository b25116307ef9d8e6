#include "calendar/calendar_store.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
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

void EventWriter::remove_unexpanded(std::int64_t calendar_id, const std::vector<std::string>& series) {
  if (series.empty()) return;
  if (!remove_) remove_.emplace(conn_.prepare("DELETE FROM events WHERE calendar_id=?1 AND uid=?2"));
  for (const std::string& uid : series) {
    remove_->reset();
    remove_->bind_all(calendar_id, uid);
    remove_->run();
  }
}

std::int64_t EventWriter::write_expanded(std::int64_t calendar_id, const ExpandedEvents& expanded) {
  remove_unexpanded(calendar_id, expanded.series);
  std::int64_t written = 0;
  for (const IcsEvent& event : expanded.events) {
    if (write(calendar_id, event)) ++written;
  }
  return written;
}

void EventWriter::commit() {
  if (!open_) return;
  open_ = false;
  dismissed_.reset();
  upsert_.reset();
  google_upsert_.reset();
  remove_.reset();
  if (conn_.in_transaction()) conn_.exec("COMMIT");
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
