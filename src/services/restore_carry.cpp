#include "services/restore_carry.hpp"

#include <string>
#include <system_error>

#include "core/app_error.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

// The restored store's account for a replaced store's account id (?x): the same address.
#define TAVENO_MAPPED_ACCOUNT(ID)                                                                          \
  "(SELECT m.id FROM main.accounts m JOIN replaced.accounts ra ON lower(ra.email) = lower(m.email) WHERE " \
  "ra.id = " ID " LIMIT 1)"

bool replaced_has(db::Connection& c, const char* table, const char* column = nullptr) {
  if (column) return db::has_column(c, std::string("replaced.") + table, column);
  db::Statement s = c.prepare("SELECT 1 FROM replaced.sqlite_master WHERE type='table' AND name=?1");
  s.bind_all(std::string(table));
  return s.step();
}

std::int64_t run(db::Connection& c, const std::string& sql) {
  db::Statement s = c.prepare(sql);
  s.run();
  return c.changes();
}

template <class... A>
std::int64_t run_with(db::Connection& c, const std::string& sql, const A&... args) {
  db::Statement s = c.prepare(sql);
  s.bind_all(args...);
  s.run();
  return c.changes();
}

// The sequences both stores hold for the same buyer: their ids, touch ids and steps line up, so
// what the replaced store did to one is what happened to it.
void match_sequences(db::Connection& c) {
  c.exec("CREATE TEMP TABLE IF NOT EXISTS carry_sequences (id INTEGER PRIMARY KEY)");
  run(c, "DELETE FROM temp.carry_sequences");
  run(c,
      "INSERT INTO temp.carry_sequences (id) SELECT ms.id FROM main.sequences ms JOIN main.leads ml ON "
      "ml.id = ms.lead_id JOIN replaced.sequences rs ON rs.id = ms.id JOIN replaced.leads rl ON rl.id = "
      "rs.lead_id WHERE lower(COALESCE(ml.email,'')) = lower(COALESCE(rl.email,'')) AND "
      "COALESCE(ml.email,'') "
      "<> ''");
}

// Closes the restored sequences named by `ids` (SQL yielding sequence ids) with `status` and,
// when given, a stop reason (?1), and stops their unsent touches. Answers how many closed.
std::int64_t close_sequences(db::Connection& c, const std::string& ids, const char* status,
                             const char* reason = nullptr) {
  const std::string where = " WHERE status IN ('active','paused','draft') AND id IN (" + ids + ")";
  const std::int64_t closed =
      reason
          ? run_with(c,
                     std::string("UPDATE main.sequences SET status='") + status + "', stop_reason=?1" + where,
                     std::string(reason))
          : run(c, std::string("UPDATE main.sequences SET status='") + status + "'" + where);
  run(c,
      "UPDATE main.sequence_touches SET status='stopped' WHERE status IN ('scheduled','sending','failed',"
      "'pending') AND sequence_id IN (SELECT id FROM main.sequences WHERE status NOT IN "
      "('active','paused','draft')) AND sequence_id IN (" +
          ids + ")");
  return closed;
}

void carry_do_not_contact(db::Connection& c, CarriedOver& out) {
  out.do_not_contact = run(
      c,
      "INSERT INTO main.lead_rejections (email, domain, company, reason, note, taveno_lead_id, pushed, "
      "created_at) SELECT r.email, r.domain, r.company, r.reason, r.note, r.taveno_lead_id, r.pushed, "
      "r.created_at FROM replaced.lead_rejections r WHERE NOT EXISTS (SELECT 1 FROM main.lead_rejections m "
      "WHERE lower(COALESCE(m.email,'')) = lower(COALESCE(r.email,'')) AND lower(COALESCE(m.domain,'')) = "
      "lower(COALESCE(r.domain,'')))");
  // Reported to the cloud since: not reported a second time.
  run(c,
      "UPDATE main.lead_rejections SET pushed=1 WHERE pushed=0 AND EXISTS (SELECT 1 FROM "
      "replaced.lead_rejections r WHERE r.pushed<>0 AND lower(COALESCE(r.email,'')) = "
      "lower(COALESCE(main.lead_rejections.email,'')) AND lower(COALESCE(r.domain,'')) = "
      "lower(COALESCE(main.lead_rejections.domain,'')))");
  // A listed address keeps no open sequence, whatever the restored store says of its lead.
  out.leads_closed += close_sequences(
      c,
      "SELECT s.id FROM main.sequences s JOIN main.leads l ON l.id = s.lead_id WHERE lower(COALESCE(l.email,"
      "'')) IN (SELECT lower(email) FROM replaced.lead_rejections WHERE COALESCE(email,'') <> '')",
      "stopped", db::sql::kStoppedListedAfterBackupText);
}

