#pragma once
// The store's table and index definitions, each once. The start-up schema step runs them, and
// the owners that make sure of their table before use (outbox, drafts, flag_pending,
// hidden_people, spam_feedback) run the same text, so the two can never drift apart.
// The schema is a file format: stores written by earlier versions must keep opening.
namespace taveno::db::sql {

// ---- mail ----

// accounts.id is a plain row id: once the newest account is deleted its id can be handed out
// again, and rows of the tables that declare no foreign key (flag_pending, snoozed, todo_hidden,
// read_changes, drafts, ...) would attach to the next account. The account delete clears them;
// the schema step adds no sweep of its own.
inline constexpr const char* kCreateAccounts =
    "CREATE TABLE IF NOT EXISTS accounts ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "email TEXT NOT NULL UNIQUE, "
    "auth_kind TEXT NOT NULL DEFAULT 'password', "
    "imap_host TEXT, "
    "imap_port INTEGER DEFAULT 993, "
    "smtp_host TEXT, "
    "smtp_port INTEGER DEFAULT 587, "
    "secret_ref TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreateAliases =
    "CREATE TABLE IF NOT EXISTS aliases ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
    "email TEXT NOT NULL, "
    "name TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(account_id, email))";

inline constexpr const char* kCreateFolders =
    "CREATE TABLE IF NOT EXISTS folders ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
    "name TEXT NOT NULL, "
    "remote_name TEXT NOT NULL, "
    "uid_validity INTEGER, "
    "uid_next INTEGER, "
    "last_synced INTEGER, "
    "UNIQUE(account_id, name))";

inline constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "message_id TEXT, "
    "subject TEXT, "
    "from_name TEXT, "
    "from_addr TEXT, "
    "to_addrs TEXT, "
    "date_ts INTEGER, "
    "body_text TEXT, "
    "body_html TEXT, "
    "snippet TEXT, "
    "seen INTEGER NOT NULL DEFAULT 0, "
    "flagged INTEGER NOT NULL DEFAULT 0, "
    "answered INTEGER NOT NULL DEFAULT 0, "
    "has_attach INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(account_id, folder, uid))";

inline constexpr const char* kCreateIdxMsgList =
    "CREATE INDEX IF NOT EXISTS idx_msg_list ON messages(account_id, folder, date_ts DESC)";
inline constexpr const char* kCreateIdxMsgUnseen =
    "CREATE INDEX IF NOT EXISTS idx_msg_unseen ON messages(account_id, folder, seen)";
// Partial, so that only a query that itself says seen = 0 can use it: a plain (folder, seen)
// index would be chosen for the date-ordered inbox list too and make it far slower. Any new
// index on messages must be judged by the plans of every hot query, not only its own.
inline constexpr const char* kCreateIdxMsgInboxUnseen =
    "CREATE INDEX IF NOT EXISTS idx_msg_inbox_unseen ON messages(account_id, uid) "
    "WHERE folder = 'INBOX' AND seen = 0";
// The body prefetch's candidates (folder, newest first, no account) over the rows whose body was
// never stored. Partial on unsubscribe IS NULL, which every stored body sets: a plain index on
// (folder, date_ts) would be chosen for the inbox list and the unread count too.
inline constexpr const char* kCreateIdxMsgBodyless =
    "CREATE INDEX IF NOT EXISTS idx_msg_bodyless ON messages(folder, date_ts) WHERE unsubscribe IS NULL";
inline constexpr const char* kCreateIdxMsgSender =
    "CREATE INDEX IF NOT EXISTS idx_msg_sender ON messages(account_id, folder, from_addr, date_ts)";
inline constexpr const char* kCreateIdxMsgThread =
    "CREATE INDEX IF NOT EXISTS idx_msg_thread ON messages(account_id, thread_key, date_ts DESC)";
inline constexpr const char* kCreateIdxMsgMessageId =
    "CREATE INDEX IF NOT EXISTS idx_msg_message_id ON messages(account_id, message_id)";

// Everything the text search reads of a hit to band, filter and order it, so a query over
// tens of thousands of hits walks this small index instead of a table page per hit; only
// whole-word searches still read the bodies. The searches name it (INDEXED BY), since a
// lookup by id would otherwise always go to the table.
inline constexpr const char* kCreateIdxMsgSearch =
    "CREATE INDEX IF NOT EXISTS idx_msg_search ON messages(id, date_ts, seen, folder, from_addr, from_name, "
    "subject, to_addrs, cc)";

// External content over messages: the index keeps no copy of the text. It has no triggers
// here; the search-index fill owns them. While it walks down from the newest row, its triggers
// keep every row above its cursor in step, and once the walk ends it swaps in plain ones.
inline constexpr const char* kCreateMsgFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS msg_fts USING fts5("
    "from_name, from_addr, subject, snippet, body_text, to_addrs, cc, "
    "content='messages', content_rowid='id', tokenize='trigram')";

inline constexpr const char* kCreateFlagPending =
    "CREATE TABLE IF NOT EXISTS flag_pending ("
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "seen INTEGER NOT NULL, "
    "set_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "PRIMARY KEY(account_id, folder, uid))";

inline constexpr const char* kCreateReadChanges =
    "CREATE TABLE IF NOT EXISTS read_changes ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "at INTEGER NOT NULL, "
    "source TEXT NOT NULL, "
    "reason TEXT NOT NULL DEFAULT '', "
    "seen INTEGER NOT NULL, "
    "refs TEXT NOT NULL, "
    "count INTEGER NOT NULL DEFAULT 0, "
    "undone_at INTEGER)";
inline constexpr const char* kCreateIdxReadChangesAt =
    "CREATE INDEX IF NOT EXISTS idx_read_changes_at ON read_changes(at)";

// The text of every mail the server is taking, kept from before its DATA until its copy is in
// Sent, so a desk closed in between files the copy at its next start. `answered` is 0 while a
// person waits for the send's result (the compose window's Send) and 1 once they have it or
// nobody waits; a row whose copy is `filed` before its person has the answer stays, without its
// text, until the next start.
inline constexpr const char* kCreatePendingSentCopies =
    "CREATE TABLE IF NOT EXISTS pending_sent_copies ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "account_id INTEGER NOT NULL, "
    "message_id TEXT NOT NULL, "
    "first_recipient TEXT NOT NULL DEFAULT '', "
    "message BLOB NOT NULL, "
    "answered INTEGER NOT NULL DEFAULT 1, "
    "filed INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL)";

// The kept copies whose mail has not reached its end of data yet: a row is written with the copy,
// before the DATA, and goes just before the final "." (a small write, so nothing lies between it
// and the server taking the mail but that one line). A copy still listed here at the next start
// belongs to a mail the server never took: it is dropped, and no copy is filed.
inline constexpr const char* kCreatePendingCopySending =
    "CREATE TABLE IF NOT EXISTS pending_copy_sending (copy_id INTEGER PRIMARY KEY)";

// \Flagged and \Answered changed on the desk, kept until a sync lists the server with the same
// value or a day has passed: pushed=0 until the server has accepted the store.
inline constexpr const char* kCreateMarkPending =
    "CREATE TABLE IF NOT EXISTS mark_pending ("
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "flag TEXT NOT NULL, "
    "value INTEGER NOT NULL, "
    "pushed INTEGER NOT NULL DEFAULT 0, "
    "set_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "PRIMARY KEY(account_id, folder, uid, flag))";

