#include "mail/sync/folder_sync.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/connections.hpp"
#include "mail/folder_numbering.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/read_state.hpp"

namespace taveno::mail::sync {
namespace {

constexpr std::int64_t kPendingLifetimeSeconds = 86'400;
constexpr std::uint32_t kPageSyncCount = 300;
constexpr std::size_t kEventItems = 5;
// Catch-up pages one pass stores at most; a folder further behind goes on at the next pass.
constexpr std::uint32_t kCatchUpPages = 10;

std::mutex g_handler_mutex;
NewMailHandler g_new_mail_handler;

NewMailHandler new_mail_handler() {
  std::lock_guard<std::mutex> g(g_handler_mutex);
  return g_new_mail_handler;
}

std::int64_t thread_cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

struct PendingFlag {
  std::int64_t uid = 0;
  bool seen = false;
};

// Expires day-old queue rows and reads the folder's others; any failure means no replay.
std::vector<PendingFlag> read_pending(db::Db& db, std::int64_t account_id, const std::string& local) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) {
      try {
        db::Statement expire =
            conn.prepare("DELETE FROM flag_pending WHERE set_at <= strftime('%s','now') - ?1");
        expire.bind(1, kPendingLifetimeSeconds);
        expire.run();
      } catch (const core::AppError&) {
        // The read below still sees only young rows.
      }
      std::vector<PendingFlag> pending;
      try {
        db::Statement stmt = conn.prepare(
            "SELECT uid, seen FROM flag_pending WHERE account_id = ?1 AND folder = ?2 AND set_at > "
            "strftime('%s','now') - ?3");
        stmt.bind_all(account_id, local, kPendingLifetimeSeconds);
        pending = db::collect_rows_skipping(stmt, [](const db::Statement& row) {
          return PendingFlag{row.column_int(0), row.column_int(1) != 0};
        });
      } catch (const core::AppError&) {
        pending.clear();
      }
      return pending;
    });
  } catch (const core::AppError&) {
    return {};
  }
}

// Pushes the queued read states again, read ones first, and clears what the server accepted.
void replay_pending(db::Db& db, const MailAccount& account, const std::string& local,
                    const std::vector<PendingFlag>& pending) {
  for (bool seen : {true, false}) {
    std::vector<std::int64_t> uids;
    for (const PendingFlag& p : pending) {
      if (p.seen == seen) uids.push_back(p.uid);
    }
    if (uids.empty()) continue;
    const std::string head = "flag_retry[" + std::to_string(account.id) + "] folder=" + local +
                             " seen=" + (seen ? "true" : "false") + ": " + std::to_string(uids.size());
    try {
      push_seen_group(account, local, uids, seen);
    } catch (const core::AppError& e) {
      core::log_throttled("flag_retry", head + " still not accepted — " + e.text());
      continue;
    }
    core::append_debug_log(head + " message(s) the server had missed are now in step");
    try {
      db::lock_db(db, [&](db::Connection& conn) {
        for (std::int64_t uid : uids) clear_flag_pending(conn, account.id, local, uid, seen);
      });
    } catch (const core::AppError&) {
      // Rows left behind are replayed once more; the server already has the value.
    }
  }
}

// Stores once more the stars and answered marks whose push the server has not accepted yet,
// one store per flag and value, and notes those it now took.
void replay_marks(db::Db& db, const MailAccount& account, const std::string& local) {
  struct Unpushed {
    std::int64_t uid;
    std::string flag;
    bool value;
  };
  std::vector<Unpushed> rows;
  try {
    rows = db::lock_db(db, [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(
          "SELECT uid, flag, value FROM mark_pending WHERE account_id = ?1 AND folder = ?2 AND pushed = 0");
      stmt.bind_all(account.id, local);
      return db::collect_rows_skipping(stmt, [](const db::Statement& row) {
        return Unpushed{row.column_int(0), row.column_text(1), row.column_int(2) != 0};
      });
    });
  } catch (const core::AppError&) {
    return;
  }
  for (const imap::MailFlag flag : {imap::MailFlag::Flagged, imap::MailFlag::Answered}) {
    for (const bool value : {true, false}) {
      std::vector<std::int64_t> uids;
      for (const Unpushed& row : rows)
        if (row.flag == mark_name(flag) && row.value == value) uids.push_back(row.uid);
      if (uids.empty()) continue;
      try {
        store_imap_flags(account, local, uids, flag, value);
        db::lock_db(db, [&](db::Connection& conn) {
          for (std::int64_t uid : uids) mark_pending_pushed(conn, account.id, local, uid, flag, value);
        });
      } catch (const core::AppError& e) {
        core::log_throttled("mark_retry", "mark_retry[" + std::to_string(account.id) + "] folder=" + local +
                                              " " + mark_name(flag) + ": " + std::to_string(uids.size()) +
                                              " still not accepted — " + e.text());
      }
    }
  }
}

void replay_queued(db::Db& db, const MailAccount& account, const std::string& local) {
  const std::vector<PendingFlag> pending = read_pending(db, account.id, local);
  if (!pending.empty()) replay_pending(db, account, local, pending);
  replay_marks(db, account, local);
}

// Each envelope goes as soon as its row form is made, so a large first listing is not held
// twice over.
std::vector<SyncedEnvelope> synced_envelopes(std::vector<imap::Envelope>& envelopes) {
  std::vector<SyncedEnvelope> out;
  out.reserve(envelopes.size());
  for (imap::Envelope& e : envelopes) {
    out.push_back(synced_envelope(e));
    e = imap::Envelope{};
  }
  return out;
}