void carry_leads(db::Connection& c, CarriedOver& out) {
  c.exec("CREATE TEMP TABLE IF NOT EXISTS carry_leads (id INTEGER PRIMARY KEY, outcome TEXT)");
  run(c, "DELETE FROM temp.carry_leads");
  // The outcomes set after the backup.
  run(c,
      "INSERT INTO temp.carry_leads (id, outcome) SELECT m.id, r.outcome FROM main.leads m JOIN "
      "replaced.leads "
      "r ON lower(r.email) = lower(m.email) WHERE r.outcome IS NOT NULL AND r.outcome <> "
      "COALESCE(m.outcome,'')");
  run(c,
      "UPDATE main.leads SET outcome = (SELECT outcome FROM temp.carry_leads t WHERE t.id = main.leads.id) "
      "WHERE id IN (SELECT id FROM temp.carry_leads)");
  run(c,
      "UPDATE main.leads SET follow_up_at=NULL WHERE id IN (SELECT id FROM temp.carry_leads WHERE outcome IN "
      "('won','lost','not_interested','archived'))");
  out.leads_closed += close_sequences(
      c,
      "SELECT id FROM main.sequences WHERE lead_id IN (SELECT id FROM temp.carry_leads WHERE outcome IN "
      "('won','lost','not_interested','archived','not_now'))",
      "replied");
  // Replies and bounces seen since.
  run(c,
      "UPDATE main.leads AS m SET status = r.status, replied_at = COALESCE(m.replied_at, r.replied_at), "
      "answered_at = COALESCE(r.answered_at, m.answered_at) FROM replaced.leads AS r WHERE lower(r.email) = "
      "lower(m.email) AND r.status IN ('replied','bounced','stopped') AND m.status <> r.status AND m.status "
      "<> "
      "'bounced'");
  // Sequences the replaced store closed (a reply, a bounce, a refusal, the last touch).
  match_sequences(c);
  c.exec("CREATE TEMP TABLE IF NOT EXISTS carry_closed (id INTEGER PRIMARY KEY)");
  run(c, "DELETE FROM temp.carry_closed");
  run(c,
      "INSERT INTO temp.carry_closed (id) SELECT m.id FROM main.sequences m JOIN replaced.sequences r ON "
      "r.id = "
      "m.id WHERE m.id IN (SELECT id FROM temp.carry_sequences) AND m.status IN ('active','paused','draft') "
      "AND "
      "r.status NOT IN ('active','paused','draft')");
  out.leads_closed += run(c,
                          "UPDATE main.sequences AS m SET status = r.status, bounce_kind = "
                          "COALESCE(r.bounce_kind, m.bounce_kind), "
                          "stop_reason = COALESCE(r.stop_reason, m.stop_reason) FROM replaced.sequences AS r "
                          "WHERE r.id = m.id AND "
                          "m.id IN (SELECT id FROM temp.carry_closed)");
  run(c,
      "UPDATE main.sequence_touches SET status='stopped' WHERE status IN ('scheduled','sending','failed',"
      "'pending') AND sequence_id IN (SELECT id FROM temp.carry_closed)");
  // A buyer removed since: the restored lead keeps its history, never an open sequence.
  out.leads_closed += close_sequences(c,
                                      "SELECT s.id FROM main.sequences s JOIN main.leads l ON l.id = "
                                      "s.lead_id WHERE NOT EXISTS (SELECT 1 FROM "
                                      "replaced.leads r WHERE lower(r.email) = lower(l.email))",
                                      "stopped", db::sql::kStoppedRemovedAfterBackupText);
  if (replaced_has(c, "removed_sends"))
    run(c,
        "INSERT INTO main.removed_sends (conversation, lead_id, email, sent_from, sent_at, bounce_kind) "
        "SELECT "
        "r.conversation, r.lead_id, r.email, r.sent_from, r.sent_at, r.bounce_kind FROM "
        "replaced.removed_sends r "
        "WHERE NOT EXISTS (SELECT 1 FROM main.removed_sends m WHERE lower(m.email) = lower(r.email) AND "
        "m.sent_at IS r.sent_at)");
  // The out-of-office answers the desk sent: nobody gets a second one.
  run(c,
      "INSERT INTO main.ooo_sent (account_id, to_addr, subject, sent_at) SELECT " TAVENO_MAPPED_ACCOUNT(
          "r.account_id") " AS a, r.to_addr, r.subject, r.sent_at FROM replaced.ooo_sent r WHERE a IS NOT NULL "
                          "ON CONFLICT(account_id, to_addr) DO UPDATE SET subject = excluded.subject, sent_at = "
                          "excluded.sent_at WHERE excluded.sent_at > ooo_sent.sent_at");
}

