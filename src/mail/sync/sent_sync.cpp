/*
 * Brings the local "SENT" folder up to date in phases: load the account, list the server's Sent
 * folder over IMAP, fold rows stored under the server's name into "SENT", then store the listing.
 * The store lock is released between phases and is not held during network work. The listing comes
 * first because it supplies the name the fold needs, and the fold precedes the store so that moved
 * rows count as known instead of being announced as new. The timed, after-send and page entry
 * points all run this same pass.
 */
#include "mail/sync/sent_sync.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/folder_sync.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::sync {
namespace {

constexpr std::uint32_t kSentListing = 80;
constexpr std::chrono::seconds kSentSyncLimit{60};
constexpr std::chrono::seconds kAfterSendWait{10};

// Carries all the store phase needs from the server, so the session is already closed when the
// store lock is taken.
struct SentListing {
  std::string server_name;
  std::vector<SyncedEnvelope> envelopes;
  std::optional<std::uint32_t> uid_validity;
};

SentListing list_sent(const MailAccount& account, imap::SteadyTime deadline) {
  ImapConnection connection = open_imap_session(account, kImapSignInSeconds);
  SentListing out;
  try {
    core::imap_error_with_causes([&] {
      out.server_name = find_sent_folder([&] { return connection->list_folders(deadline); });
      // The folder must be selected first: UIDVALIDITY and the envelope listing both belong to the
      // selected folder.
      connection->select(out.server_name, deadline);
      out.uid_validity = connection->uid_validity();
      imap::EnvelopePage page = connection->list_envelopes(kSentListing, 0, deadline);
      for (const imap::Envelope& e : page.envelopes) out.envelopes.push_back(synced_envelope(e));
    });
  } catch (...) {
    connection->logout();
    throw;
  }
  connection->logout();
  return out;
}

std::uint64_t store_sent(db::Connection& conn, std::int64_t account_id, const SentListing& listing) {
  db::Transaction tx(conn);
  // Comes before the stored uids are read, so that `known` reflects whatever this step leaves in
  // "SENT".
  settle_uid_validity(conn, account_id, "SENT", listing.server_name, listing.uid_validity);
  EnvelopeStatements statements(conn, /*refresh_marks=*/false);
  std::unordered_set<std::int64_t> known;
  {
    db::Statement stmt = conn.prepare("SELECT uid FROM messages WHERE account_id = ?1 AND folder = 'SENT'");
    stmt.bind(1, account_id);
    while (stmt.step()) known.insert(stmt.column_int(0));
  }
  // Each listed uid counts once as added, also when a renumbering made the pass write it twice.
  std::unordered_set<std::int64_t> added;
  const std::vector<SyncedEnvelope>& envelopes = listing.envelopes;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const SyncedEnvelope& env = envelopes[i];
    // A renumbered uid means the stored rows no longer match the server's numbering, so the folder
    // is wiped and rebuilt from the listing. If 101, 102 and 103 were all known and 103 proves
    // renumbered, 101 and 102 are written again, then 103, and the result is 3 added.
    if (renumbered_at(statements, account_id, "SENT", env)) {
      log_renumbered("SENT", account_id, env.uid);
      wipe_folder_rows(conn, account_id, "SENT");
      known.clear();
      // What this pass wrote before the renumbered uid is written again, so no row of the
      // listing is missing until the next pass, which would announce it a second time.
      for (std::size_t j = 0; j < i; ++j) {
        if (known.insert(envelopes[j].uid).second) added.insert(envelopes[j].uid);
        upsert_envelope(statements, account_id, "SENT", envelopes[j]);
      }
    }
    if (known.insert(env.uid).second) added.insert(env.uid);
    upsert_envelope(statements, account_id, "SENT", env);
  }
  record_folder_synced(conn, account_id, "SENT", listing.server_name);
  tx.commit();
  return added.size();
}

}  // namespace

void fold_sent_duplicates_or_log(db::Db& db, std::int64_t account_id, const std::string& server_name) {
  try {
    fold_sent_duplicates(db, account_id, server_name);
  } catch (const core::AppError& e) {
    core::append_debug_log("sent[" + std::to_string(account_id) + "] could not fold \"" + server_name +
                           "\" into SENT: " + e.text() + " (will retry)");
  }
}