// The envelopes of the newest `count` messages of the open folder, newest first.
// `validity` is the UIDVALIDITY the folder was opened under.
std::vector<SyncedEnvelope> list_newest(imap::ImapClient& connection, const MailAccount& account,
                                        const std::string& folder, std::uint32_t count,
                                        std::optional<std::uint32_t>& validity) {
  imap::EnvelopePage page;
  core::imap_error_with_causes([&] {
    connection.select(folder);
    validity = connection.uid_validity();
    page = connection.list_envelopes(count, 0);
  });
  // A message whose UID cannot be read cannot be stored; the rest of the folder goes on.
  for (const std::string& why : page.skipped)
    core::log_throttled("sync-unreadable:" + std::to_string(account.id) + ":" + folder,
                        "sync: " + folder + " on account " + std::to_string(account.id) +
                            " holds a message that could not be read, left out (expected): " + why);
  return synced_envelopes(page.envelopes);
}

// The mail that came in since the last pass beyond the pass's count: the UIDs from `uid_next` up
// that the newest listing does not reach, ascending, at most kCatchUpPages pages of `count` UIDs
// wide. When the folder holds more than that below the listing, `resume_at` is where the next
// pass goes on, and until then the folder's uid_next stays there.
struct CatchUp {
  std::vector<std::uint32_t> uids;
  std::optional<std::int64_t> resume_at;
};

// The listing holds the folder's highest UIDs, so when it reaches down to `uid_next`, or holds
// the whole folder, nothing is left and the server is not asked. The server is asked for a range
// of UIDs no wider than the bound, so what it claims never sets the pass's work or memory.
CatchUp uids_to_catch_up(imap::ImapClient& connection, std::int64_t uid_next, std::uint32_t count,
                         const std::vector<SyncedEnvelope>& newest) {
  if (count == 0 || newest.size() < count || uid_next > std::numeric_limits<std::uint32_t>::max()) return {};
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (const SyncedEnvelope& env : newest) lowest = std::min(lowest, env.uid);
  if (lowest <= uid_next) return {};
  const std::int64_t first = std::max<std::int64_t>(1, uid_next);
  const std::int64_t widest = first + static_cast<std::int64_t>(kCatchUpPages) * count - 1;
  CatchUp out;
  std::int64_t last = lowest - 1;
  if (widest < last) {
    last = widest;
    out.resume_at = widest + 1;
  }
  out.uids = core::imap_error_with_causes([&] {
    return connection.uids_in(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
  });
  return out;
}

// One page of the catch-up, ordered as a listing is (newest first) so it is stored and announced
// the same way.
std::vector<SyncedEnvelope> fetch_catch_up_page(imap::ImapClient& connection,
                                                const std::vector<std::uint32_t>& uids) {
  std::vector<imap::Envelope> envelopes =
      core::imap_error_with_causes([&] { return connection.envelopes_by_uid(uids); });
  std::stable_sort(envelopes.begin(), envelopes.end(), [](const imap::Envelope& a, const imap::Envelope& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.uid > b.uid;
  });
  return synced_envelopes(envelopes);
}

// A failed read of the renumbering check counts as no row here: the pass goes on.
bool renumbered_or_unknown(EnvelopeStatements& statements, std::int64_t account_id, const std::string& local,
                           const SyncedEnvelope& env) {
  try {
    return renumbered_at(statements, account_id, local, env);
  } catch (const core::AppError&) {
    return false;
  }
}

}  // namespace

void wipe_folder_rows(db::Connection& conn, std::int64_t account_id, const std::string& local) {
  for (const char* table : kUidKeyedTables) {
    try {
      db::Statement wipe =
          conn.prepare(std::string("DELETE FROM ") + table + " WHERE account_id=?1 AND folder=?2");
      wipe.bind_all(account_id, local);
      wipe.run();
    } catch (const core::AppError&) {
      // The upserts after it still bring every listed message to its new number.
    }
  }
}

void drop_message_rows(db::Connection& conn, std::int64_t account_id, const std::string& local,
                       std::int64_t uid) {
  for (const char* table : kUidKeyedTables) {
    db::Statement drop =
        conn.prepare(std::string("DELETE FROM ") + table + " WHERE account_id=?1 AND folder=?2 AND uid=?3");
    drop.bind_all(account_id, local, uid);
    drop.run();
  }
}

std::optional<std::int64_t> renumbered_uid(db::Connection& conn, std::int64_t account_id,
                                           const std::string& local,
                                           const std::vector<SyncedEnvelope>& listing) {
  EnvelopeStatements statements(conn);
  for (const SyncedEnvelope& env : listing) {
    try {
      if (renumbered_at(statements, account_id, local, env)) return env.uid;
    } catch (const core::AppError&) {
      // An unreadable row tells nothing.
    }
  }
  return std::nullopt;
}

bool uid_validity_changed(db::Connection& conn, std::int64_t account_id, const std::string& local,
                          std::optional<std::uint32_t> validity) {
  if (!validity) return false;
  db::Statement stmt = conn.prepare("SELECT uid_validity FROM folders WHERE account_id = ?1 AND name = ?2");
  stmt.bind_all(account_id, local);
  if (!stmt.step()) return false;
  const std::optional<std::int64_t> stored = stmt.column_optional_int(0);
  return stored && *stored != static_cast<std::int64_t>(*validity);
}

void adopt_uid_validity(db::Connection& conn, std::int64_t account_id, const std::string& local,
                        const std::string& folder, std::optional<std::uint32_t> validity, bool renumbered) {
  if (!validity) return;
  if (renumbered) {
    core::append_debug_log("sync: " + local + " on account " + std::to_string(account_id) +
                           " has been renumbered by the server (UIDVALIDITY is now " +
                           std::to_string(*validity) + ") — re-reading the folder");
    wipe_folder_rows(conn, account_id, local);
  }
  // The uid_next of the old numbering names nothing in the new one: the folder is read again
  // from its newest messages, as on its first pass.
  db::Statement stmt = conn.prepare(
      "INSERT INTO folders (account_id, name, remote_name, uid_validity) VALUES (?1, ?2, ?3, ?4) ON "
      "CONFLICT(account_id, name) DO UPDATE SET uid_validity = excluded.uid_validity, uid_next = CASE WHEN "
      "?5 THEN NULL ELSE folders.uid_next END");
  stmt.bind_all(account_id, local, folder, static_cast<std::int64_t>(*validity), renumbered ? 1 : 0);
  stmt.run();
  remember_uid_validity(account_id, folder, *validity);
}