void carry_touches(db::Connection& c, CarriedOver& out) {
  const std::string same =
      " FROM replaced.sequence_touches AS r WHERE r.id = m.id AND r.sequence_id = m.sequence_id AND r.step = "
      "m.step AND m.sequence_id IN (SELECT id FROM temp.carry_sequences)";
  out.sent += run(c,
                  "UPDATE main.sequence_touches AS m SET status='sent', sent_at = r.sent_at, sent_from = "
                  "r.sent_from, message_id = r.message_id, attempted_from = r.attempted_from, subject = "
                  "r.subject, body = r.body, last_error = NULL" +
                      same + " AND r.status = 'sent' AND m.status <> 'sent'");
  run(c, "UPDATE main.sequence_touches AS m SET status='stopped', last_error = r.last_error" + same +
             " AND r.status = 'stopped' AND m.status IN ('scheduled','failed','pending','sending')");
  // Edited or moved (an out-of-office notice moves a sequence's touches) since: as they stand.
  run(c,
      "UPDATE main.sequence_touches AS m SET subject = r.subject, body = r.body, send_at = r.send_at, "
      "retry_after = r.retry_after" +
          same +
          " AND r.status IN ('scheduled','failed','pending') AND m.status IN "
          "('scheduled','failed','pending') "
          "AND (r.subject <> m.subject OR r.body <> m.body OR r.send_at IS NOT m.send_at)");
}

void carry_drafts_and_batches(db::Connection& c, CarriedOver& out) {
  db::ensure_drafts_gone_table(c);
  if (replaced_has(c, "drafts_gone")) {
    run(c,
        "INSERT INTO main.drafts_gone (id, outcome, message_id, at, author, subject) SELECT r.id, r.outcome, "
        "r.message_id, r.at, r.author, r.subject FROM replaced.drafts_gone r WHERE NOT EXISTS (SELECT 1 FROM "
        "main.drafts_gone m WHERE m.id = r.id)");
    // Sent or thrown away since: not in Drafts again, and never sent from there.
    run(c,
        "DELETE FROM main.drafts WHERE id IN (SELECT id FROM replaced.drafts_gone) AND id NOT IN (SELECT id "
        "FROM replaced.drafts)");
  }
  run(c,
      "UPDATE main.drafts AS m SET to_addrs = r.to_addrs, cc = r.cc, bcc = r.bcc, subject = r.subject, body "
      "= "
      "r.body, html = r.html, in_reply_to = r.in_reply_to, attachments_json = r.attachments_json, updated_at "
      "= "
      "r.updated_at FROM replaced.drafts AS r WHERE r.id = m.id AND r.updated_at > m.updated_at");
  if (!replaced_has(c, "send_batch_items") || !replaced_has(c, "send_batches")) return;
  out.sent += run(
      c,
      "UPDATE main.send_batch_items AS m SET state = r.state, reason = r.reason, message_id = r.message_id, "
      "sent_at = r.sent_at, mailbox = r.mailbox, bounced_at = r.bounced_at FROM replaced.send_batch_items AS "
      "r "
      "WHERE r.batch_id = m.batch_id AND r.draft_id = m.draft_id AND r.recipient = m.recipient AND m.state = "
      "'pending' AND r.state = 'sent'");
  run(c,
      "UPDATE main.send_batch_items AS m SET state = r.state, reason = r.reason FROM "
      "replaced.send_batch_items "
      "AS r WHERE r.batch_id = m.batch_id AND r.draft_id = m.draft_id AND r.recipient = m.recipient AND "
      "m.state = 'pending' AND r.state NOT IN ('pending','sent')");
  // Cancelled or finished since.
  run(c,
      "UPDATE main.send_batches AS m SET state = r.state, updated_at = r.updated_at FROM "
      "replaced.send_batches "
      "AS r WHERE r.id = m.id AND r.label = m.label AND r.state IN ('cancelled','done') AND m.state IN "
      "('awaiting','approved','paused')");
  run(c,
      "UPDATE main.send_batch_items SET state = 'dropped', reason = 'batch cancelled; still in Drafts' WHERE "
      "state = 'pending' AND batch_id IN (SELECT id FROM main.send_batches WHERE state = 'cancelled')");
}

