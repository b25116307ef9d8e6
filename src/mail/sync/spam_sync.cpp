#include "mail/sync/spam_sync.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::mail::sync {
namespace {

constexpr std::uint32_t kSpamListing = 120;

struct JunkListing {
  std::string server_name;
  std::optional<std::uint32_t> uid_validity;
  std::vector<SyncedEnvelope> envelopes;
};

JunkListing list_junk(const MailAccount& account) {
  ImapConnection connection = open_imap_session(account, kImapSignInSeconds);
  JunkListing out;
  try {
    out.server_name = find_spam_folder(*connection);
    connection->select(out.server_name);
    out.uid_validity = connection->uid_validity();
    for (const imap::Envelope& e : connection->list_envelopes(kSpamListing, 0).envelopes)
      out.envelopes.push_back(synced_envelope(e));
  } catch (...) {
    connection->logout();
    throw;
  }
  connection->logout();
  return out;
}

}  // namespace

std::uint64_t sync_spam(db::Db& db, std::int64_t account_id) {
  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, account_id); });
  JunkListing junk;
  try {
    junk = list_junk(account);
  } catch (const std::exception&) {
    // Quiet about the server: the stored junk stays as it was.
    return 0;
  }
  const std::vector<SyncedEnvelope>& listing = junk.envelopes;
  db::lock_db(db, [&](db::Connection& conn) {
    db::Transaction tx(conn);
    settle_uid_validity(conn, account_id, "SPAM", junk.server_name, junk.uid_validity);
    // A Junk folder made anew numbers from 1 again: when a stored row describes another message
    // at a listed uid, everything kept under the folder's old uids goes, so neither the list nor
    // a snooze or a prepared reply is left on the message that holds the number now.
    if (const std::optional<std::int64_t> uid = renumbered_uid(conn, account_id, "SPAM", listing)) {
      log_renumbered("SPAM", account_id, *uid);
      wipe_folder_rows(conn, account_id, "SPAM");
    }
    db::Statement upsert = conn.prepare(
        std::string(
            "INSERT INTO messages (account_id, folder, uid, message_id, subject, from_name, from_addr, "
            "to_addrs, date_ts, snippet, seen, flagged, answered, has_attach) VALUES "
            "(?1,'SPAM',?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(account_id, folder, uid) DO "
            "UPDATE SET ") +
        kSeenUnlessPending);
    for (const SyncedEnvelope& env : listing) {
      upsert.reset();
      upsert.bind_all(account_id, env.uid, env.message_id, env.subject, env.from_name, env.from_addr,
                      env.to_addrs, env.date_ts, env.subject, env.seen ? 1 : 0, env.flagged ? 1 : 0,
                      env.answered ? 1 : 0, env.has_attach ? 1 : 0);
      upsert.run();
    }
    if (listing.empty()) {
      tx.commit();
      return;
    }
    std::unordered_set<std::int64_t> listed;
    for (const SyncedEnvelope& env : listing) listed.insert(env.uid);
    std::vector<std::int64_t> local;
    {
      db::Statement stmt = conn.prepare("SELECT uid FROM messages WHERE account_id=?1 AND folder='SPAM'");
      stmt.bind(1, account_id);
      while (stmt.step()) local.push_back(stmt.column_int(0));
    }
    // A message no longer listed goes with what was kept for it, so a later message given its
    // number after a renumbering inherits nothing.
    for (std::int64_t uid : local) {
      if (listed.contains(uid)) continue;
      try {
        drop_message_rows(conn, account_id, "SPAM", uid);
      } catch (const core::AppError&) {
        // Stays until a later run.
      }
    }
    tx.commit();
  });
  return listing.size();
}

nlohmann::ordered_json sync_spam_command(const core::Args& args, core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = published_store(ctx);
  return sync_spam(*db, args.integer("accountId"));
}

}  // namespace taveno::mail::sync