bool settle_uid_validity(db::Connection& conn, std::int64_t account_id, const std::string& local,
                         const std::string& folder, std::optional<std::uint32_t> validity) {
  const bool renumbered = uid_validity_changed(conn, account_id, local, validity);
  adopt_uid_validity(conn, account_id, local, folder, validity, renumbered);
  return renumbered;
}

void log_renumbered(const std::string& folder, std::int64_t account_id, std::int64_t uid) {
  core::append_debug_log("sync: " + folder + " on account " + std::to_string(account_id) +
                         " has been renumbered by the server (uid " + std::to_string(uid) +
                         " now belongs to a different message) — re-reading the folder");
}

namespace {

// The read, star and answered marks set on the desk that the server has not been seen to show yet.
struct PendingMarks {
  std::optional<bool> seen, flagged, answered;
};

std::unordered_map<std::int64_t, PendingMarks> read_marks(db::Connection& conn, std::int64_t account_id,
                                                          const std::string& local) {
  std::unordered_map<std::int64_t, PendingMarks> out;
  try {
    db::Statement expire = conn.prepare("DELETE FROM mark_pending WHERE set_at <= strftime('%s','now') - ?1");
    expire.bind(1, kPendingLifetimeSeconds);
    expire.run();
    db::Statement stmt =
        conn.prepare("SELECT uid, flag, value FROM mark_pending WHERE account_id = ?1 AND folder = ?2");
    stmt.bind_all(account_id, local);
    while (stmt.step()) {
      PendingMarks& marks = out[stmt.column_int(0)];
      const std::string flag = stmt.column_text(1);
      (flag == "answered" ? marks.answered
       : flag == "seen"   ? marks.seen
                          : marks.flagged) = stmt.column_int(2) != 0;
    }
  } catch (const core::AppError&) {
    // Unreadable marks are settled by a later pass; the upsert still reads them.
  }
  return out;
}

// A mark the listing shows back has done its work and goes; the others stay, and the upsert keeps
// their value (kSeenUnlessPending, kMarksUnlessPending).
void settle_marks(db::Connection& conn, std::int64_t account_id, const std::string& local,
                  const PendingMarks& marks, const SyncedEnvelope& env) {
  auto settle = [&](const std::optional<bool>& wanted, bool listed, imap::MailFlag flag) {
    if (!wanted || *wanted != listed) return;
    try {
      db::Statement stmt = conn.prepare(
          "DELETE FROM mark_pending WHERE account_id=?1 AND folder=?2 AND uid=?3 AND flag=?4 AND value=?5");
      stmt.bind_all(account_id, local, env.uid, std::string(mark_name(flag)), listed ? 1 : 0);
      stmt.run();
    } catch (const core::AppError&) {
      // Kept a little longer; the value is the same either way.
    }
  };
  settle(marks.seen, env.seen, imap::MailFlag::Seen);
  settle(marks.flagged, env.flagged, imap::MailFlag::Flagged);
  settle(marks.answered, env.answered, imap::MailFlag::Answered);
}

struct StoreOutcome {
  std::uint64_t new_count = 0;
  std::vector<NewMailItem> items;
};

// Where the passes stand in a folder: UIDs from `uid_next` up have not been read for new mail.
// A folder the passes have read before keeps it in its folders row; a store from before that
// column was written starts from its highest stored UID, and a folder never read has none (its
// history is the deep sync's).
std::optional<std::int64_t> read_uid_next(db::Connection& conn, std::int64_t account_id,
                                          const std::string& local) {
  db::Statement stmt = conn.prepare("SELECT uid_next FROM folders WHERE account_id = ?1 AND name = ?2");
  stmt.bind_all(account_id, local);
  if (stmt.step()) {
    if (std::optional<std::int64_t> next = stmt.column_optional_int(0)) return next;
  }
  db::Statement highest = conn.prepare("SELECT MAX(uid) FROM messages WHERE account_id = ?1 AND folder = ?2");
  highest.bind_all(account_id, local);
  if (highest.step()) {
    if (std::optional<std::int64_t> uid = highest.column_optional_int(0)) return *uid + 1;
  }
  return std::nullopt;
}

// Moves the folder's uid_next past `listing` (no further than `hold_at`), or back to it after a
// renumbering wiped the folder.
// Under the store phase's transaction, after record_folder_synced has made the row.
void record_uid_next(db::Connection& conn, std::int64_t account_id, const std::string& local,
                     const std::vector<SyncedEnvelope>& listing, bool wiped,
                     std::optional<std::int64_t> hold_at) {
  if (listing.empty() && !hold_at) return;
  std::int64_t highest = 0;
  for (const SyncedEnvelope& env : listing) highest = std::max(highest, env.uid);
  if (hold_at) highest = std::min(highest, *hold_at - 1);
  try {
    db::Statement stmt = conn.prepare(
        "UPDATE folders SET uid_next = CASE WHEN ?4 THEN ?3 ELSE MAX(COALESCE(uid_next, 0), ?3) END WHERE "
        "account_id = ?1 AND name = ?2");
    stmt.bind_all(account_id, local, highest + 1, wiped ? 1 : 0);
    stmt.run();
  } catch (const core::AppError&) {
    // The next pass starts from the older mark and reads again what is stored already.
  }
}

// The Message-IDs of `listing` that the folder holds under its old numbering: after a
// renumbering these messages are read again, not new mail, and are announced to nobody.
std::unordered_set<std::string> stored_message_ids(db::Connection& conn, std::int64_t account_id,
                                                   const std::string& local,
                                                   const std::vector<SyncedEnvelope>& listing) {
  std::unordered_set<std::string> out;
  db::Statement stmt = conn.prepare(
      "SELECT 1 FROM messages WHERE account_id = ?1 AND message_id = ?2 AND folder = ?3 LIMIT 1");
  for (const SyncedEnvelope& env : listing) {
    if (core::trimmed(env.message_id).empty() || out.contains(env.message_id)) continue;
    stmt.reset();
    stmt.bind_all(account_id, env.message_id, local);
    if (stmt.step()) out.insert(env.message_id);
  }
  return out;
}

// A folder numbered anew is rebuilt from its newest listing, and the catch-up then reads the rest
// of it again from uid 1 up, page by page over the passes: the mail below the listing's lowest
// uid is the old mail under its new numbers, announced to nobody. The settings key holds that
// uid until the catch-up has reached it; meanwhile the folder counts as behind.
std::string refill_key(std::int64_t account_id, const std::string& local) {
  return "refill_below:" + std::to_string(account_id) + ":" + local;
}

std::optional<std::int64_t> read_refill_below(db::Connection& conn, std::int64_t account_id,
                                              const std::string& local) {
  db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
  stmt.bind(1, refill_key(account_id, local));
  if (!stmt.step()) return std::nullopt;
  const std::string value = stmt.column_text(0);
  std::int64_t uid = 0;
  const auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (ec != std::errc() || at != value.data() + value.size()) return std::nullopt;
  return uid;
}

void write_refill_below(db::Connection& conn, std::int64_t account_id, const std::string& local,
                        std::optional<std::int64_t> uid) {
  if (!uid) {
    db::Statement stmt = conn.prepare("DELETE FROM settings WHERE key = ?1");
    stmt.bind(1, refill_key(account_id, local));
    stmt.run();
    return;
  }
  db::Statement stmt = conn.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  stmt.bind_all(refill_key(account_id, local), std::to_string(*uid));
  stmt.run();
}

// How one listing is stored. `hold_uid_next_at`: the folder's uid_next goes no further than that
// (a catch-up that stopped short of the listing goes on from there). `newest`: the pass's newest
// listing of `count` messages, not a page of the catch-up.
struct ListingRole {
  bool newest = false;
  std::uint32_t count = 0;
  std::optional<std::int64_t> hold_uid_next_at;
};

// Whether an active outreach sequence has a touch sent before the oldest listed message. The
// question is asked of a store without the outreach tables too: unanswerable, it is taken as yes.
bool answer_may_lie_below(db::Connection& conn, const std::vector<SyncedEnvelope>& listing) {
  if (listing.empty()) return false;
  std::int64_t oldest = listing.front().date_ts;
  for (const SyncedEnvelope& env : listing) oldest = std::min(oldest, env.date_ts);
  try {
    db::Statement stmt = conn.prepare(
        "SELECT 1 FROM sequence_touches t JOIN sequences s ON s.id = t.sequence_id WHERE s.status = 'active' "
        "AND t.sent_at IS NOT NULL AND t.sent_at < ?1 LIMIT 1");
    stmt.bind_all(oldest);
    return stmt.step();
  } catch (const core::AppError&) {
    return true;
  }
}

StoreOutcome store_listing(db::Connection& conn, std::int64_t account_id, const std::string& folder,
                           const std::string& local, const std::vector<SyncedEnvelope>& listing,
                           std::optional<std::uint32_t> validity, const ListingRole& role) {
  StoreOutcome out;
  const bool inbox = folder == "INBOX";
  db::Transaction tx(conn);
  // A folder numbered anew loses every row of its old numbering before anything of the listing
  // is written or looked up by uid.
  const bool renumbered = uid_validity_changed(conn, account_id, local, validity);
  // The first listing of an INBOX (a new account's first sync) holds only its newest mail: when
  // an outreach touch still waiting for its answer went out before the oldest of it, the answer
  // may lie below. The rest is then read from uid 1 up as after a renumbering, unannounced, and
  // until then the INBOX counts as behind.
  const bool first_inbox_listing = inbox && role.newest && !renumbered && role.count > 0 &&
                                   listing.size() >= role.count && !read_uid_next(conn, account_id, local) &&
                                   answer_may_lie_below(conn, listing);
  const std::unordered_set<std::string> read_before =
      renumbered ? stored_message_ids(conn, account_id, local, listing) : std::unordered_set<std::string>{};
  adopt_uid_validity(conn, account_id, local, folder, validity, renumbered);
  const std::optional<std::int64_t> refill_below =
      renumbered ? std::nullopt : read_refill_below(conn, account_id, local);
  EnvelopeStatements statements(conn);
  // Only the listed UIDs are ever looked up, so the known set is read over their range alone: a
  // page of a large folder does not read every UID the folder holds.
  std::unordered_set<std::int64_t> known;
  if (!listing.empty()) {
    const auto [lowest, highest] =
        std::minmax_element(listing.begin(), listing.end(),
                            [](const SyncedEnvelope& a, const SyncedEnvelope& b) { return a.uid < b.uid; });
    db::Statement stmt = conn.prepare(
        "SELECT uid FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid BETWEEN ?3 AND ?4");
    stmt.bind_all(account_id, local, lowest->uid, highest->uid);
    while (stmt.step()) known.insert(stmt.column_int(0));
  }
  std::unordered_map<std::int64_t, PendingMarks> marks = read_marks(conn, account_id, local);
  EnvelopeBatch batch(conn, account_id, local);
  bool wiped = renumbered;
  // The uids met so far in this listing. Until the folder is wiped, a row of a uid can only be
  // stored when the store held it at the start or this pass wrote it, so the renumbering check
  // has nothing to read for any other uid: on a first pass, for none.
  std::unordered_set<std::int64_t> listed;
  listed.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const SyncedEnvelope& env = listing[i];
    const bool met_before = !listed.insert(env.uid).second;
    const bool read_again = read_before.contains(env.message_id) || (refill_below && env.uid < *refill_below);
    if (!known.contains(env.uid) && !read_again) {
      ++out.new_count;
      // Logged when first stored, so later passes over the same message stay quiet.
      if (env.set_aside)
        core::append_debug_log("sync: uid " + std::to_string(env.uid) + " of " + folder + " on account " +
                               std::to_string(account_id) + " could not be read (" + env.unreadable +
                               "), set aside until a later pass reads it (expected)");
      else if (!env.unreadable.empty())
        core::append_debug_log("sync: uid " + std::to_string(env.uid) + " of " + folder + " on account " +
                               std::to_string(account_id) + " could not be read in full (" + env.unreadable +
                               "), stored without its attachment state (expected)");
      // Nothing is known of a message set aside to judge it by: no rule or reply runs on it.
      if (inbox && !env.set_aside)
        out.items.push_back({env.message_id, env.from_addr, env.subject, env.to_addrs, env.uid, env.date_ts});
    }
    const bool may_be_stored = wiped || met_before || known.contains(env.uid);
    if (may_be_stored && renumbered_or_unknown(statements, account_id, local, env)) {
      log_renumbered(folder, account_id, env.uid);
      batch.flush();
      wipe_folder_rows(conn, account_id, local);
      wiped = true;
      marks.clear();  // they named the old messages
      // The folder is rebuilt from the whole listing: what this pass wrote before it met the
      // renumbered uid is written again now, so nothing vanishes until the next pass and nothing
      // is announced twice. The new count stays as computed against the known uids.
      for (std::size_t j = 0; j < i; ++j) batch.add(listing[j], false);
    }
    if (auto it = marks.find(env.uid); it != marks.end())
      settle_marks(conn, account_id, local, it->second, env);
    batch.add(env, !wiped && known.contains(env.uid));
  }
  batch.flush();
  for (const SyncedEnvelope& env : listing) explain_set_aside(conn, account_id, local, env);
  record_folder_synced(conn, account_id, local, folder);
  if ((renumbered || first_inbox_listing) && role.newest && role.count > 0 && listing.size() >= role.count) {
    // More than the listing holds: the rest is read again from the start of the new numbering.
    std::int64_t lowest = listing.front().uid;
    for (const SyncedEnvelope& env : listing) lowest = std::min(lowest, env.uid);
    db::Statement stmt = conn.prepare("UPDATE folders SET uid_next = 1 WHERE account_id = ?1 AND name = ?2");
    stmt.bind_all(account_id, local);
    stmt.run();
    write_refill_below(conn, account_id, local, lowest);
  } else {
    record_uid_next(conn, account_id, local, listing, wiped, role.hold_uid_next_at);
    // Listed whole after a renumbering, or the catch-up has reached the newest listing: the
    // folder is whole again.
    if (renumbered || (refill_below && role.newest && !role.hold_uid_next_at))
      write_refill_below(conn, account_id, local, std::nullopt);
  }
  tx.commit();
  return out;
}

}  // namespace