inline constexpr const char* kCreateSnoozed =
    "CREATE TABLE IF NOT EXISTS snoozed ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "message_id TEXT, "
    "until_ts INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(account_id, folder, uid))";
inline constexpr const char* kCreateIdxSnoozedDue =
    "CREATE INDEX IF NOT EXISTS idx_snoozed_due ON snoozed(until_ts)";

inline constexpr const char* kCreateTodoHidden =
    "CREATE TABLE IF NOT EXISTS todo_hidden ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "message_id TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(account_id, folder, uid))";

inline constexpr const char* kCreateHiddenPeople =
    "CREATE TABLE IF NOT EXISTS hidden_people (email TEXT PRIMARY KEY, created_at INTEGER)";

inline constexpr const char* kCreateOooSent =
    "CREATE TABLE IF NOT EXISTS ooo_sent ("
    "account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
    "to_addr TEXT NOT NULL, "
    "subject TEXT NOT NULL DEFAULT '', "
    "sent_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "PRIMARY KEY(account_id, to_addr))";
inline constexpr const char* kCreateIdxOooSentTime =
    "CREATE INDEX IF NOT EXISTS idx_ooo_sent_time ON ooo_sent(sent_at DESC)";

inline constexpr const char* kCreateRules =
    "CREATE TABLE IF NOT EXISTS rules ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL DEFAULT '', "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "match_field TEXT NOT NULL DEFAULT 'from', "
    "match_op TEXT NOT NULL DEFAULT 'contains', "
    "match_value TEXT NOT NULL DEFAULT '', "
    "action TEXT NOT NULL DEFAULT 'read', "
    "sort_order INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreateSignatures =
    "CREATE TABLE IF NOT EXISTS signatures ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE, "
    "lang TEXT NOT NULL DEFAULT 'en', "
    "name TEXT NOT NULL, "
    "html TEXT NOT NULL, "
    "images_json TEXT NOT NULL DEFAULT '[]', "
    "is_default INTEGER NOT NULL DEFAULT 0)";

