#include "db/schema.hpp"

#include <initializer_list>
#include <string>

#include "core/app_error.hpp"
#include "db/messages_rebuild.hpp"
#include "db/migrations.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "db/taveno_word.hpp"

namespace taveno::db {
namespace {

struct ColumnStep {
  const char* table;
  const char* column;
  const char* type;
};

// The names come from the tables below, never from outside text.
std::string add_column_sql(const ColumnStep& step) {
  return std::string("ALTER TABLE ") + step.table + " ADD COLUMN " + step.column + " " + step.type;
}

// Strict: a failing ALTER ends start-up.
void strict_columns(Connection& conn, std::initializer_list<ColumnStep> steps) {
  for (const ColumnStep& step : steps) {
    if (!has_column(conn, step.table, step.column)) conn.exec(add_column_sql(step));
  }
}

// Lenient: a failing ALTER leaves the column missing; the probe finds it missing again at the
// next start and the step is retried.
void lenient_columns(Connection& conn, std::initializer_list<ColumnStep> steps) {
  for (const ColumnStep& step : steps) {
    if (has_column(conn, step.table, step.column)) continue;
    try {
      conn.exec(add_column_sql(step));
    } catch (const core::AppError&) {
      // Retried at the next start.
    }
  }
}

void exec_each(Connection& conn, std::initializer_list<const char*> statements) {
  for (const char* statement : statements) conn.exec(statement);
}

std::string batch_of(std::initializer_list<const char*> statements) {
  std::string batch;
  for (const char* statement : statements) {
    batch += statement;
    batch += ";";
  }
  return batch;
}

// A rebuild batch that fails part-way leaves its BEGIN open; this connection stays in use
// (tests, the drafts owner), so roll back now rather than let a later statement commit half a
// rebuild.
void run_rebuild(Connection& conn, const char* batch) {
  try {
    conn.exec(batch);
  } catch (const core::AppError&) {
    conn.rollback_if_open();
    throw;
  }
}

void backfill_sent_from(Connection& conn) {
  try {
    {
      Statement stmt = conn.prepare("SELECT 1 FROM settings WHERE key='sent_from_backfilled_v1'");
      if (stmt.step()) return;
    }
    if (!has_column(conn, "sequence_touches", "sent_from")) return;
    conn.exec(
        "UPDATE sequence_touches SET sent_from = (SELECT value FROM settings WHERE key='outreach_from') "
        "WHERE status='sent' AND sent_from IS NULL AND EXISTS "
        "(SELECT 1 FROM settings WHERE key='outreach_from' AND TRIM(value) <> '')");
    conn.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('sent_from_backfilled_v1','1')");
  } catch (const core::AppError&) {
    // Without its flag the backfill runs again at the next start.
  }
}

}  // namespace

bool has_column(Connection& conn, std::string_view table, std::string_view column) {
  try {
    conn.prepare("SELECT " + std::string(column) + " FROM " + std::string(table) + " LIMIT 0");
    return true;
  } catch (const core::AppError&) {
    return false;
  }
}

void init_schema(Connection& conn) {
  using namespace sql;

  // 1
  register_taveno_word(conn);
  register_taveno_lower(conn);

  // 2: the base batch, as one text.
  conn.exec(
      batch_of({kCreateAccounts, kCreateFolders, kCreateMessages, kCreateIdxMsgList, kCreateIdxMsgUnseen,
                kCreateIdxMsgInboxUnseen, kCreateMsgFts, kCreateCalendars, kCreateEvents,
                kCreateIdxEventsTime, kCreateSettings, kCreateFlagPending, kCreateSignatures}));

  // 3: mail whose sending an exit cut off: back to pending unless it reached the server's last
  // step. The records table is lenient: without it every such row shows as failed, as before.
  exec_each(conn, {kCreateOutbox, kCreateIdxOutboxDue});
  bool handovers = true;
  try {
    conn.exec(kCreateSendHandovers);
  } catch (const core::AppError&) {
    handovers = false;  // retried at the next start
  }
  conn.exec(handovers ? kRepairOutboxByHandover : kRepairOutbox);

  // 4
  exec_each(conn, {kCreateDrafts, kCreateSnoozed, kCreateIdxSnoozedDue, kCreateTodoHidden,
                   kCreateHiddenPeople, kCreateLeads});

  // 5
  strict_columns(conn, {{"leads", "agent_id", "TEXT"}});
  conn.exec(kCreateIdxLeadsAgent);
  strict_columns(
      conn,
      {{"leads", "remote_id", "TEXT"}, {"leads", "follow_up_at", "INTEGER"}, {"leads", "country", "TEXT"}});

  // 6
  exec_each(conn, {kCreateLeadRejections, kCreateIdxRejEmail, kCreateIdxRejDomain});

  // 7
  strict_columns(conn, {{"leads", "answered_at", "INTEGER"},
                        {"leads", "replied_at", "INTEGER"},
                        {"leads", "outcome", "TEXT"},
                        {"leads", "agent_draft", "TEXT"},
                        {"leads", "agent_fit", "TEXT"},
                        {"leads", "agent_qualification", "TEXT"},
                        {"leads", "taveno_lead_id", "TEXT"},
                        {"leads", "suggested_person", "TEXT"},
                        {"leads", "taveno_pushed_stage", "TEXT"}});

  // 8
  exec_each(conn, {kCreatePathwaysFirstShape, kCreateOutreachTemplatesFirstShape, kCreateSequences,
                   kCreateSequenceTouches, kCreateIdxSeqLead, kCreateIdxTouchSeq, kCreateAutoDrafts,
                   kCreateEmailClass, kCreateFollowups, kCreateIdxMsgSender, kCreateContactLists,
                   kCreateContactListMembers, kCreateMemories, kCreateDismissedEvents, kCreateTemplates,
                   kCreatePinnedFiles});

  // 9
  lenient_columns(conn, {{"pinned_files", "added_by", "TEXT"}});

  // 10
  exec_each(conn,
            {kCreateRules, kCreateMoxelDrafts, kCreateIdxMoxelDraftsTime, kCreateSpamFeedback,
             kCreateIdxSpamFeedbackFrom, kCreateIdxSpamFeedbackTime, kCreateOooSent, kCreateIdxOooSentTime});

  // 11
  lenient_columns(conn, {{"messages", "in_reply_to", "TEXT"}, {"messages", "thread_key", "TEXT"}});
  exec_each(conn, {kCreateIdxMsgThread, kCreateIdxMsgMessageId});

  // 12
  lenient_columns(conn, {{"messages", "unsubscribe", "TEXT"},
                         {"messages", "invite", "INTEGER"},
                         {"messages", "attachments_meta", "TEXT"},
                         {"drafts", "author", "TEXT"}});

  // 13
  ensure_drafts_gone_table(conn);

  // 14
  exec_each(conn, {kCreateEngineLinkQueue, kCreateIdxEngineLinkDue});

  // 15: one batch of two.
  conn.exec(batch_of({kCreateReadChanges, kCreateIdxReadChangesAt}));

  // 16
  conn.exec(kCreateAliases);

  // 17
  lenient_columns(conn, {{"outbox", "from_alias", "TEXT"},
                         {"outbox", "message_id", "TEXT"},
                         {"outbox", "held_seen", "INTEGER NOT NULL DEFAULT 0"},
                         {"rules", "action_arg", "TEXT"},
                         {"signatures", "lang", "TEXT DEFAULT 'en'"},
                         {"accounts", "caldav_url", "TEXT"},
                         {"accounts", "caldav_user", "TEXT"},
                         {"events", "all_day", "INTEGER NOT NULL DEFAULT 0"},
                         {"messages", "answered_at", "INTEGER"},
                         {"calendars", "color", "TEXT"},
                         {"events", "description", "TEXT"},
                         {"events", "meet_url", "TEXT"},
                         {"calendars", "writable", "INTEGER NOT NULL DEFAULT 1"},
                         {"events", "event_color", "TEXT"},
                         {"events", "gcal_event_id", "TEXT"},
                         {"events", "reminders", "TEXT"},
                         {"messages", "embedding", "BLOB"},
                         {"messages", "cc", "TEXT"},
                         {"sequences", "bounce_kind", "TEXT"},
                         {"sequences", "runs", "INTEGER NOT NULL DEFAULT 1"},
                         {"sequences", "stop_reason", "TEXT"},
                         {"leads", "contact_source", "TEXT"},
                         {"sequence_touches", "sent_from", "TEXT"}});

  // 18
  backfill_sent_from(conn);

  // 19
  try {
    conn.exec(kCreateIdxTouchSentFrom);
  } catch (const core::AppError&) {
    // Needs sent_from; retried at the next start.
  }

  // 20
  lenient_columns(conn, {{"sequence_touches", "retry_after", "INTEGER NOT NULL DEFAULT 0"},
                         {"sequence_touches", "attempts", "INTEGER NOT NULL DEFAULT 0"},
                         {"sequence_touches", "last_error", "TEXT"},
                         {"sequence_touches", "attempted_from", "TEXT"},
                         {"sequence_touches", "message_id", "TEXT"}});

  // 21
  conn.exec(handovers ? kRepairTouchesByHandover : kRepairTouches);

  // 22, 23: every store ends with the per-agent shapes.
  if (!has_column(conn, "pathways", "agent_id")) run_rebuild(conn, kRebuildPathways);
  if (!has_column(conn, "outreach_templates", "agent_id")) run_rebuild(conn, kRebuildOutreachTemplates);

  // 24
  migrate_cadence_v270(conn);

  // 25: the star and answered marks a sync must not undo before the server shows them.
  conn.exec(kCreateMarkPending);

  // 26: Sent copies a closed desk still owes.
  conn.exec(kCreatePendingSentCopies);

  // 27: why a calendar's last sync could not read its events (NULL when it could).
  lenient_columns(conn, {{"calendars", "sync_error", "TEXT"}});

  // 28: which of the kept Sent copies never reached the end of their data.
  conn.exec(kCreatePendingCopySending);

  // 29: the sent touches of removed leads.
  conn.exec(kCreateRemovedSends);

  // 30: every mail handed to a mail server, kept so that a restored backup learns what went.
  conn.exec(kCreateSentRecord);

  // 31: what a bound left out of a calendar's last read (NULL when nothing).
  lenient_columns(conn, {{"calendars", "sync_note", "TEXT"}});

  // 32: leads and rejections found by address in any letter case without a scan.
  exec_each(conn, {kCreateIdxLeadsEmailLower, kCreateIdxRejEmailLower});

  // Last, once every column of messages exists: the columns lists and searches read come
  // before the bulky ones.
  put_bulky_message_columns_last(conn);
  // The body prefetch's candidates, read every 45 s, without a scan of every stored message.
  conn.exec(kCreateIdxMsgBodyless);
  // Needs cc; without it the searches fall back to their LIKE form until a start adds it.
  try {
    conn.exec(kCreateIdxMsgSearch);
  } catch (const core::AppError&) {
    // Retried at the next start.
  }
}

}  // namespace taveno::db