namespace {

constexpr int kUpsertColumns = 16;

// The upsert of `rows` envelopes in one statement, kUpsertColumns values each.
std::string upsert_sql(bool refresh_marks, std::size_t rows) {
  std::string sql =
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, from_name, from_addr, to_addrs, "
      "date_ts, snippet, seen, flagged, answered, has_attach, in_reply_to, thread_key) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < kUpsertColumns; ++c) sql += c ? ",?" : "?";
    sql += ")";
  }
  sql += std::string(" ON CONFLICT(account_id, folder, uid) DO UPDATE SET ") + kSeenUnlessPending +
         (refresh_marks ? std::string(", ") + kMarksUnlessPending : std::string()) +
         ", in_reply_to=excluded.in_reply_to, thread_key=excluded.thread_key";
  // A row set aside takes the message as a later listing reads it, as a new row would.
  const std::string aside = std::string("'") + kSetAsideText + "'";
  const std::string read_now = "(messages.snippet = " + aside + " AND excluded.snippet <> " + aside + ")";
  for (const char* column :
       {"message_id", "subject", "from_name", "from_addr", "to_addrs", "date_ts", "snippet", "has_attach"})
    sql += std::string(", ") + column + " = CASE WHEN " + read_now + " THEN excluded." + column +
           " ELSE messages." + column + " END";
  for (const char* column : {"body_text", "unsubscribe"})
    sql += std::string(", ") + column + " = CASE WHEN " + read_now + " THEN NULL ELSE messages." + column +
           " END";
  return sql;
}