inline constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)";

// ---- leads, outreach and assistant ----

inline constexpr const char* kCreateLeads =
    "CREATE TABLE IF NOT EXISTS leads ("
    "id INTEGER PRIMARY KEY, "
    "email TEXT NOT NULL UNIQUE, "
    "name TEXT, "
    "company TEXT, "
    "pathway TEXT NOT NULL DEFAULT 'general', "
    "status TEXT NOT NULL DEFAULT 'new', "
    "source TEXT, "
    "notes TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";
inline constexpr const char* kCreateIdxLeadsAgent =
    "CREATE INDEX IF NOT EXISTS idx_leads_agent ON leads(agent_id)";

inline constexpr const char* kCreateLeadRejections =
    "CREATE TABLE IF NOT EXISTS lead_rejections ("
    "id INTEGER PRIMARY KEY, "
    "email TEXT, "
    "domain TEXT, "
    "company TEXT, "
    "reason TEXT NOT NULL, "
    "note TEXT, "
    "taveno_lead_id TEXT, "
    "pushed INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";
inline constexpr const char* kCreateIdxRejEmail =
    "CREATE INDEX IF NOT EXISTS idx_rej_email ON lead_rejections(email)";
inline constexpr const char* kCreateIdxRejDomain =
    "CREATE INDEX IF NOT EXISTS idx_rej_domain ON lead_rejections(domain)";
// A lead and a rejection are found by their address in any letter case: the buyer import looks
// up every buyer so, and without these each lookup read every stored lead.
inline constexpr const char* kCreateIdxLeadsEmailLower =
    "CREATE INDEX IF NOT EXISTS idx_leads_email_lower ON leads(lower(email))";
inline constexpr const char* kCreateIdxRejEmailLower =
    "CREATE INDEX IF NOT EXISTS idx_rej_email_lower ON lead_rejections(lower(email))";

// The first shapes of pathways and outreach_templates. Every store, new or old, is rebuilt
// from them into the final shapes at start-up, which allow one key per research agent.
inline constexpr const char* kCreatePathwaysFirstShape =
    "CREATE TABLE IF NOT EXISTS pathways ("
    "id INTEGER PRIMARY KEY, "
    "key TEXT NOT NULL UNIQUE, "
    "label TEXT NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', "
    "sort INTEGER NOT NULL DEFAULT 0)";
inline constexpr const char* kCreateOutreachTemplatesFirstShape =
    "CREATE TABLE IF NOT EXISTS outreach_templates ("
    "id INTEGER PRIMARY KEY, "
    "pathway_key TEXT NOT NULL, "
    "step INTEGER NOT NULL, "
    "day_offset INTEGER NOT NULL, "
    "subject TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "UNIQUE(pathway_key, step))";

// The rebuilds into the final shapes. Uniqueness is an expression index over
// COALESCE(agent_id,''): SQLite treats NULLs as distinct in a unique index, so a plain
// UNIQUE(agent_id, key) would accept two shared pathways with the same key.
inline constexpr const char* kRebuildPathways =
    "BEGIN;"
    "CREATE TABLE pathways_new ("
    "id INTEGER PRIMARY KEY, "
    "agent_id TEXT, "
    "key TEXT NOT NULL, "
    "label TEXT NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', "
    "sort INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO pathways_new (id, agent_id, key, label, description, sort) "
    "SELECT id, NULL, key, label, description, sort FROM pathways;"
    "DROP TABLE pathways;"
    "ALTER TABLE pathways_new RENAME TO pathways;"
    "CREATE UNIQUE INDEX ux_pathways_agent_key ON pathways(COALESCE(agent_id,''), key);"
    "COMMIT;";
