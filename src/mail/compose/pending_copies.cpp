/*
 * Keeps the text of each mail being sent in the store until its Sent copy is filed, so that a desk
 * closed half-way can settle it at its next start. A row in `pending_sent_copies` carries the
 * flags `answered` (no person waits for the result) and `filed`; a row in `pending_copy_sending`
 * marks a mail whose data has not reached its end. During a send the hooks add both rows, drop the
 * mark at the end of the data, and remove the copy once it is refused or filed. At a start
 * `take_left_behind` sorts what remains, then `keep_unsent_as_drafts` takes the ids it lists as
 * unsent and `refile_pending_copies` the copies that reached their end.
 */
#include "mail/compose/pending_copies.hpp"

#include <span>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/stored_attachments.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::mail::compose {
namespace {

std::string prefix(std::int64_t account_id) {
  return "save_to_sent[" + std::to_string(account_id) + "]: ";
}

// Runs `step` on the published store; a missing store keeps nothing, a failure is logged.
void on_store(const std::function<std::shared_ptr<db::Db>()>& db, std::int64_t account_id, const char* what,
              const std::function<void(db::Db&)>& step) noexcept {
  // The hooks built on this answer nothing, so a failed store step shows up in the log alone and
  // the caller goes on as after a success. Being noexcept, the function must catch here whatever a
  // step may throw; anything that escaped would end the process.
  try {
    if (auto store = db ? db() : nullptr) step(*store);
  } catch (const core::AppError& e) {
    core::append_debug_log(prefix(account_id) + what + e.text());
  } catch (const std::exception& e) {
    core::append_debug_log(prefix(account_id) + what + e.what());
  }
}

// Runs `sql` on the copies of one mail: ?1 its account, ?2 its Message-ID.
void for_copy(db::Connection& conn, const char* sql, std::int64_t account_id, const std::string& message_id) {
  db::Statement s = conn.prepare(sql);
  s.bind_all(account_id, message_id);
  s.run();
}

// The mark knows the copy's id but not the Message-ID, so it is found through the copy's row. Run
// this while that row still exists; once the row is deleted it matches nothing and the mark stays
// behind.
constexpr const char* kEndOfData =
    "DELETE FROM pending_copy_sending WHERE copy_id IN (SELECT id FROM pending_sent_copies WHERE account_id "
    "= "
    "?1 AND message_id = ?2)";

}  // namespace

// For a mail whose data reached its end while the person still had no answer. The server may or
// may not have taken it, so the text promises neither.
std::string interrupted_send_notice(const std::string& first_recipient) {
  return "A message to " + first_recipient +
         " may not have arrived: TavenoDesk closed while sending it. Its copy in Sent does not tell whether "
         "it went out; check with " +
         first_recipient + " before sending it again.";
}

// For a mail still marked in `pending_copy_sending`: its data did not reach the end, so this can
// say plainly that it was not sent.
std::string unsent_send_notice(const std::string& first_recipient) {
  return "A message to " + first_recipient +
         " was not sent: TavenoDesk closed before it went out. It is kept in Drafts; send it from there.";
}

// The copy and its mark are written in one transaction. A copy stored without the mark would count
// at the next start as sent to its end, and would be filed in Sent instead of going back to
// Drafts.
void keep_pending_copy(db::Db& db, std::int64_t account_id, const std::string& message_id,
                       const std::string& first_recipient, const std::string& message, bool person_waits) {
  const std::int64_t now = core::clock().now_seconds();
  db::lock_db(db, [&](db::Connection& conn) {
    db::Transaction tx(conn);
    db::Statement s = conn.prepare(
        "INSERT INTO pending_sent_copies (account_id, message_id, first_recipient, message, answered, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, account_id);
    s.bind(2, message_id);
    s.bind(3, first_recipient);
    // Stored as bytes with their length, matching the `column_blob` reads below, so the message
    // comes back byte for byte.
    s.bind(4, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size()));
    // Stored the other way round: a waiting person gives `answered` 0, and mail nobody waits on
    // starts at 1, which lets `pending_copy_filed` delete it straight away.
    s.bind(5, static_cast<std::int64_t>(person_waits ? 0 : 1));
    s.bind(6, now);
    s.run();
    db::Statement sending = conn.prepare("INSERT INTO pending_copy_sending (copy_id) VALUES (?1)");
    // Must directly follow the insert of the copy, since another insert on this connection would
    // change the id answered here.
    sending.bind(1, conn.last_insert_rowid());
    sending.run();
    tx.commit();
  });
}