// Binds one envelope's values from `first` on, in upsert_sql's column order.
void bind_envelope(db::Statement& stmt, int first, std::int64_t account_id, const std::string& local,
                   const SyncedEnvelope& env, const std::string& key) {
  int i = first;
  stmt.bind(i++, account_id);
  stmt.bind(i++, local);
  stmt.bind(i++, env.uid);
  stmt.bind(i++, env.message_id);
  stmt.bind(i++, env.subject);
  stmt.bind(i++, env.from_name);
  stmt.bind(i++, env.from_addr);
  stmt.bind(i++, env.to_addrs);
  stmt.bind(i++, env.date_ts);
  stmt.bind(i++, env.set_aside ? std::string(kSetAsideText) : env.subject);
  stmt.bind(i++, env.seen ? 1 : 0);
  stmt.bind(i++, env.flagged ? 1 : 0);
  stmt.bind(i++, env.answered ? 1 : 0);
  stmt.bind(i++, env.has_attach ? 1 : 0);
  stmt.bind(i++, env.in_reply_to);
  stmt.bind(i, key);
}

std::string uid_key(std::int64_t account_id, std::int64_t uid) {
  return "uid:" + std::to_string(account_id) + ":" + std::to_string(uid);
}

}  // namespace

void explain_set_aside(db::Connection& conn, std::int64_t account_id, const std::string& local,
                       const SyncedEnvelope& env) {
  if (!env.set_aside) return;
  db::Statement stmt = conn.prepare(
      "UPDATE messages SET body_text = ?4, unsubscribe = '' WHERE account_id = ?1 AND folder = ?2 AND uid = "
      "?3 "
      "AND snippet = ?4 AND body_text IS NULL");
  stmt.bind_all(account_id, local, env.uid, std::string(kSetAsideText));
  stmt.run();
}