std::uint64_t fold_sent_duplicates(db::Db& db, std::int64_t account_id, const std::string& server_name,
                                   const db::StoreSlices& slices) {
  const std::string name(core::trim_white_space(server_name));
  // "SENT" is compared with its case, so a server folder called "Sent" is still folded. The inbox
  // is refused in any case, since folding it would move received mail into "SENT".
  if (name.empty() || core::ascii_lower(name) == "inbox" || name == "SENT") return 0;
  // Every uid any uid-keyed table holds under the server's name, lowest first: the runs of the
  // slices below. Rows stored there after this read are folded by the next sync's fold.
  const std::vector<std::int64_t> uids = db::read_db(db, [&](db::Connection& conn) {
    std::string sql;
    for (const char* table : kUidKeyedTables) {
      if (!sql.empty()) sql += " UNION ";
      sql += std::string("SELECT uid FROM ") + table + " WHERE account_id = ?1 AND folder = ?2";
    }
    // UNION lists a uid once even when several tables hold it. The order matters because each run
    // is addressed by its lowest and highest uid.
    db::Statement stmt = conn.prepare(sql + " ORDER BY 1");
    stmt.bind_all(account_id, name);
    std::vector<std::int64_t> out;
    while (stmt.step()) out.push_back(stmt.column_int(0));
    return out;
  });
  // One run is folded by one statement per table, bounded to the run's uids.
  const std::size_t run_size = std::clamp<std::size_t>(slices.rows, 1, 200);
  std::uint64_t folded = 0;
  // Lives outside the slice callback, so each slice resumes where the one before it stopped.
  std::size_t next = 0;
  db::walk_in_slices(
      db, "Sent fold", slices,
      [&](db::Connection& conn, const db::Slice& slice) {
        const std::size_t first = next;
        db::Transaction tx(conn);
        std::uint64_t deleted = 0;
        // The `next == first` test grants each slice at least one run even if its budget is
        // already spent, so the walk advances. With no uids the loop is skipped and the closing
        // step below still records the name.
        while (next < uids.size() && (next == first || !slice.spent(next - first))) {
          // With slices.rows at 500 the run size is clamped to 200, so 450 uids make runs of 200,
          // 200 and 50.
          const std::size_t end = std::min(uids.size(), next + run_size);
          const std::int64_t low = uids[next];
          const std::int64_t high = uids[end - 1];
          const auto run = [&](const std::string& sql) {
            db::Statement stmt = conn.prepare(sql);
            stmt.bind_all(account_id, name, low, high);
            stmt.run();
          };
          // The "SENT" row keeps its own values and takes the twin's only where they are missing.
          // Empty text counts as missing for bodies, snippet and addresses, but the other COALESCE
          // columns need NULL. MAX keeps a mark set on either row: flagged 0 and 1 give 1. This
          // must precede the deletion of the twins.
          run("UPDATE messages AS s SET body_text = COALESCE(NULLIF(s.body_text,''), r.body_text), body_html "
              "= "
              "COALESCE(NULLIF(s.body_html,''), r.body_html), snippet = COALESCE(NULLIF(s.snippet,''), "
              "r.snippet), to_addrs = COALESCE(NULLIF(s.to_addrs,''), r.to_addrs), cc = "
              "COALESCE(NULLIF(s.cc,''), r.cc), attachments_meta = COALESCE(s.attachments_meta, "
              "r.attachments_meta), unsubscribe = COALESCE(s.unsubscribe, r.unsubscribe), invite = "
              "MAX(COALESCE(s.invite,0), COALESCE(r.invite,0)), has_attach = MAX(COALESCE(s.has_attach,0), "
              "COALESCE(r.has_attach,0)), flagged = MAX(COALESCE(s.flagged,0), COALESCE(r.flagged,0)), "
              "answered = MAX(COALESCE(s.answered,0), COALESCE(r.answered,0)), answered_at = "
              "COALESCE(s.answered_at, r.answered_at), embedding = COALESCE(s.embedding, r.embedding) FROM "
              "messages AS r WHERE r.account_id = ?1 AND r.folder = ?2 AND r.uid BETWEEN ?3 AND ?4 AND "
              "s.account_id = ?1 AND s.folder = 'SENT' AND s.uid = r.uid");
          for (const char* table : kUidKeyedTables) {
            if (std::string_view(table) == "messages") continue;  // merged above and moved below
            const std::string rows =
                std::string(" WHERE account_id = ?1 AND folder = ?2 AND uid BETWEEN ?3 AND ?4");
            // OR IGNORE skips a row whose key "SENT" already holds; the DELETE then removes what
            // was left under the old name.
            run(std::string("UPDATE OR IGNORE ") + table + " SET folder = 'SENT'" + rows);
            run(std::string("DELETE FROM ") + table + rows);
          }
          // Removing the merged twins first leaves only rows without a "SENT" counterpart, so the
          // move that follows does not collide with one.
          run("DELETE FROM messages WHERE account_id = ?1 AND folder = ?2 AND uid BETWEEN ?3 AND ?4 AND uid "
              "IN "
              "(SELECT uid FROM messages WHERE account_id = ?1 AND folder = 'SENT' AND uid BETWEEN ?3 AND "
              "?4)");
          // Read before the next statement runs, because changes() reports only the latest one.
          deleted += static_cast<std::uint64_t>(conn.changes());
          run("UPDATE messages SET folder = 'SENT' WHERE account_id = ?1 AND folder = ?2 AND uid BETWEEN ?3 "
              "AND "
              "?4");
          next = end;
        }
        const bool more = next < uids.size();
        if (!more) {
          // The last slice: the spam verdicts (a few rows, some without a uid) and the name.
          db::Statement feedback =
              conn.prepare("UPDATE spam_feedback SET folder = 'SENT' WHERE account_id = ?1 AND folder = ?2");
          feedback.bind_all(account_id, name);
          feedback.run();
          // Written in the last slice's transaction, so a fold that fails earlier does not record
          // the name.
          db::Statement stmt = conn.prepare(
              "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
              "excluded.value");
          stmt.bind_all("sent_folder:" + std::to_string(account_id), name);
          stmt.run();
        }
        tx.commit();
        folded += deleted;
        return more;
      },
      [] {});
  if (folded > 0)
    core::append_debug_log("sent[" + std::to_string(account_id) + "] \"" + name +
                           "\" is this account's Sent folder: folded " + std::to_string(folded) +
                           " duplicate(s) into SENT");
  return folded;
}