void carry_sent_record(db::Connection& c, CarriedOver& out) {
  if (replaced_has(c, "sent_record"))
    run(c,
        "INSERT OR IGNORE INTO main.sent_record (message_id, mailbox, first_recipient, road, item_id, "
        "handed_at) SELECT message_id, mailbox, first_recipient, road, item_id, handed_at FROM "
        "replaced.sent_record");
  // The hand-over records of mail cut off at the relaunch say the same: it may have arrived.
  if (replaced_has(c, "send_handovers"))
    run(c,
        "INSERT OR IGNORE INTO main.sent_record (message_id, mailbox, road, item_id, handed_at) SELECT "
        "message_id, mailbox, road, item_id, handed_at FROM replaced.send_handovers");
  if (!replaced_has(c, "pending_sent_copies")) return;
  // Sent copies the replaced store still owed: mail that reached its server's last step.
  const std::string taken =
      " FROM replaced.pending_sent_copies r WHERE r.filed = 0" +
      std::string(replaced_has(c, "pending_copy_sending")
                      ? " AND r.id NOT IN (SELECT copy_id FROM replaced.pending_copy_sending)"
                      : "");
  run(c,
      "INSERT OR IGNORE INTO main.sent_record (message_id, mailbox, first_recipient, handed_at) SELECT "
      "r.message_id, COALESCE((SELECT email FROM replaced.accounts WHERE id = r.account_id), ''), "
      "r.first_recipient, r.created_at" +
          taken);
  out.copies_owed = run(c,
                        "INSERT INTO main.pending_sent_copies (account_id, message_id, first_recipient, message, "
                        "answered, filed, created_at) SELECT " TAVENO_MAPPED_ACCOUNT(
                            "r.account_id") " AS a, r.message_id, r.first_recipient, r.message, r.answered, 0, "
                                            "r.created_at" +
                            taken +
                            " AND a IS NOT NULL AND NOT EXISTS (SELECT 1 FROM main.pending_sent_copies m WHERE "
                            "m.message_id = r.message_id)");
}