EnvelopeStatements::EnvelopeStatements(db::Connection& conn, bool refresh_marks)
    : conn(conn),
      stored_message_id(
          conn, "SELECT COALESCE(message_id,'') FROM messages WHERE account_id=?1 AND folder=?2 AND uid=?3"),
      upsert(conn, upsert_sql(refresh_marks, 1)),
      keys(conn) {}

EnvelopeBatch::EnvelopeBatch(db::Connection& conn, std::int64_t account_id, std::string local,
                             std::size_t rows_per_statement)
    : account_id_(account_id),
      rows_per_statement_(std::clamp<std::size_t>(rows_per_statement, 1, kRowsPerUpsert)),
      local_(std::move(local)),
      // The rows merge_thread_keys's parent look-up walks, in the same order, with where they lie.
      parent_rows_(conn,
                   "SELECT thread_key, folder, uid FROM messages WHERE account_id = ?1 AND message_id = ?2"),
      keyed_rows_(conn, "SELECT id FROM messages WHERE account_id = ?1 AND thread_key = ?2"),
      rekey_(conn, "UPDATE messages SET thread_key = ?1 WHERE id = ?2"),
      full_upsert_(conn, upsert_sql(true, rows_per_statement_)),
      conn_(conn) {}

std::optional<std::string> EnvelopeBatch::parent_key(const std::string& parent) {
  std::optional<std::string> found;
  db::Statement& stmt = parent_rows_.use();
  stmt.bind_all(account_id_, parent);
  while (!found && stmt.step()) {
    std::optional<std::string> key = stmt.column_optional_text(0);
    if (stmt.column_text(1) == local_) {
      // A stored row the batch is about to update carries its new key from then on.
      if (auto it = held_by_uid_.find(stmt.column_int(2)); it != held_by_uid_.end())
        key = held_[it->second].key;
    }
    found = std::move(key);
  }
  parent_rows_.finish();
  if (found) return found;
  if (auto it = first_new_by_message_id_.find(parent); it != first_new_by_message_id_.end())
    return held_[it->second].key;
  return std::nullopt;
}

void EnvelopeBatch::add(const SyncedEnvelope& env, bool stored) {
  const std::string own = core::trimmed(env.message_id);
  const std::string parent = core::trimmed(env.in_reply_to);
  std::string key;
  if (!parent.empty()) {
    key = parent;
    try {
      if (std::optional<std::string> known = parent_key(parent)) key = *known;
    } catch (const core::AppError&) {
      parent_rows_.finish();
      key = parent;
    }
  } else {
    key = own;
  }
  if (!key.empty() && !own.empty() && key != own) {
    try {
      // The stored rows keyed by the own id (replies stored before their parent, as a listing
      // newest first stores them) are read first and moved by id: an UPDATE that finds its rows
      // through the index of the very column it changes gathers them in a scratch table first,
      // a cost paid by every message that answers another, even when there is nothing to move.
      std::vector<std::int64_t> ids;
      db::Statement& rows = keyed_rows_.use();
      rows.bind_all(account_id_, own);
      while (rows.step()) ids.push_back(rows.column_int(0));
      keyed_rows_.finish();
      for (std::int64_t id : ids) {
        db::Statement& stmt = rekey_.use();
        stmt.bind_all(key, id);
        stmt.run();
      }
    } catch (const core::AppError&) {
      keyed_rows_.finish();
      // Earlier replies stay in their own conversation until the next pass keys them again.
    }
    // The held rows keyed by the own id move along as the stored ones did.
    if (auto moved = held_by_key_.extract(own)) {
      std::vector<std::size_t>& to = held_by_key_[key];
      for (std::size_t at : moved.mapped()) {
        held_[at].key = key;
        to.push_back(at);
      }
    }
  }
  if (key.empty()) key = uid_key(account_id_, env.uid);
  held_by_uid_[env.uid] = held_.size();
  if (!stored && !env.message_id.empty()) first_new_by_message_id_.try_emplace(env.message_id, held_.size());
  held_by_key_[key].push_back(held_.size());
  held_.push_back({env, std::move(key)});
  if (held_.size() == rows_per_statement_) flush();
}

void EnvelopeBatch::flush() {
  if (held_.empty()) return;
  db::Statement* stmt = nullptr;
  if (held_.size() == rows_per_statement_) {
    stmt = &full_upsert_.use();
  } else {
    // A writer that flushes before its statement is full, at a time bound, does so again at the
    // same sizes: each is compiled once, with the search index's triggers in it.
    auto it = partial_upserts_.find(held_.size());
    if (it == partial_upserts_.end())
      it = partial_upserts_.try_emplace(held_.size(), conn_, upsert_sql(true, held_.size())).first;
    stmt = &it->second.use();
  }
  for (std::size_t r = 0; r < held_.size(); ++r)
    bind_envelope(*stmt, static_cast<int>(r) * kUpsertColumns + 1, account_id_, local_, held_[r].env,
                  held_[r].key);
  try {
    stmt->run();
  } catch (...) {
    stmt->reset();
    throw;
  }
  stmt->reset();
  held_.clear();
  held_by_uid_.clear();
  first_new_by_message_id_.clear();
  held_by_key_.clear();
}

bool renumbered_at(EnvelopeStatements& statements, std::int64_t account_id, const std::string& local,
                   const SyncedEnvelope& env) {
  if (core::trimmed(env.message_id).empty()) return false;
  try {
    db::Statement& stmt = statements.stored_message_id.use();
    stmt.bind_all(account_id, local, env.uid);
    if (!stmt.step()) {
      statements.stored_message_id.finish();
      return false;
    }
    const std::string stored = stmt.column_text(0);
    statements.stored_message_id.finish();
    return !core::trimmed(stored).empty() && stored != env.message_id;
  } catch (const core::AppError&) {
    statements.stored_message_id.finish();
    throw;
  }
}