// The caller must not hold the store lock, as the pass takes it several times. A failed fold does
// not stop the listing from being stored, but a failed listing ends the pass before either.
void sync_sent_folder(db::Db& db, core::EventSink& events, std::int64_t account_id,
                      imap::SteadyTime deadline) {
  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, account_id); });
  const SentListing listing = list_sent(account, deadline);
  fold_sent_duplicates_or_log(db, account_id, listing.server_name);
  const std::uint64_t added =
      db::lock_db(db, [&](db::Connection& conn) { return store_sent(conn, account_id, listing); });
  if (added > 0) emit_to_webview(events, "sent-updated", {{"account_id", account_id}, {"added", added}});
}

// The clock decides the outcome, not the error's text: an AppError caught once the deadline has
// passed is reported as TimedOut.
SentSyncOutcome sync_sent_within_60s(db::Db& db, core::EventSink& events, std::int64_t account_id) {
  const imap::SteadyTime deadline = net::scaled_deadline(kSentSyncLimit);
  try {
    sync_sent_folder(db, events, account_id, deadline);
    return {};
  } catch (const core::AppError& e) {
    // Every wait of the pass comes before its store phase, so a pass the deadline ended has
    // written nothing.
    if (std::chrono::steady_clock::now() >= deadline) return {SentSyncOutcome::Kind::TimedOut, std::nullopt};
    return {SentSyncOutcome::Kind::Failed, e};
  }
}

void sync_sent_after_send(const std::shared_ptr<core::AppHandle>& app, std::int64_t account_id) {
  // Blocks the calling thread, so this belongs on a pool. The store is looked up only after the
  // wait, and the pass is skipped if there is none by then.
  core::clock().sleep_for(kAfterSendWait);
  std::shared_ptr<db::Db> db = app->state().get<db::Db>();
  if (!db) return;
  const SentSyncOutcome outcome = sync_sent_within_60s(*db, app->events(), account_id);
  const std::string head = "sent sync[" + std::to_string(account_id) + "] after a send ";
  if (outcome.kind == SentSyncOutcome::Kind::TimedOut)
    core::append_debug_log(head + "timed out after 60 s (expected, the background sync tries again)");
  else if (outcome.kind == SentSyncOutcome::Kind::Failed)
    core::append_debug_log(head + "could not read the Sent folder: " + outcome.error->text() +
                           " (expected, the background sync tries again)");
}

// Unlike the after-send path, a failure here is thrown to the caller instead of being logged.
nlohmann::ordered_json sync_sent_command(const core::Args& args, core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = published_store(ctx);
  sync_sent_folder(*db, ctx.app().events(), args.integer("accountId"));
  return nullptr;
}

}  // namespace taveno::mail::sync