void pending_copy_data_ended(db::Db& db, std::int64_t account_id, const std::string& message_id) {
  const std::int64_t now = core::clock().now_seconds();
  db::lock_db(db, [&](db::Connection& conn) {
    for_copy(conn, kEndOfData, account_id, message_id);
    // Kept for good, without the text: a restored backup learns from it that this mail went.
    conn.exec(db::sql::kCreateSentRecord);
    // The record is filled from the kept copy, so a mail without one leaves no record. An account
    // that no longer exists gives an empty mailbox instead of NULL, and LIMIT 1 yields one record
    // even if the same mail was kept twice.
    db::Statement record = conn.prepare(
        "INSERT OR IGNORE INTO sent_record (message_id, mailbox, first_recipient, handed_at) SELECT "
        "?2, COALESCE((SELECT email FROM accounts WHERE id = ?1), ''), first_recipient, ?3 FROM "
        "pending_sent_copies WHERE account_id = ?1 AND message_id = ?2 LIMIT 1");
    record.bind_all(account_id, message_id, now);
    record.run();
  });
}

void mark_pending_copy_answered(db::Db& db, std::int64_t account_id, const std::string& message_id) {
  // One statement: a desk stopped half-way through two could lose the row of a person still
  // waiting. A row both answered and filed is cleared at the next start.
  db::lock_db(db, [&](db::Connection& conn) {
    // A copy already filed keeps its row here, with both flags now 1; `take_left_behind` removes
    // such rows.
    for_copy(conn,
             "UPDATE pending_sent_copies SET answered = 1 WHERE account_id = ?1 AND message_id = ?2 AND "
             "answered = 0",
             account_id, message_id);
  });
}

void pending_copy_filed(db::Db& db, std::int64_t account_id, const std::string& message_id) {
  db::lock_db(db, [&](db::Connection& conn) {
    // The two statements split the cases by `answered`. With 1 the row is deleted and the update
    // below finds nothing; with 0 this delete finds nothing and the update empties the text and
    // sets `filed`, which keeps `refile_pending_copies` from filing the mail a second time.
    for_copy(conn,
             "DELETE FROM pending_sent_copies WHERE account_id = ?1 AND message_id = ?2 AND answered = 1",
             account_id, message_id);
    // The person still waits for the answer: the row stays as the sign that the send may not
    // have reached them.
    for_copy(
        conn,
        "UPDATE pending_sent_copies SET filed = 1, message = x'' WHERE account_id = ?1 AND message_id = ?2",
        account_id, message_id);
  });
}

void drop_pending_copy(db::Db& db, std::int64_t account_id, const std::string& message_id) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Transaction tx(conn);
    // The mark goes first because it is found through the copy that the next statement deletes.
    // The transaction keeps a stop in between from leaving the copy unmarked, as if its data had
    // been sent to the end.
    for_copy(conn, kEndOfData, account_id, message_id);
    for_copy(conn, "DELETE FROM pending_sent_copies WHERE account_id = ?1 AND message_id = ?2", account_id,
             message_id);
    // The server did not take it: it did not go.
    conn.exec(db::sql::kCreateSentRecord);
    // A record can exist already: `pending_copy_data_ended` writes it at the end of the data,
    // before a refusal is known. Left in place, it would tell `release_held_outbox` that this mail
    // had gone out.
    db::Statement unsent = conn.prepare("DELETE FROM sent_record WHERE message_id = ?1");
    unsent.bind_all(message_id);
    unsent.run();
    tx.commit();
  });
}

// Each hook holds its own copy of `db` and calls it when it runs, so the store is looked up at
// that moment and not when the hooks are built. `forget` here is for a mail that did not go, and
// removes its copy whether or not a person waits.
PendingCopyHooks pending_copies_in_store(std::function<std::shared_ptr<db::Db>()> db) {
  PendingCopyHooks hooks;
  hooks.keep = [db](const SendAccount& account, const std::string& message_id,
                    const std::string& first_recipient, const std::string& text, bool person_waits) {
    on_store(db, account.id, "could not keep the copy for a later start: ", [&](db::Db& store) {
      keep_pending_copy(store, account.id, message_id, first_recipient, text, person_waits);
    });
  };
  hooks.data_ended = [db](std::int64_t account_id, const std::string& message_id) {
    on_store(db, account_id, "could not mark the kept copy as sent to its end: ", [&](db::Db& store) {
      pending_copy_data_ended(store, account_id, message_id);
    });
  };
  hooks.forget = [db](std::int64_t account_id, const std::string& message_id) {
    on_store(db, account_id, "could not forget the kept copy: ", [&](db::Db& store) {
      drop_pending_copy(store, account_id, message_id);
    });
  };
  return hooks;
}

