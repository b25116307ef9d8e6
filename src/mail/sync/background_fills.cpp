/*
 * Fills gaps in the stored mail behind the user's back: sent_history_backfill reads the sent
 * folder of one account per call and files it under SENT, and prefetch_bodies fetches a small
 * batch of message bodies ahead of use. Both pick their work under the store lock, talk to the
 * mail server without it, then take it again to store. What fails at the server goes into one of
 * two in-memory sets and is passed over until the program ends. Failures of either job are
 * swallowed or logged as they occur, so one account or message does not spoil a later run.
 */
#include "mail/sync/background_fills.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/poisonable_mutex.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "mail/message/body_fetch.hpp"
#include "mail/sync/deep_sync.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/sent_sync.hpp"

namespace taveno::mail::sync {
namespace {

constexpr std::int64_t kInboxAgeSeconds = 2'592'000;  // 30 days
// Far more candidates are read than are taken, so remembered failures cannot starve a run: of 48
// inbox rows, 36 may be known failures and 12 are still left to fetch.
constexpr std::int64_t kInboxCandidates = 48;
constexpr std::int64_t kSentCandidates = 32;
constexpr std::size_t kInboxItems = 12;
constexpr std::size_t kSentItems = 8;
constexpr std::int64_t kBudgetMillis = 25'000;

// One flag per job: the two jobs may overlap each other, but neither overlaps itself.
std::atomic<bool> g_backfill_running{false};
std::atomic<bool> g_prefetch_running{false};

// A set of ids remembered until the program ends; a poisoned one reads as empty.
class FailedSet {
 public:
  // Hands out a copy, so callers can test ids at leisure without holding the mutex, and never hold
  // it together with the store lock.
  std::unordered_set<std::int64_t> copy() {
    try {
      return mutex_.with_lock([&] { return ids_; });
    } catch (const core::AppError&) {
      return {};
    }
  }
  void add(std::int64_t id) {
    try {
      mutex_.with_lock([&] { ids_.insert(id); });
    } catch (const core::AppError&) {
      // Poisoned: the failure is tried again next run.
    }
  }
  void clear() {
    try {
      mutex_.with_lock([&] { ids_.clear(); });
    } catch (const core::AppError&) {
    }
  }

 private:
  core::PoisonableMutex mutex_;
  std::unordered_set<std::int64_t> ids_;
};

// A function-local static is built on first use, safely even when threads race for it.
FailedSet& failed_accounts() {
  static FailedSet set;
  return set;
}
FailedSet& failed_messages() {
  static FailedSet set;
  return set;
}

// Clears the running flag on every way out of a run, an exception's included.
class RunningFlag {
 public:
  // exchange returns the old value, so of two callers at once exactly one reads false and becomes
  // the owner. The other reads true and must leave the flag alone when destroyed, or it would let
  // a third run in beside the first.
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~RunningFlag() {
    if (owned_) flag_.exchange(false);
  }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_;
};

// The first account still lacking its sent history that has not failed since the program started;
// none when all are done or failed, or when the store cannot be read.
std::optional<MailAccount> next_account_to_backfill(db::Db& db) {
  const std::unordered_set<std::int64_t> failed = failed_accounts().copy();
  try {
    return db::lock_db(db, [&](db::Connection& conn) -> std::optional<MailAccount> {
      for (std::int64_t id : db::query_accounts_without_sent_backfill(conn))
        if (!failed.contains(id)) return load_account(conn, id);
      return std::nullopt;
    });
  } catch (const core::AppError&) {
    return std::nullopt;  // tried again at the next run
  }
}

struct WorkItem {
  const char* folder;
  std::int64_t id;
  std::int64_t account_id;
  std::int64_t uid;
};

}  // namespace

// Counts the rows under the local folder name SENT, whatever the server calls that folder. A
// failed read counts as 0, which is tolerable because sent_history_backfill uses the figure only
// for its log line.
std::uint64_t count_sent_rows(db::Db& db, std::int64_t account_id) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) -> std::uint64_t {
      db::Statement stmt =
          conn.prepare("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND folder = 'SENT'");
      stmt.bind(1, account_id);
      return stmt.step() ? static_cast<std::uint64_t>(stmt.column_int(0)) : 0;
    });
  } catch (const core::AppError&) {
    return 0;
  }
}

void sent_history_backfill(db::Db& db) {
  RunningFlag running(g_backfill_running);
  if (!running.owned()) return;
  const std::optional<MailAccount> account = next_account_to_backfill(db);
  if (!account) return;
  const std::string id = std::to_string(account->id);
  const std::int64_t started = core::clock().monotonic_millis();
  OpenedSentFolder sent;
  try {
    sent = deep_sync_open_folder(*account, kDeepSyncPageSize);
  } catch (const core::AppError& e) {
    failed_accounts().add(account->id);
    core::append_debug_log("sent history[" + id + "] could not be read: " + e.text() +
                           " (expected, retried next launch)");
    return;
  }
  // Folding is optional: when it fails the batch is still filed, and the log reports 0 folded.
  std::uint64_t folded = 0;
  try {
    folded = fold_sent_duplicates(db, account->id, sent.server_name);
  } catch (const core::AppError&) {
    folded = 0;
  }
  // Counted after the folding, so rows it removes do not hide new ones. With 100 rows, 10 folded
  // away and 15 added, the counts are 90 and 105, giving 15 rather than 5.
  const std::uint64_t before = count_sent_rows(db, account->id);
  try {
    deep_sync_store_batch(db, account->id, "SENT", sent.envelopes, sent.uid_validity, sent.server_name);
  } catch (const core::AppError& e) {
    failed_accounts().add(account->id);
    core::append_debug_log("sent history[" + id + "] could not be filed: " + e.text() +
                           " (expected, retried next launch)");
    return;
  }
  const std::uint64_t after = count_sent_rows(db, account->id);
  // The counts are unsigned: should the second be lower, for instance 0 after a failed read, plain
  // subtraction would wrap to a huge number.
  const std::uint64_t fresh = after > before ? after - before : 0;
  try {
    // The mark is written only once the batch is filed; both failures above return before it, so
    // such an account stays unmarked for the next launch.
    db::lock_db(db, [&](db::Connection& conn) {
      try {
        db::Statement stmt = conn.prepare(
            "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
            "excluded.value");
        stmt.bind_all("sent_backfilled:" + id, std::to_string(core::clock().now_seconds()));
        stmt.run();
      } catch (const core::AppError&) {
        // The account is read whole once more at a later run.
      }
    });
  } catch (const core::AppError&) {
  }
  core::append_debug_log("sent history[" + id + "] \"" + sent.server_name + "\": listed " +
                         std::to_string(sent.envelopes.size()) + " sent email(s), " + std::to_string(fresh) +
                         " new to this computer, folded " + std::to_string(folded) + " duplicate(s) in " +
                         std::to_string(core::clock().monotonic_millis() - started) + "ms");
}