void upsert_envelope(EnvelopeStatements& statements, std::int64_t account_id, const std::string& local,
                     const SyncedEnvelope& env) {
  std::string key = merge_thread_keys(statements.keys, account_id, env.message_id, env.in_reply_to);
  if (key.empty()) key = uid_key(account_id, env.uid);
  db::Statement& stmt = statements.upsert.use();
  bind_envelope(stmt, 1, account_id, local, env, key);
  stmt.run();
  explain_set_aside(statements.conn, account_id, local, env);
}

SyncedEnvelope synced_envelope(const imap::Envelope& envelope) {
  SyncedEnvelope out;
  out.uid = envelope.uid;
  out.message_id = envelope.message_id;
  out.in_reply_to = envelope.in_reply_to;
  out.subject = envelope.subject;
  if (!envelope.from.empty()) {
    if (!envelope.from.front().name.empty()) out.from_name = envelope.from.front().name;
    out.from_addr = envelope.from.front().email();
  }
  if (!envelope.to.empty()) out.to_addrs = envelope.to.front().email();
  out.date_ts = envelope.date;
  out.seen = envelope.has_flag("\\Seen");
  out.flagged = envelope.has_flag("\\Flagged");
  out.answered = envelope.has_flag("\\Answered");
  out.has_attach = envelope.has_attach;
  out.unreadable = envelope.unreadable;
  out.set_aside = envelope.set_aside;
  // Dated when it was met, so it stands among the new mail rather than at the end of the list.
  if (out.set_aside) out.date_ts = core::clock().now_seconds();
  return out;
}

void install_new_mail_handler(NewMailHandler handler) {
  std::lock_guard<std::mutex> g(g_handler_mutex);
  g_new_mail_handler = std::move(handler);
}

std::string local_folder_name(db::Connection& conn, std::int64_t account_id, const std::string& folder) {
  if (folder == "SENT") return "SENT";
  try {
    db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
    stmt.bind(1, "sent_folder:" + std::to_string(account_id));
    if (stmt.step()) {
      const std::optional<std::string> value = stmt.column_optional_text(0);
      if (value && !core::trimmed(*value).empty() && *value == folder) return "SENT";
    }
  } catch (const core::AppError&) {
    // An unreadable setting means the folder is not taken for Sent.
  }
  return folder;
}

ThreadKeyStatements::ThreadKeyStatements(db::Connection& conn)
    : parent_key(
          conn,
          "SELECT thread_key FROM messages WHERE account_id = ?1 AND message_id = ?2 AND thread_key IS "
          "NOT NULL LIMIT 1"),
      rekey(conn, "UPDATE messages SET thread_key = ?1 WHERE account_id = ?2 AND thread_key = ?3") {}

std::string merge_thread_keys(db::Connection& conn, std::int64_t account_id, const std::string& message_id,
                              const std::string& in_reply_to) {
  ThreadKeyStatements statements(conn);
  return merge_thread_keys(statements, account_id, message_id, in_reply_to);
}

std::string merge_thread_keys(ThreadKeyStatements& statements, std::int64_t account_id,
                              const std::string& message_id, const std::string& in_reply_to) {
  const std::string own = core::trimmed(message_id);
  const std::string parent = core::trimmed(in_reply_to);
  std::string key;
  if (!parent.empty()) {
    key = parent;
    try {
      db::Statement& stmt = statements.parent_key.use();
      stmt.bind_all(account_id, parent);
      if (stmt.step()) key = stmt.column_text(0);
      statements.parent_key.finish();
    } catch (const core::AppError&) {
      statements.parent_key.finish();
      key = parent;
    }
  } else {
    key = own;
  }
  if (key.empty()) return {};
  if (!own.empty() && key != own) {
    try {
      db::Statement& stmt = statements.rekey.use();
      stmt.bind_all(key, account_id, own);
      stmt.run();
    } catch (const core::AppError&) {
      // Earlier replies stay in their own conversation until the next pass keys them again.
    }
  }
  return key;
}

void record_folder_synced(db::Connection& conn, std::int64_t account_id, const std::string& local_folder,
                          const std::string& server_folder) {
  try {
    db::Statement stmt = conn.prepare(
        "INSERT INTO folders (account_id, name, remote_name, last_synced) VALUES (?1, ?2, ?3, "
        "strftime('%s','now')) ON CONFLICT(account_id, name) DO UPDATE SET remote_name = "
        "excluded.remote_name, "
        "last_synced = excluded.last_synced");
    stmt.bind_all(account_id, local_folder, server_folder);
    stmt.run();
  } catch (const core::AppError&) {
    // The folders row is a convenience for listings; the messages are what the pass is for.
  }
}

void emit_to_webview(core::EventSink& events, std::string_view name, const nlohmann::json& payload) {
  try {
    events.emit(name, payload);
  } catch (const std::exception&) {
    // An event the page cannot take is lost; the store already holds what it announces.
  }
}

namespace {

// The new INBOX mail of a pass goes to the page and to the new-mail handler, once.
void announce(db::Db& db, core::EventSink& events, const MailAccount& account, const std::string& folder,
              const StoreOutcome& outcome) {
  if (folder != "INBOX" || outcome.items.empty()) return;
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < outcome.items.size() && i < kEventItems; ++i) {
    items.push_back({{"from", outcome.items[i].from_addr}, {"subject", outcome.items[i].subject}});
  }
  emit_to_webview(events, "new-mail",
                  {{"account", account.name}, {"count", outcome.new_count}, {"items", std::move(items)}});
  if (NewMailHandler handler = new_mail_handler()) handler(db, account, outcome.items);
}