inline constexpr const char* kRebuildOutreachTemplates =
    "BEGIN;"
    "CREATE TABLE outreach_templates_new ("
    "id INTEGER PRIMARY KEY, "
    "agent_id TEXT, "
    "pathway_key TEXT NOT NULL, "
    "step INTEGER NOT NULL, "
    "day_offset INTEGER NOT NULL, "
    "subject TEXT NOT NULL, "
    "body TEXT NOT NULL);"
    "INSERT INTO outreach_templates_new (id, agent_id, pathway_key, step, day_offset, subject, body) "
    "SELECT id, NULL, pathway_key, step, day_offset, subject, body FROM outreach_templates;"
    "DROP TABLE outreach_templates;"
    "ALTER TABLE outreach_templates_new RENAME TO outreach_templates;"
    "CREATE UNIQUE INDEX ux_tmpl_agent_step ON outreach_templates(COALESCE(agent_id,''), pathway_key, step);"
    "COMMIT;";

inline constexpr const char* kCreateSequences =
    "CREATE TABLE IF NOT EXISTS sequences ("
    "id INTEGER PRIMARY KEY, "
    "lead_id INTEGER NOT NULL, "
    "pathway TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'draft', "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreateSequenceTouches =
    "CREATE TABLE IF NOT EXISTS sequence_touches ("
    "id INTEGER PRIMARY KEY, "
    "sequence_id INTEGER NOT NULL, "
    "step INTEGER NOT NULL, "
    "day_offset INTEGER NOT NULL, "
    "subject TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "send_at INTEGER, "
    "sent_at INTEGER)";
// The outreach pass asks for one lead's sequences for every lead with a reply; without this the
// question reads every touch of every sequence.
inline constexpr const char* kCreateIdxSeqLead =
    "CREATE INDEX IF NOT EXISTS idx_seq_lead ON sequences(lead_id)";
inline constexpr const char* kCreateIdxTouchSeq =
    "CREATE INDEX IF NOT EXISTS idx_touch_seq ON sequence_touches(sequence_id)";
inline constexpr const char* kCreateIdxTouchSentFrom =
    "CREATE INDEX IF NOT EXISTS idx_touch_sentfrom ON sequence_touches(sent_from, sent_at)";

inline constexpr const char* kCreateContactLists =
    "CREATE TABLE IF NOT EXISTS contact_lists ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreateContactListMembers =
    "CREATE TABLE IF NOT EXISTS contact_list_members ("
    "id INTEGER PRIMARY KEY, "
    "list_id INTEGER NOT NULL REFERENCES contact_lists(id) ON DELETE CASCADE, "
    "email TEXT NOT NULL, "
    "name TEXT NOT NULL DEFAULT '', "
    "UNIQUE(list_id, email))";

inline constexpr const char* kCreateFollowups =
    "CREATE TABLE IF NOT EXISTS followups ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "snooze_until INTEGER NOT NULL DEFAULT 0, "
    "dismissed INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(account_id, folder, uid))";

inline constexpr const char* kCreateMemories =
    "CREATE TABLE IF NOT EXISTS memories ("
    "id INTEGER PRIMARY KEY, "
    "category TEXT NOT NULL DEFAULT 'fact', "
    "subject TEXT NOT NULL DEFAULT '', "
    "text TEXT NOT NULL, "
    "source TEXT NOT NULL DEFAULT '', "
    "embedding BLOB, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(subject, text))";

inline constexpr const char* kCreateMoxelDrafts =
    "CREATE TABLE IF NOT EXISTS moxel_drafts ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER, "
    "kind TEXT NOT NULL DEFAULT 'reply', "
    "provider TEXT, "
    "model TEXT, "
    "prompt TEXT NOT NULL DEFAULT '', "
    "thread_text TEXT NOT NULL DEFAULT '', "
    "draft_text TEXT NOT NULL DEFAULT '', "
    "final_text TEXT, "
    "inserted INTEGER NOT NULL DEFAULT 0, "
    "sent INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "sent_at INTEGER)";