void prefetch_bodies(db::Db& db, core::EventSink& events) {
  RunningFlag running(g_prefetch_running);
  if (!running.owned()) return;
  const std::int64_t started = core::clock().monotonic_millis();
  const std::int64_t now = core::clock().now_seconds();
  std::vector<db::BodyBackfillRow> inbox;
  std::vector<db::BodyBackfillRow> sent;
  try {
    // Each query has its own catch, so a failure in one folder still leaves the other's
    // candidates; the outer catch covers the lock itself.
    db::lock_db(db, [&](db::Connection& conn) {
      try {
        inbox = db::query_inbox_body_backfill(conn, now - kInboxAgeSeconds, kInboxCandidates);
      } catch (const core::AppError&) {
        inbox.clear();
      }
      try {
        sent = db::query_sent_body_backfill(conn, kSentCandidates);
      } catch (const core::AppError&) {
        sent.clear();
      }
    });
  } catch (const core::AppError&) {
    inbox.clear();
    sent.clear();
  }
  const std::unordered_set<std::int64_t> failed = failed_messages().copy();
  std::vector<WorkItem> work;
  // Queues up to `most` rows that have not failed before and returns how many were left over,
  // known failures included: 48 rows with 12 taken give 36.
  auto take = [&](const std::vector<db::BodyBackfillRow>& rows, const char* folder, std::size_t most) {
    std::size_t taken = 0;
    for (const db::BodyBackfillRow& row : rows) {
      if (taken == most) break;
      if (failed.contains(row.id)) continue;
      work.push_back({folder, row.id, row.account_id, row.uid});
      ++taken;
    }
    return rows.size() > taken ? rows.size() - taken : 0;
  };
  const std::uint64_t still_waiting = take(inbox, "INBOX", kInboxItems) + take(sent, "SENT", kSentItems);

  std::uint64_t fetched = 0;
  std::uint64_t missed = 0;
  bool inbox_stored = false;
  bool sent_stored = false;
  // Accounts loaded so far, so several messages of one account cost a single load. A failed load
  // is not kept, and the account's next message tries it again.
  std::map<std::int64_t, MailAccount> accounts;
  for (const WorkItem& item : work) {
    // Checked only between messages: a fetch begun at 24.9 s is allowed to finish, so a run can
    // exceed the budget by one message.
    if (core::clock().monotonic_millis() - started > kBudgetMillis) break;
    auto known = accounts.find(item.account_id);
    if (known == accounts.end()) {
      try {
        MailAccount account =
            db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, item.account_id); });
        known = accounts.emplace(item.account_id, std::move(account)).first;
      } catch (const core::AppError&) {
        continue;  // neither fetched nor missed
      }
    }
    message::ParsedBody parsed;
    try {
      parsed = message::parse_message_body(known->second, item.folder, item.uid, true);
    } catch (const core::AppError&) {
      ++missed;
      // Only a failed fetch is remembered; a body that arrived but could not be stored is not held
      // against the message.
      failed_messages().add(item.id);
      continue;
    }
    try {
      db::lock_db(db, [&](db::Connection& conn) { message::store_message_body(conn, item.id, parsed); });
      ++fetched;
      (std::string_view(item.folder) == "INBOX" ? inbox_stored : sent_stored) = true;
    } catch (const core::AppError&) {
      // Stays a candidate for the next run.
    }
  }
  if (fetched > 0 || missed > 0)
    core::append_debug_log("bodies ahead: fetched=" + std::to_string(fetched) + " missed=" +
                           std::to_string(missed) + " still_waiting=" + std::to_string(still_waiting) +
                           " in " + std::to_string(core::clock().monotonic_millis() - started) + "ms");
  // Sent after the loop, so the page hears at most once per folder and run, however many bodies
  // were stored.
  if (inbox_stored) emit_to_webview(events, "inbox-updated", nullptr);
  if (sent_stored) emit_to_webview(events, "sent-updated", nullptr);
}

std::unordered_set<std::int64_t> failed_body_fetches() {
  return failed_messages().copy();
}

// Shares the set prefetch_bodies consults, so an id noted here is also skipped by its later runs.
void note_failed_body_fetch(std::int64_t message_id) {
  failed_messages().add(message_id);
}

void reset_background_fills_for_tests() {
  failed_accounts().clear();
  failed_messages().clear();
}

}  // namespace taveno::mail::sync