void carry_outbox(db::Connection& c, CarriedOver& out) {
  const char* unsent = "status IN ('pending','sending','held')";
  const bool ids = replaced_has(c, "outbox", "message_id");
  // A row with a Message-ID: went (the id is in the record of what left) or was cancelled (the
  // replaced store lost it without sending); still there, it failed since or waits as before.
  const std::string went =
      "message_id IN (SELECT message_id FROM main.sent_record) OR message_id IN (SELECT message_id FROM "
      "replaced.messages WHERE folder = 'SENT' AND message_id IS NOT NULL) OR trim(message_id,'<>') IN "
      "(SELECT message_id FROM replaced.messages WHERE folder = 'SENT' AND message_id IS NOT NULL)";
  // Still waiting in the replaced store: by its Message-ID, or as the same row of the time before
  // Message-IDs (which a first carry-over gave one).
  const std::string kept =
      std::string(ids ? "message_id IN (SELECT message_id FROM replaced.outbox WHERE message_id IS NOT "
                        "NULL) OR "
                      : "") +
      "EXISTS (SELECT 1 FROM replaced.outbox r WHERE r.id = main.outbox.id AND r.to_addrs = "
      "main.outbox.to_addrs AND r.subject = main.outbox.subject AND r.send_at = "
      "main.outbox.send_at" +
      (ids ? " AND COALESCE(r.message_id,'') = ''" : "") + ")";
  out.sent += run_with(c,
                       std::string("UPDATE main.outbox SET status='failed', error=?1 WHERE ") + unsent +
                           " AND COALESCE(message_id,'') <> '' AND NOT (" + kept + ") AND (" + went + ")",
                       std::string(db::sql::kWentAfterBackupText));
  if (ids) {
    run(c, std::string(
               "UPDATE main.outbox AS m SET status = 'failed', error = r.error FROM replaced.outbox AS r "
               "WHERE r.message_id = m.message_id AND r.status = 'failed' AND m.") +
               unsent);
    out.cancelled += run_with(c,
                              std::string("UPDATE main.outbox SET status='failed', error=?1 WHERE ") +
                                  unsent + " AND COALESCE(message_id,'') <> '' AND NOT (" + kept + ")",
                              std::string(db::sql::kOutboxCancelledAfterBackupText));
  }
  // A row of the time before Message-IDs: the same row still waiting in the replaced store
  // waits here too; one gone from it went or was cancelled, and only the person can tell.
  run_with(
      c,
      std::string("UPDATE main.outbox SET status='failed', error=?1 WHERE ") + unsent +
          " AND COALESCE(message_id,'') = '' AND NOT EXISTS (SELECT 1 FROM replaced.outbox r WHERE r.id = "
          "main.outbox.id AND r.to_addrs = main.outbox.to_addrs AND r.subject = main.outbox.subject AND "
          "r.send_at = main.outbox.send_at AND r.status IN ('pending','sending','held'))",
      std::string(db::sql::kOutboxGoneAfterBackupText));
  // One still waiting there did not go: it gets the Message-ID it goes out with, so that Sent can
  // be checked for it from now on.
  run(c, std::string(
             "UPDATE main.outbox SET message_id = '<' || lower(hex(randomblob(16))) || '@' || COALESCE(("
             "SELECT NULLIF(substr(email, instr(email, '@') + 1), email) FROM main.accounts a WHERE a.id = "
             "main.outbox.account_id), 'tavenomail.local') || '>' WHERE ") +
             unsent + " AND COALESCE(message_id,'') = ''");
}

}  // namespace

AttachedReplacedStore::AttachedReplacedStore(db::Connection& conn, const fs::path& file) : conn_(conn) {
  std::error_code ec;
  // ATTACH would create a missing file; an empty store would say nothing happened since.
  if (!fs::is_regular_file(file, ec))
    throw core::AppError::other("the previous mail is not at " + file.string());
  db::Statement attach = conn.prepare("ATTACH DATABASE ?1 AS replaced");
  attach.bind_all(file.string());
  attach.run();
  try {
    db::Statement probe = conn.prepare("SELECT COUNT(*) FROM replaced.sqlite_master");
    probe.step();
  } catch (const core::AppError&) {
    conn.exec("DETACH DATABASE replaced");
    throw;
  }
}

AttachedReplacedStore::~AttachedReplacedStore() {
  try {
    conn_.exec("DETACH DATABASE replaced");
  } catch (const core::AppError&) {
    // A connection that cannot detach keeps the schema until it closes; nothing reads it.
  }
}

CarriedOver carry_over_replaced_store(db::Connection& c) {
  CarriedOver out;
  carry_do_not_contact(c, out);
  carry_leads(c, out);
  carry_touches(c, out);
  carry_drafts_and_batches(c, out);
  carry_sent_record(c, out);
  carry_outbox(c, out);
  return out;
}

}  // namespace taveno::services