inline constexpr const char* kCreateIdxMoxelDraftsTime =
    "CREATE INDEX IF NOT EXISTS idx_moxel_drafts_time ON moxel_drafts(created_at DESC)";

inline constexpr const char* kCreateAutoDrafts =
    "CREATE TABLE IF NOT EXISTS auto_drafts ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "message_id TEXT, "
    "draft_text TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(account_id, folder, uid))";

inline constexpr const char* kCreateEmailClass =
    "CREATE TABLE IF NOT EXISTS email_class ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL, "
    "folder TEXT NOT NULL, "
    "uid INTEGER NOT NULL, "
    "message_id TEXT, "
    "verdict TEXT NOT NULL DEFAULT 'none', "
    "reason TEXT NOT NULL DEFAULT '', "
    "dismissed INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "UNIQUE(account_id, folder, uid))";

inline constexpr const char* kCreateSpamFeedback =
    "CREATE TABLE IF NOT EXISTS spam_feedback ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER, "
    "folder TEXT NOT NULL DEFAULT '', "
    "uid INTEGER, "
    "message_id TEXT, "
    "from_addr TEXT NOT NULL DEFAULT '', "
    "subject TEXT NOT NULL DEFAULT '', "
    "verdict TEXT NOT NULL DEFAULT 'spam', "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";
inline constexpr const char* kCreateIdxSpamFeedbackFrom =
    "CREATE INDEX IF NOT EXISTS idx_spam_feedback_from ON spam_feedback(from_addr)";
inline constexpr const char* kCreateIdxSpamFeedbackTime =
    "CREATE INDEX IF NOT EXISTS idx_spam_feedback_time ON spam_feedback(created_at DESC)";

// ---- compose, sending, calendar and engine ----

inline constexpr const char* kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
    "to_addrs TEXT NOT NULL, "
    "cc TEXT, "
    "bcc TEXT, "
    "subject TEXT NOT NULL DEFAULT '', "
    "body TEXT NOT NULL DEFAULT '', "
    "html TEXT, "
    "in_reply_to TEXT, "
    "attachments_json TEXT NOT NULL DEFAULT '[]', "
    "send_at INTEGER NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "error TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";
inline constexpr const char* kCreateIdxOutboxDue =
    "CREATE INDEX IF NOT EXISTS idx_outbox_due ON outbox(status, send_at)";

// AUTOINCREMENT: draft ids are never handed out twice, because outside AI clients and send
// batch items refer to drafts by id and drafts_gone records what became of a gone one.
inline constexpr const char* kCreateDrafts =
    "CREATE TABLE IF NOT EXISTS drafts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "account_id INTEGER, "
    "to_addrs TEXT NOT NULL DEFAULT '', "
    "cc TEXT, "
    "bcc TEXT, "
    "subject TEXT NOT NULL DEFAULT '', "
    "body TEXT NOT NULL DEFAULT '', "
    "html TEXT, "
    "in_reply_to TEXT, "
    "attachments_json TEXT NOT NULL DEFAULT '[]', "
    "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), "
    "author TEXT)";

inline constexpr const char* kCreateDraftsGone =
    "CREATE TABLE IF NOT EXISTS drafts_gone ("
    "id INTEGER PRIMARY KEY, "
    "outcome TEXT NOT NULL, "
    "message_id TEXT, "
    "at INTEGER NOT NULL, "
    "author TEXT, "
    "subject TEXT)";

inline constexpr const char* kCreateTemplates =
    "CREATE TABLE IF NOT EXISTS templates ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "subject TEXT NOT NULL DEFAULT '', "
    "body TEXT NOT NULL DEFAULT '', "
    "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreatePinnedFiles =
    "CREATE TABLE IF NOT EXISTS pinned_files ("
    "id INTEGER PRIMARY KEY, "
    "filename TEXT NOT NULL, "
    "mime TEXT NOT NULL DEFAULT '', "
    "size INTEGER NOT NULL DEFAULT 0, "
    "data_b64 TEXT NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreateEngineLinkQueue =
    "CREATE TABLE IF NOT EXISTS engine_link_queue ("
    "message_id TEXT PRIMARY KEY, "
    "account_id INTEGER, "
    "args TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "next_try_at INTEGER NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'queued', "
    "last_error TEXT, "
    "result TEXT, "
    "done_at INTEGER)";