// The same hook name as above with another meaning: here the copy has been filed in Sent, so the
// row of a person still waiting stays and just loses its text.
SentCopyServices forgetting_in_store(SentCopyServices copy, std::function<std::shared_ptr<db::Db>()> db) {
  copy.forget = [db = std::move(db)](std::int64_t account_id, const std::string& message_id) {
    on_store(db, account_id, "could not forget the kept copy: ", [&](db::Db& store) {
      pending_copy_filed(store, account_id, message_id);
    });
  };
  return copy;
}

// Run this before the new run keeps copies of its own: a mail being sent at that moment has the
// same mark as one left behind, and its copy would be deleted or listed as unsent. The order of
// the statements matters, as each works on what the earlier ones left.
LeftBehind take_left_behind(db::Connection& conn) {
  LeftBehind out;
  // A mail stopped before the end of its data never reached anybody: no copy is owed. Mail of the
  // outbox or the outreach engine is sent again by its own road, so its text is dropped; the text
  // of a Send the person waited on is all that is left of that mail, and stays for
  // keep_unsent_as_drafts.
  conn.exec(
      "DELETE FROM pending_sent_copies WHERE answered = 1 AND id IN (SELECT copy_id FROM "
      "pending_copy_sending)");
  // Clears marks without a copy, including those of the copies just deleted; otherwise their ids
  // would be listed as unsent below.
  conn.exec("DELETE FROM pending_copy_sending WHERE copy_id NOT IN (SELECT id FROM pending_sent_copies)");
  {
    // The highest id left by earlier runs, or 0 when there is none. It is the upper bound for
    // `refile_pending_copies`, which leaves copies with higher ids alone.
    db::Statement s = conn.prepare("SELECT COALESCE(MAX(id), 0) FROM pending_sent_copies");
    if (s.step()) out.last_copy_id = s.column_int(0);
  }
  {
    db::Statement s = conn.prepare("SELECT copy_id FROM pending_copy_sending ORDER BY copy_id");
    while (s.step()) out.unsent.push_back(s.column_int(0));
  }
  // Shared by the query and the update below, so that exactly the rows that got a notice are
  // marked as answered. Marked rows stay at `answered` 0 for `keep_unsent_as_drafts`.
  constexpr const char* kReachedEnd = " AND id NOT IN (SELECT copy_id FROM pending_copy_sending)";
  db::Statement s =
      conn.prepare(std::string("SELECT first_recipient FROM pending_sent_copies WHERE answered = 0") +
                   kReachedEnd + " ORDER BY id");
  while (s.step()) out.notices.push_back(interrupted_send_notice(s.column_text(0)));
  // Each interrupted mail is told about once: with `answered` at 1 the next start does not pick it
  // again.
  if (!out.notices.empty())
    conn.exec(std::string("UPDATE pending_sent_copies SET answered = 1 WHERE answered = 0") + kReachedEnd);
  // Has to follow the update above. A row with `answered` 0 and `filed` 1 gives its notice, turns
  // to 1 and 1, and goes here; one with `filed` 0 stays, as its copy still has to reach Sent.
  conn.exec("DELETE FROM pending_sent_copies WHERE answered = 1 AND filed = 1");
  return out;
}

