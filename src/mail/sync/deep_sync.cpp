#include "mail/sync/deep_sync.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/sync/sent_sync.hpp"

namespace taveno::mail::sync {
namespace {

// How long the writer lets waiting threads go first between two chunks, at most.
constexpr std::chrono::milliseconds kYieldBound{200};

void yield_to_waiters(db::Db& db) {
  const auto until = std::chrono::steady_clock::now() + kYieldBound;
  while (db.lock_waiters() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct AccountEntry {
  std::int64_t id;
  std::string name;
};

}  // namespace

std::vector<SyncedEnvelope> list_folder_pages(imap::ImapClient& connection, const std::string& folder,
                                              std::uint32_t page_size,
                                              std::optional<std::uint32_t>* validity) {
  return core::imap_error_with_causes([&] {
    std::vector<SyncedEnvelope> out;
    connection.select(folder);
    if (validity) *validity = connection.uid_validity();
    for (std::uint32_t page = 0;; ++page) {
      imap::EnvelopePage listed = connection.list_envelopes(page_size, page);
      const std::size_t got = listed.envelopes.size();
      for (imap::Envelope& e : listed.envelopes) {
        out.push_back(synced_envelope(e));
        e = imap::Envelope{};
      }
      if (got < page_size || page >= kDeepSyncLastPage || !listed.more_below) break;
    }
    return out;
  });
}

OpenedSentFolder deep_sync_open_folder(const MailAccount& account, std::uint32_t page_size) {
  ImapConnection connection = open_imap_session(account, kImapSignInSeconds);
  OpenedSentFolder out;
  try {
    out.server_name = find_sent_folder(*connection);
    out.envelopes = list_folder_pages(*connection, out.server_name, page_size, &out.uid_validity);
  } catch (...) {
    connection->logout();
    throw;
  }
  connection->logout();
  return out;
}

std::uint64_t deep_sync_store_batch(db::Db& db, std::int64_t account_id, const std::string& local,
                                    const std::vector<SyncedEnvelope>& envelopes,
                                    std::optional<std::uint32_t> validity, const std::string& folder) {
  if (envelopes.empty() && validity)
    db::lock_db(db, [&](db::Connection& conn) {
      db::Transaction tx(conn);
      settle_uid_validity(conn, account_id, local, folder, validity);
      tx.commit();
    });
  core::Clock& clock = core::clock();
  const std::int64_t budget = kDeepSyncChunkBudget.count();
  // Milliseconds a row took in the last statement, for the size of the next; none yet before the
  // first, which writes one row to tell.
  std::optional<double> row_ms;
  // How long the last chunk's commit took: the index writes out the last statement's rows in it,
  // so the rows of a chunk stop that much earlier (half the budget at most, so a stalled commit
  // does not starve the rows) and its whole hold stays near the budget.
  std::int64_t commit_ms = 0;
  for (std::size_t from = 0; from < envelopes.size();) {
    if (from > 0) yield_to_waiters(db);
    const std::size_t to = std::min(envelopes.size(), from + kDeepSyncChunk);
    from = db::lock_db(db, [&](db::Connection& conn) {
      const std::int64_t started = clock.monotonic_millis();
      db::Transaction tx(conn);
      if (from == 0 && validity) settle_uid_validity(conn, account_id, local, folder, validity);
      // Written a statement of rows at a time, as the folder's pass writes them: the search index
      // writes out what it holds at the start of every statement, so a statement per envelope
      // cost an index segment, and its merging, per envelope. A statement takes the rows that
      // fit in what is left of the chunk's time, so the chunk still ends close to its budget.
      EnvelopeBatch batch(conn, account_id, local, kDeepSyncRowsPerStatement);
      std::size_t i = from;
      while (i < to) {
        const std::int64_t statement_from = clock.monotonic_millis();
        std::size_t rows = 1;
        if (row_ms) {
          const double fit =
              static_cast<double>(budget - (statement_from - started) - std::min(commit_ms, budget / 2)) /
              *row_ms;
          // Sizes by powers of two, so a chunk compiles few statements.
          if (fit >= 2.0)
            rows = std::bit_floor(std::min(static_cast<std::size_t>(fit), kDeepSyncRowsPerStatement));
        }
        rows = std::min(rows, to - i);
        const std::size_t first = i;
        // Every row is taken as new: a row the store holds already is found by the batch's own
        // look-up of the store, and so is one whose Message-ID a server numbering anew changed.
        while (i < first + rows) batch.add(envelopes[i++], false);
        batch.flush();
        for (std::size_t j = first; j < i; ++j) explain_set_aside(conn, account_id, local, envelopes[j]);
        const std::int64_t now = clock.monotonic_millis();
        // A statement quicker than the clock's millisecond is taken to have lasted one.
        row_ms = static_cast<double>(now - statement_from + 1) / static_cast<double>(rows);
        if (now - started + std::min(commit_ms, budget / 2) >= budget) break;
      }
      const std::int64_t commit_from = clock.monotonic_millis();
      tx.commit();
      commit_ms = clock.monotonic_millis() - commit_from;
      return i;
    });
  }
  return envelopes.size();
}

std::uint64_t deep_sync(db::Db& db, core::EventSink& events) {
  const std::vector<AccountEntry> accounts = db::lock_db(db, [](db::Connection& conn) {
    std::vector<AccountEntry> out;
    db::Statement stmt = conn.prepare("SELECT id, name FROM accounts ORDER BY id");
    while (stmt.step()) out.push_back({stmt.column_int(0), stmt.column_text(1)});
    return out;
  });
  const std::size_t total = accounts.size();
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const AccountEntry& entry = accounts[i];
    const MailAccount account =
        db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, entry.id); });
    auto progress = [&](const char* folder) {
      emit_to_webview(events, "deep-sync-progress",
                      {{"account", entry.name}, {"index", i + 1}, {"total", total}, {"folder", folder}});
    };
    progress("Inbox");
    std::vector<SyncedEnvelope> inbox;
    std::optional<std::uint32_t> inbox_validity;
    bool listed = false;
    try {
      ImapConnection connection = open_imap_session(account, kImapSignInSeconds);
      try {
        inbox = list_folder_pages(*connection, "INBOX", kDeepSyncPageSize, &inbox_validity);
        listed = true;
      } catch (const core::AppError&) {
        listed = false;
      }
      connection->logout();
    } catch (const core::AppError&) {
      listed = false;  // unreachable: the Sent folder is still tried
    }
    if (listed) written += deep_sync_store_batch(db, entry.id, "INBOX", inbox, inbox_validity, "INBOX");
    inbox = {};

    progress("Sent");
    OpenedSentFolder sent;
    try {
      sent = deep_sync_open_folder(account, kDeepSyncPageSize);
    } catch (const core::AppError&) {
      continue;
    }
    fold_sent_duplicates_or_log(db, entry.id, sent.server_name);
    written +=
        deep_sync_store_batch(db, entry.id, "SENT", sent.envelopes, sent.uid_validity, sent.server_name);
  }
  emit_to_webview(events, "deep-sync-progress", {{"done", true}});
  emit_to_webview(events, "inbox-updated", nullptr);
  return written;
}

nlohmann::ordered_json deep_sync_command(const core::Args&, core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = published_store(ctx);
  return deep_sync(*db, ctx.app().events());
}

}  // namespace taveno::mail::sync