inline constexpr const char* kCreateIdxEngineLinkDue =
    "CREATE INDEX IF NOT EXISTS idx_engine_link_due ON engine_link_queue(state, next_try_at)";

inline constexpr const char* kCreateCalendars =
    "CREATE TABLE IF NOT EXISTS calendars ("
    "id INTEGER PRIMARY KEY, "
    "account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE, "
    "url TEXT NOT NULL UNIQUE, "
    "display_name TEXT, "
    "ctag TEXT, "
    "last_synced INTEGER)";

inline constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY, "
    "calendar_id INTEGER NOT NULL REFERENCES calendars(id) ON DELETE CASCADE, "
    "uid TEXT NOT NULL, "
    "etag TEXT, "
    "summary TEXT, "
    "start_ts INTEGER, "
    "end_ts INTEGER, "
    "location TEXT, "
    "raw_ical TEXT, "
    "UNIQUE(calendar_id, uid))";
inline constexpr const char* kCreateIdxEventsTime =
    "CREATE INDEX IF NOT EXISTS idx_events_time ON events(start_ts)";

inline constexpr const char* kCreateDismissedEvents =
    "CREATE TABLE IF NOT EXISTS dismissed_events ("
    "uid TEXT PRIMARY KEY, "
    "dismissed_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))";

inline constexpr const char* kCreateSendHandovers =
    "CREATE TABLE IF NOT EXISTS send_handovers ("
    "road TEXT NOT NULL, "
    "item_id INTEGER NOT NULL, "
    "message_id TEXT NOT NULL, "
    "mailbox TEXT NOT NULL, "
    "handed_at INTEGER NOT NULL, "
    "PRIMARY KEY (road, item_id))";

// What the sent touches of a removed lead leave behind: the facts the daily caps, the warm-up,
// the bounce pause and the written-to checks count, one row per sent touch. `conversation`
// stands for the removed sequence, unique across removals.
inline constexpr const char* kCreateRemovedSends =
    "CREATE TABLE IF NOT EXISTS removed_sends ("
    "id INTEGER PRIMARY KEY, "
    "conversation INTEGER NOT NULL, "
    "lead_id INTEGER NOT NULL, "
    "email TEXT NOT NULL, "
    "sent_from TEXT, "
    "sent_at INTEGER, "
    "bounce_kind TEXT)";

// Every mail a mail server took to the end of its data, whichever road sent it (the send
// command, the outbox, batches, touches, replies): its Message-ID, the mailbox and the first
// recipient. A restore carries the rows of the replaced store into the restored one, so that
// what went out after the backup was made is known there and never sent again. `road` and
// `item_id` name the outbox row, batch draft or touch when the row came from one ('' and 0
// otherwise).
inline constexpr const char* kCreateSentRecord =
    "CREATE TABLE IF NOT EXISTS sent_record ("
    "message_id TEXT NOT NULL, "
    "mailbox TEXT NOT NULL DEFAULT '', "
    "first_recipient TEXT NOT NULL DEFAULT '', "
    "road TEXT NOT NULL DEFAULT '', "
    "item_id INTEGER NOT NULL DEFAULT 0, "
    "handed_at INTEGER NOT NULL, "
    "PRIMARY KEY (message_id))";

// ---- repairs of work an exit cut off ----

// What a row cut off after its mail may have reached the server says. The scheduler never sends
// a failed row again; the person must not either before looking in Sent.
#define TAVENO_OUTBOX_MAY_HAVE_GONE                                                                 \
  "Interrupted: TavenoDesk was closed while this email was being handed to the mail server, so it " \
  "may already have arrived. Check your Sent folder before sending it again."
inline constexpr const char* kOutboxMayHaveGoneText = TAVENO_OUTBOX_MAY_HAVE_GONE;
// A scheduled email a restored backup brought back: it may have gone out since the backup was
// made. A Sent sync that does not find it lets it go ('pending' again); one that does ends it.
inline constexpr const char* kOutboxHeldAfterRestoreText =
    "Held after restoring a backup: this email may have gone out after the backup was made. It is sent "
    "once your Sent folder has been checked and it is not there; cancel it to keep it from going.";