// A pass that fails after some of its catch-up pages were committed still announces what they
// stored: the next pass finds those messages known and would never announce them.
[[noreturn]] void fail_after(db::Db& db, core::EventSink& events, const MailAccount& account,
                             const std::string& folder, const StoreOutcome& committed) {
  std::exception_ptr failure = std::current_exception();
  try {
    announce(db, events, account, folder, committed);
  } catch (const std::exception& e) {
    core::append_debug_log("sync: " + folder + " on account " + std::to_string(account.id) +
                           ": the new mail of an unfinished pass could not be handed on: " + e.what());
  }
  std::rethrow_exception(failure);
}

}  // namespace

std::uint64_t sync_folder(db::Db& db, core::EventSink& events, std::int64_t account_id,
                          const std::string& folder, std::uint32_t count, SyncPassStats* stats) {
  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, account_id); });
  std::string local;
  const std::optional<std::int64_t> uid_next = db::lock_db(db, [&](db::Connection& conn) {
    local = local_folder_name(conn, account_id, folder);
    return read_uid_next(conn, account_id, local);
  });

  SyncPassStats measured;
  // One store phase under one hold of the store lock, measured.
  std::optional<std::uint32_t> validity;
  CatchUp catch_up;
  const auto store = [&](const std::vector<SyncedEnvelope>& listing, bool newest) {
    return db::lock_db(db, [&](db::Connection& conn) {
      const std::int64_t locked_at = core::clock().monotonic_millis();
      const std::int64_t cpu_at = thread_cpu_micros();
      StoreOutcome stored =
          store_listing(conn, account_id, folder, local, listing, validity,
                        newest ? ListingRole{true, count, catch_up.resume_at} : ListingRole{});
      const std::int64_t held = core::clock().monotonic_millis() - locked_at;
      ++measured.pages;
      measured.largest_page = std::max<std::uint64_t>(measured.largest_page, listing.size());
      if (measured.pages == 1 || held > measured.store_lock_millis) {
        measured.store_lock_millis = held;
        measured.store_cpu_micros = thread_cpu_micros() - cpu_at;
      }
      return stored;
    });
  };

  ImapConnection connection;
  std::vector<SyncedEnvelope> listing;
  try {
    connection = open_imap_session(account, kImapSignInSeconds);
    listing = list_newest(*connection, account, folder, count, validity);
    // A folder numbered anew has no catch-up: its uid_next belongs to the old numbering, and the
    // folder is rebuilt from the newest listing, whose store phase wipes it first.
    const bool renumbered = db::lock_db(
        db, [&](db::Connection& conn) { return uid_validity_changed(conn, account_id, local, validity); });
    if (uid_next && !renumbered) catch_up = uids_to_catch_up(*connection, *uid_next, count, listing);
  } catch (const core::AppError&) {
    if (connection) connection->logout();
    // No listing, so no renumbering is known: the queued changes are tried as they stand, on
    // the shared connection, which may still get through.
    replay_queued(db, account, local);
    throw;
  }
  // A folder the server has renumbered is rebuilt from the newest listing alone: its old uid_next
  // names nothing, and what lies below the listing is the deep sync's.
  if ((!catch_up.uids.empty() || catch_up.resume_at) &&
      db::lock_db(db, [&](db::Connection& conn) { return renumbered_uid(conn, account_id, local, listing); }))
    catch_up = {};
  const std::vector<std::uint32_t>& missing = catch_up.uids;
  if (catch_up.resume_at)
    core::append_debug_log("sync: " + folder + " on account " + std::to_string(account_id) +
                           " is further behind than one pass catches up (" + std::to_string(kCatchUpPages) +
                           " pages of " + std::to_string(count) + "); the next pass goes on from uid " +
                           std::to_string(*catch_up.resume_at));

  // The mail that came in beyond the pass's count is stored first, oldest page first, each page
  // in a transaction of its own: whatever stops the pass, everything below the folder's uid_next
  // is stored, so the next pass goes on from there and skips nothing.
  StoreOutcome caught_up;
  try {
    for (std::size_t from = 0; from < missing.size(); from += count) {
      const std::vector<std::uint32_t> page(
          missing.begin() + static_cast<std::ptrdiff_t>(from),
          missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), from + count)));
      StoreOutcome stored = store(fetch_catch_up_page(*connection, page), false);
      caught_up.new_count += stored.new_count;
      // Newest first: the later page's items go before the earlier page's.
      caught_up.items.insert(caught_up.items.begin(), stored.items.begin(), stored.items.end());
    }
  } catch (const core::AppError&) {
    connection->logout();
    fail_after(db, events, account, folder, caught_up);
  }
  connection->logout();

  StoreOutcome outcome;
  try {
    outcome = store(listing, true);
  } catch (const core::AppError&) {
    fail_after(db, events, account, folder, caught_up);
  }
  if (stats) {
    measured.behind = catch_up.resume_at.has_value();
    if (!measured.behind) {
      try {
        measured.behind = db::lock_db(
            db, [&](db::Connection& conn) { return read_refill_below(conn, account_id, local).has_value(); });
      } catch (const core::AppError&) {
        measured.behind = true;  // unknown: taken for behind
      }
    }
    *stats = measured;
  }

  // The queued read changes go out once the listing is stored: until then the upsert keeps their
  // local value, and a folder the server has renumbered has dropped them, so none of them is
  // pushed onto the message that now holds its old UID.
  replay_queued(db, account, local);

  outcome.new_count += caught_up.new_count;
  outcome.items.insert(outcome.items.end(), caught_up.items.begin(), caught_up.items.end());
  announce(db, events, account, folder, outcome);
  return outcome.new_count;
}

nlohmann::ordered_json sync_account_command(const core::Args& args, core::Ctx& ctx) {
  core::AppHandle& app = ctx.app();
  std::shared_ptr<db::Db> db = published_store(ctx);
  return sync_folder(*db, app.events(), args.integer("accountId"), args.text("folder"), kPageSyncCount);
}

}  // namespace taveno::mail::sync