// Each id is handled on its own, so one mail that fails is logged and the rest still become
// drafts.
std::vector<std::string> keep_unsent_as_drafts(db::Db& db, const std::vector<std::int64_t>& copy_ids) {
  std::vector<std::string> notices;
  for (const std::int64_t id : copy_ids) {
    std::int64_t account_id = 0;
    std::string first_recipient, text;
    try {
      const bool found = db::lock_db(db, [&](db::Connection& conn) {
        // The mark is checked again along with the id, so an id whose draft was already made finds
        // no row and is skipped instead of giving a second draft.
        db::Statement s = conn.prepare(
            "SELECT account_id, first_recipient, message FROM pending_sent_copies WHERE id = ?1 AND id IN "
            "(SELECT copy_id FROM pending_copy_sending)");
        s.bind_all(id);
        if (!s.step()) return false;
        account_id = s.column_int(0);
        first_recipient = s.column_text(1);
        const std::vector<std::uint8_t> bytes = s.column_blob(2);
        text.assign(bytes.begin(), bytes.end());
        return true;
      });
      if (!found) continue;
      // Read back outside the store lock: a mail with large files takes a while to take apart.
      parse::KeptMail mail = parse::read_kept_mail(text);
      std::vector<db::AttachmentInput> files;
      for (parse::FetchedAttachment& file : mail.attachments)
        files.push_back({std::move(file.filename), std::move(file.mime), std::move(file.data_b64)});
      const std::string files_json = attachments_for_storing(files);
      db::lock_db(db, [&](db::Connection& conn) {
        // The draft and the end of the kept text in one step: a desk closed again in between
        // neither loses the mail nor makes a second draft of it at its next start.
        db::Transaction tx(conn);
        db::Statement insert = conn.prepare(
            "INSERT INTO drafts (account_id, to_addrs, cc, subject, body, html, in_reply_to, "
            "attachments_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        // A mail without Cc reads back as an empty string and is stored as NULL.
        insert.bind_all(account_id, mail.to,
                        mail.cc.empty() ? std::nullopt : std::optional<std::string>(mail.cc), mail.subject,
                        mail.text, mail.html, mail.in_reply_to, files_json);
        insert.run();
        db::Statement drop = conn.prepare("DELETE FROM pending_sent_copies WHERE id = ?1");
        drop.bind_all(id);
        drop.run();
        db::Statement spent = conn.prepare("DELETE FROM pending_copy_sending WHERE copy_id = ?1");
        spent.bind_all(id);
        spent.run();
        tx.commit();
      });
      // Reached only after the commit, so the person is not told of a draft that failed to be
      // stored.
      notices.push_back(unsent_send_notice(first_recipient));
    } catch (const core::AppError& e) {
      // Kept as it is: the next start tries again.
      core::append_debug_log(prefix(account_id) +
                             "could not put the unsent mail back in Drafts: " + e.text());
    }
  }
  return notices;
}

void refile_pending_copies(db::Db& db, std::int64_t last_copy_id,
                           const std::function<SendAccount(db::Connection&, std::int64_t)>& load_account,
                           const SentCopyServices& services) {
  struct Row {
    std::int64_t id, account_id;
    std::string message_id;
  };
  std::vector<Row> rows;
  try {
    // The comparison below is strict: a copy exactly `kPendingCopyDays` old is still tried, and
    // one a second older is dropped.
    const std::int64_t cutoff = core::clock().now_seconds() - kPendingCopyDays * 86400;
    db::lock_db(db, [&](db::Connection& conn) {
      // SQLite makes all the deletions at the first step and then hands back the rows, so the loop
      // serves only to log each dropped mail. Filed rows are left out, since their copy is already
      // in Sent.
      db::Statement old = conn.prepare(
          "DELETE FROM pending_sent_copies WHERE id <= ?1 AND created_at < ?2 AND filed = 0 "
          "RETURNING account_id, message_id");
      old.bind_all(last_copy_id, cutoff);
      while (old.step())
        core::append_debug_log(prefix(old.column_int(0)) + "the copy of " + old.column_text(1) +
                               " waited over " + std::to_string(kPendingCopyDays) +
                               " days and is dropped, no copy filed in Sent");
      // Without its account a copy has no Sent folder to go to.
      db::Statement gone = conn.prepare(
          "DELETE FROM pending_sent_copies WHERE id <= ?1 AND account_id NOT IN (SELECT id FROM accounts) "
          "RETURNING account_id, message_id");
      gone.bind_all(last_copy_id);
      while (gone.step())
        core::append_debug_log(prefix(gone.column_int(0)) + "the account of " + gone.column_text(1) +
                               " is gone, no copy filed in Sent");
      // Lists ids without the texts, so that the loop below holds one message in memory at a time.
      // Marked copies are left out: their mail did not go out, and a copy in Sent would say that
      // it had.
      db::Statement left = conn.prepare(
          "SELECT id, account_id, message_id FROM pending_sent_copies WHERE id <= ?1 AND filed = 0 AND id "
          "NOT "
          "IN (SELECT copy_id FROM pending_copy_sending) ORDER BY id");
      left.bind_all(last_copy_id);
      while (left.step()) rows.push_back({left.column_int(0), left.column_int(1), left.column_text(2)});
    });
  } catch (const core::AppError& e) {
    core::append_debug_log("save_to_sent: could not read the copies an earlier run kept: " + e.text());
    return;
  }
  for (const Row& row : rows) {
    SendAccount account;
    std::string message;
    try {
      // Text and account are read under one hold of the lock. A row that has gone since the
      // listing answers false and is passed over.
      const bool found = db::lock_db(db, [&](db::Connection& conn) {
        db::Statement s = conn.prepare("SELECT message FROM pending_sent_copies WHERE id = ?1");
        s.bind_all(row.id);
        if (!s.step()) return false;
        const std::vector<std::uint8_t> bytes = s.column_blob(0);
        message.assign(bytes.begin(), bytes.end());
        account = load_account(conn, row.account_id);
        return true;
      });
      if (!found) continue;
    } catch (const core::AppError& e) {
      core::append_debug_log(prefix(row.account_id) + "could not read the kept copy of " + row.message_id +
                             ", no copy filed in Sent: " + e.text());
      continue;
    }
    // Called with the store lock free, because the `forget` hook from `forgetting_in_store` takes
    // that lock itself. This loop does not delete the row, so a copy that is not forgotten is
    // found again at the next start.
    refile_to_sent(account, message, services);
  }
}

}  // namespace taveno::mail::compose