inline constexpr const char* kOutboxSentBeforeRestoreText =
    "Not sent again: a copy is in your Sent folder, so it went out after the backup was made.";
// What a restore learns from the store it replaced. A touch, batch draft or scheduled email that
// went out after the backup was made is marked sent with the first; one cancelled since stays
// unsent with the second; a scheduled email of the time before mail got its Message-ID at
// scheduling that is gone from the replaced store can have gone either way, so it waits for the
// person with the third.
inline constexpr const char* kWentAfterBackupText = "Not sent again: it went out after the backup was made.";
inline constexpr const char* kOutboxCancelledAfterBackupText =
    "Not sent: this email was cancelled after the backup was made.";
inline constexpr const char* kOutboxGoneAfterBackupText =
    "Not sent: after the backup was made this email was either sent or cancelled. Check your Sent folder "
    "before you send it again.";
// A restore whose replaced store could not be read: nothing it knew was carried over, so what
// the restore paused and held waits for the person.
inline constexpr const char* kNotCarriedOverText =
    "The mail this backup replaced could not be read, so the do-not-contact entries and the emails sent "
    "since the backup was made could not be carried over. Check your do-not-contact list and your Sent "
    "folder before you resume anything.";
// Why a restored sequence stopped: its buyer was dealt with after the backup was made.
inline constexpr const char* kStoppedRemovedAfterBackupText =
    "this buyer was removed after the backup was made";
inline constexpr const char* kStoppedListedAfterBackupText =
    "this address was put on the do-not-contact list after the backup was made";
// Without the hand-over records nobody can tell how far a row cut off mid-send got: each is shown
// as failed, and as possibly sent.
inline constexpr const char* kRepairOutbox =
    "UPDATE outbox SET status='failed', error='" TAVENO_OUTBOX_MAY_HAVE_GONE "' WHERE status='sending'";
// With them: only a row whose mail reached the server's last step may have gone out and is
// shown as failed, saying so; a row claimed but never handed over goes back to 'pending' and is sent by
// the next pass. The outbox's records are spent once the rows are sorted.
inline constexpr const char* kRepairOutboxByHandover =
    "UPDATE outbox SET status='failed', error='" TAVENO_OUTBOX_MAY_HAVE_GONE
    "' WHERE status='sending' "
    "AND id IN (SELECT item_id FROM send_handovers WHERE road='outbox');"
    "UPDATE outbox SET status='pending' WHERE status='sending';"
    "DELETE FROM send_handovers WHERE road='outbox'";
// Turns a touch cut off mid-send into 'failed' with retry_after unchanged, so the sequence
// engine sends it again. Used when the hand-over records cannot be read.
inline constexpr const char* kRepairTouches =
    "UPDATE sequence_touches SET status='failed', "
    "last_error=COALESCE(last_error,'Interrupted - the app was closed mid-send') WHERE status='sending'";
// With the records: a touch whose mail reached the server's last step may already have arrived,
// so it is held for a person (stopped, its sequence paused) instead of going out a second time;
// one claimed but never handed over is 'failed' and retried. The engine's records are spent once
// the touches are sorted.
inline constexpr const char* kRepairTouchesByHandover =
    "UPDATE sequences SET status='paused' WHERE status='active' AND id IN (SELECT t.sequence_id FROM "
    "sequence_touches t JOIN send_handovers h ON h.road='touch' AND h.item_id=t.id WHERE t.status='sending');"
    "UPDATE sequence_touches SET status='stopped', attempted_from=(SELECT h.mailbox FROM send_handovers h "
    "WHERE h.road='touch' AND h.item_id=sequence_touches.id), last_error='Held: TavenoDesk was closed while "
    "this email was being handed to the mail server, so it may already have arrived. Check your Sent folder "
    "first; if it is not there, press Resume to send it.' WHERE status='sending' AND id IN (SELECT item_id "
    "FROM send_handovers WHERE road='touch');"
    "UPDATE sequence_touches SET status='failed', "
    "last_error=COALESCE(last_error,'Interrupted - the app was closed mid-send') WHERE status='sending';"
    "DELETE FROM send_handovers WHERE road='touch'";

}  // namespace taveno::db::sql
