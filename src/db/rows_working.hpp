#pragma once
// Working rows of the background passes and of a few commands: the scheduler, the outreach
// engine, the synchronisation, the engine link, the cloud sync, the calendar push and the
// assistant. None goes to the page.
//
// Readers marked "fails whole" fail their list at the first row that does not read; all others skip
// such rows silently and end quietly at a failing step, so their callers always get a list.
// Run the query functions on a connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace taveno::db {

// Address suggestions of the contacts command; ?1 LIKE pattern, ?2 limit. read_name_row, stops.
inline constexpr const char* kContactSuggestionQuery =
    "SELECT DISTINCT addr FROM ( SELECT CASE WHEN from_name IS NOT NULL AND from_name<>'' THEN "
    "from_name||' <'||from_addr||'>' ELSE from_addr END AS addr FROM messages WHERE from_addr IS NOT NULL "
    "AND "
    "from_addr<>'' UNION SELECT to_addrs AS addr FROM messages WHERE to_addrs IS NOT NULL AND to_addrs<>'' ) "
    "WHERE addr LIKE ?1 ORDER BY addr LIMIT ?2";
std::vector<std::string> query_contact_suggestions(Connection& conn, const std::string& like_pattern,
                                                   std::int64_t limit);

// An assistant draft and what was finally sent. Fails whole.
struct DraftPairRow {
  std::string draft_text;
  std::string final_text;
  bool operator==(const DraftPairRow&) const = default;
};
inline constexpr const char* kDraftPairQuery =
    "SELECT COALESCE(draft_text,''), COALESCE(final_text,'') FROM moxel_drafts WHERE final_text IS NOT NULL "
    "AND "
    "TRIM(final_text) <> '' ORDER BY COALESCE(sent_at, created_at) DESC LIMIT 100";
DraftPairRow read_draft_pair_row(const Statement& row);
std::vector<DraftPairRow> query_draft_pairs(Connection& conn);

// A lead that replied or booked and whose outcome does not rule it out. Fails whole.
struct LeadPushRow {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string company;
  std::string country;
  std::string agent_fit;
  std::string agent_qualification;
  std::string notes;
  std::optional<std::string> remote_id;
  bool operator==(const LeadPushRow&) const = default;
};
inline constexpr const char* kLeadPushQuery =
    "SELECT id, email, COALESCE(name,''), COALESCE(company,''), COALESCE(country,''), "
    "COALESCE(agent_fit,''), "
    "COALESCE(agent_qualification,''), COALESCE(notes,''), remote_id FROM leads WHERE status IN "
    "('replied','booked') AND COALESCE(outcome,'') NOT IN ('not_interested','archived','lost','not_now')";
LeadPushRow read_lead_push_row(const Statement& row);
std::vector<LeadPushRow> query_lead_pushes(Connection& conn);

// An unreported do-not-contact entry of a lead known to the cloud, at most 50 a pass. Read with
// read_template_row (id, taveno_lead_id, reason, note). Skips.
struct RejectionPushRow {
  std::int64_t id = 0;
  std::string taveno_lead_id;
  std::string reason;
  std::string note;
  bool operator==(const RejectionPushRow&) const = default;
};
inline constexpr const char* kRejectionPushQuery =
    "SELECT id, taveno_lead_id, reason, COALESCE(note,'') FROM lead_rejections WHERE pushed=0 AND "
    "taveno_lead_id "
    "IS NOT NULL AND taveno_lead_id <> '' LIMIT 50";
std::vector<RejectionPushRow> query_rejection_pushes(Connection& conn);

// A lead imported from the research agents with its sent touches and the stage last known to be
// on the server ('' for none). Skips.
struct StagePushRow {
  std::int64_t id = 0;
  std::string taveno_lead_id;
  std::string status;
  std::string pushed_stage;
  std::int64_t sent = 0;
  bool operator==(const StagePushRow&) const = default;
};
inline constexpr const char* kStagePushQuery =
    "SELECT l.id, l.taveno_lead_id, l.status, COALESCE(l.taveno_pushed_stage,''), (SELECT COUNT(*) FROM "
    "sequence_touches st JOIN sequences s ON s.id = st.sequence_id WHERE s.lead_id = l.id AND st.status = "
    "'sent') FROM leads l WHERE l.source = 'tavenoagents' AND l.taveno_lead_id IS NOT NULL";
StagePushRow read_stage_push_row(const Statement& row);
std::vector<StagePushRow> query_stage_pushes(Connection& conn);

// A running outreach sequence, oldest first, so every pass visits them in the same order. Skips.
struct ActiveSequenceRow {
  std::int64_t id = 0;
  std::int64_t lead_id = 0;
  std::string email;
  std::optional<std::string> agent_id;
  bool operator==(const ActiveSequenceRow&) const = default;
};
inline constexpr const char* kActiveSequenceQuery =
    "SELECT s.id, s.lead_id, COALESCE(l.email,''), l.agent_id FROM sequences s JOIN leads l ON l.id = "
    "s.lead_id "
    "WHERE s.status='active' ORDER BY s.id";
ActiveSequenceRow read_active_sequence_row(const Statement& row);
std::vector<ActiveSequenceRow> query_active_sequences(Connection& conn);

// A message received since ?1; any folder without "SENT" in its name in any case. Skips.
struct InboundMessageRow {
  std::int64_t id = 0;
  std::string from;  // lower case
  std::string subject;
  std::int64_t date_ts = 0;
  bool operator==(const InboundMessageRow&) const = default;
};
inline constexpr const char* kInboundMessageQuery =
    "SELECT id, lower(COALESCE(from_addr,'')), COALESCE(subject,''), COALESCE(date_ts,0) FROM messages WHERE "
    "date_ts >= ?1 AND upper(folder) NOT LIKE '%SENT%' AND COALESCE(from_addr,'') <> ''";
InboundMessageRow read_inbound_message_row(const Statement& row);
std::vector<InboundMessageRow> query_inbound_messages(Connection& conn, std::int64_t since);

// Trimmed, lower-case subjects (8 characters or more) of touches sent to lead address ?1
// (lower case). Skips; an empty text is left out too.
inline constexpr const char* kSentSubjectQuery =
    "SELECT lower(trim(COALESCE(t.subject,''))) FROM sequence_touches t JOIN sequences s ON s.id = "
    "t.sequence_id "
    "JOIN leads l ON l.id = s.lead_id WHERE lower(COALESCE(l.email,'')) = ?1 AND t.status='sent' AND "
    "length(trim(COALESCE(t.subject,''))) >= 8";
std::string read_sent_subject_row(const Statement& row);
std::vector<std::string> query_sent_subjects(Connection& conn, const std::string& lead_email_lower);

// A text and an integer. Skips.
using TextIntRow = std::pair<std::string, std::int64_t>;
// Subject and sending time of each touch sent to lead ?1.
inline constexpr const char* kLeadSentSubjectsQuery =
    "SELECT DISTINCT COALESCE(t.subject,''), COALESCE(t.sent_at,0) FROM sequence_touches t JOIN sequences s "
    "ON "
    "s.id = t.sequence_id WHERE s.lead_id = ?1 AND t.status = 'sent'";
// Each pathway of research agent ?1 ('' for the shared ones) with its number of leads.
inline constexpr const char* kAgentPathwayLeadCountQuery =
    "SELECT p.key, (SELECT COUNT(*) FROM leads l WHERE COALESCE(l.agent_id,'') = ?1 AND l.pathway = p.key) "
    "FROM "
    "pathways p WHERE COALESCE(p.agent_id,'') = ?1 ORDER BY p.id";
TextIntRow read_text_int_row(const Statement& row);
std::vector<TextIntRow> query_lead_sent_subjects(Connection& conn, std::int64_t lead_id);
std::vector<TextIntRow> query_agent_pathway_lead_counts(Connection& conn, const std::string& agent_id);

// One approved send batch. Skips.
struct ApprovedBatchRow {
  std::int64_t id = 0;
  std::int64_t max_per_day = 0;
  std::optional<std::int64_t> start_at;
  std::optional<std::int64_t> next_send_at;
  bool operator==(const ApprovedBatchRow&) const = default;
};
inline constexpr const char* kApprovedBatchQuery =
    "SELECT id, max_per_day, start_at, next_send_at FROM send_batches WHERE state = 'approved' ORDER BY id";
ApprovedBatchRow read_approved_batch_row(const Statement& row);
std::vector<ApprovedBatchRow> query_approved_batches(Connection& conn);

// One integer. Skips.
inline constexpr const char* kListedBatchIdsQuery =
    "SELECT id FROM send_batches WHERE state IN ('awaiting','approved','paused') OR updated_at > "
    "strftime('%s','now') - 7*86400 ORDER BY id DESC LIMIT 20";
inline constexpr const char* kPendingBatchDraftsQuery =
    "SELECT draft_id FROM send_batch_items WHERE batch_id = ?1 AND state = 'pending'";
std::int64_t read_batch_id_row(const Statement& row);
std::vector<std::int64_t> query_listed_batch_ids(Connection& conn);
std::vector<std::int64_t> query_pending_batch_drafts(Connection& conn, std::int64_t batch_id);

// A stored message whose body has not been fetched, newest first. Skips.
struct BodyBackfillRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t uid = 0;
  bool operator==(const BodyBackfillRow&) const = default;
};
// ?1 earliest date, ?2 limit.
inline constexpr const char* kInboxBodyBackfillQuery =
    "SELECT id, account_id, uid FROM messages WHERE folder = 'INBOX' AND date_ts >= ?1 AND (body_text IS "
    "NULL OR "
    "trim(body_text) = '') AND (body_html IS NULL OR trim(body_html) = '') AND unsubscribe IS NULL ORDER BY "
    "date_ts DESC, id DESC LIMIT ?2";
// ?1 limit.
inline constexpr const char* kSentBodyBackfillQuery =
    "SELECT id, account_id, uid FROM messages WHERE folder = 'SENT' AND (body_text IS NULL OR "
    "trim(body_text) = "
    "'') AND (body_html IS NULL OR trim(body_html) = '') AND unsubscribe IS NULL ORDER BY date_ts DESC, id "
    "DESC "
    "LIMIT ?1";
BodyBackfillRow read_body_backfill_row(const Statement& row);
std::vector<BodyBackfillRow> query_inbox_body_backfill(Connection& conn, std::int64_t since,
                                                       std::int64_t limit);
std::vector<BodyBackfillRow> query_sent_body_backfill(Connection& conn, std::int64_t limit);

// An event of a local calendar not yet copied to Google Calendar and ending at or after ?1.
// Events that came from Google (their uid names Google's domain) are left out. Skips; an
// event without title, start or end does not read and is never copied.
struct LocalEventRow {
  std::int64_t id = 0;
  std::string summary;
  std::string location;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
  bool all_day = false;
  bool operator==(const LocalEventRow&) const = default;
};
inline constexpr const char* kLocalEventQuery =
    "SELECT e.id, e.summary, COALESCE(e.location,''), e.start_ts, e.end_ts, COALESCE(e.all_day,0) FROM "
    "events e "
    "JOIN calendars c ON c.id = e.calendar_id WHERE c.url LIKE 'tavenomail://%' AND (e.gcal_event_id IS NULL "
    "OR "
    "e.gcal_event_id = '') AND e.uid NOT LIKE '%@google.com%' AND e.end_ts >= ?1 ORDER BY e.start_ts ASC";
LocalEventRow read_local_event_row(const Statement& row);
std::vector<LocalEventRow> query_local_events(Connection& conn, std::int64_t earliest_end);

// One enabled inbox rule, in the order rules are applied. Skips.
struct EnabledRuleRow {
  std::string match_field;
  std::string match_op;
  std::string match_value;
  std::string action;
  std::string action_arg;
  bool operator==(const EnabledRuleRow&) const = default;
};
inline constexpr const char* kEnabledRuleQuery =
    "SELECT match_field, match_op, match_value, action, COALESCE(action_arg,'') FROM rules WHERE enabled = 1 "
    "ORDER BY sort_order, id";
EnabledRuleRow read_enabled_rule_row(const Statement& row);
std::vector<EnabledRuleRow> query_enabled_rules(Connection& conn);

// ---- single-purpose queries; every reader here skips ----

// A batch send not yet seen bouncing, sent after ?1.
struct SentBatchItemRow {
  std::int64_t batch_id = 0;
  std::int64_t draft_id = 0;
  std::string recipient;  // lower case
  std::int64_t sent_at = 0;
  bool operator==(const SentBatchItemRow&) const = default;
};
inline constexpr const char* kSentBatchItemQuery =
    "SELECT batch_id, draft_id, lower(recipient), sent_at FROM send_batch_items WHERE state = 'sent' AND "
    "bounced_at IS NULL AND sent_at > ?1";
SentBatchItemRow read_sent_batch_item_row(const Statement& row);
std::vector<SentBatchItemRow> query_sent_batch_items(Connection& conn, std::int64_t sent_after);

// One text.
// Mailboxes that sent touches since ?1.
inline constexpr const char* kTouchMailboxesSinceQuery =
    "SELECT DISTINCT lower(sent_from) FROM sequence_touches WHERE status='sent' AND COALESCE(sent_from,'') "
    "<> '' "
    "AND sent_at >= ?1 UNION SELECT lower(sent_from) FROM removed_sends WHERE COALESCE(sent_from,'') <> '' "
    "AND sent_at >= ?1";
// Cloud ids of leads that came from the research agents.
inline constexpr const char* kAgentLeadCloudIdsQuery =
    "SELECT l.taveno_lead_id FROM leads l WHERE l.source = 'tavenoagents' AND l.taveno_lead_id IS NOT NULL "
    "AND "
    "l.taveno_lead_id <> ''";
// Agents with leads but no pathway yet.
inline constexpr const char* kAgentsWithoutPathwayQuery =
    "SELECT DISTINCT agent_id FROM leads WHERE agent_id IS NOT NULL AND agent_id <> '' AND NOT EXISTS "
    "(SELECT 1 "
    "FROM pathways p WHERE p.agent_id = leads.agent_id)";
// Every agent that owns pathways.
inline constexpr const char* kPathwayAgentsQuery =
    "SELECT DISTINCT agent_id FROM pathways WHERE COALESCE(agent_id,'') <> '' ORDER BY agent_id";
std::string read_distinct_text_row(const Statement& row);
std::vector<std::string> query_touch_mailboxes_since(Connection& conn, std::int64_t since);
std::vector<std::string> query_agent_lead_cloud_ids(Connection& conn);
std::vector<std::string> query_agents_without_pathway(Connection& conn);
std::vector<std::string> query_pathway_agents(Connection& conn);

// Accounts whose Sent history has not been backfilled.
inline constexpr const char* kAccountsWithoutSentBackfillQuery =
    "SELECT id FROM accounts WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key = 'sent_backfilled:' || "
    "accounts.id) ORDER BY id";
std::int64_t read_account_id_row(const Statement& row);
std::vector<std::int64_t> query_accounts_without_sent_backfill(Connection& conn);

// Routes (pathway key, agent id) that leads point at but that have no pathways row.
inline constexpr const char* kMissingRoutesQuery =
    "SELECT DISTINCT l.pathway, l.agent_id FROM leads l WHERE COALESCE(l.pathway,'') <> '' AND "
    "COALESCE(l.agent_id,'') <> '' AND NOT EXISTS (SELECT 1 FROM pathways p WHERE p.key = l.pathway AND "
    "COALESCE(p.agent_id,'') = COALESCE(l.agent_id,''))";
std::pair<std::string, std::string> read_pathway_agent_row(const Statement& row);
std::vector<std::pair<std::string, std::string>> query_missing_routes(Connection& conn);

// Read flags of folder (?1 account, ?2 folder) queued within the last ?3 seconds: uid and seen.
inline constexpr const char* kFlagPendingQuery =
    "SELECT uid, seen FROM flag_pending WHERE account_id = ?1 AND folder = ?2 AND set_at > "
    "strftime('%s','now') - "
    "?3";
std::pair<std::int64_t, bool> read_flag_pending_row(const Statement& row);
std::vector<std::pair<std::int64_t, bool>> query_flag_pending(Connection& conn, std::int64_t account_id,
                                                              const std::string& folder,
                                                              std::int64_t within_seconds);

// One outbox row due to be sent. attachments_json is still the stored text: decode it with
// parse_attachments_json and fail the mail when it does not decode.
struct DueOutboxRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string to_addrs;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
  std::string attachments_json;
  std::optional<std::string> from_alias;
  // Given when the mail was scheduled; the sent message carries it, so Sent can be searched for it.
  std::optional<std::string> message_id;
  bool operator==(const DueOutboxRow&) const = default;
};
// ?1 now.
inline constexpr const char* kDueOutboxQuery =
    "SELECT id, account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, attachments_json, "
    "from_alias, message_id FROM "
    "outbox WHERE status='pending' AND send_at <= ?1 ORDER BY send_at ASC";
DueOutboxRow read_due_outbox_row(const Statement& row);
std::vector<DueOutboxRow> query_due_outbox(Connection& conn, std::int64_t now);

// An integer and a text.
// Messages without embedding with the text to embed, newest first (ties by id, newest first, so
// pages of ?1 rows from offset ?2 never repeat a row). The page's ids are chosen before any text
// is built, so a call costs the rows it returns, not the whole backlog.
inline constexpr const char* kMessagesNeedingEmbeddingQuery =
    "SELECT m.id, COALESCE(m.subject,'') || ' \u2014 ' || COALESCE(NULLIF(m.from_name,''), m.from_addr, '') "
    "|| "
    "': ' || COALESCE(NULLIF(substr(COALESCE(m.body_text,''),1,1600),''), COALESCE(m.snippet,'')) FROM "
    "(SELECT "
    "id FROM messages WHERE embedding IS NULL ORDER BY date_ts DESC, id DESC LIMIT ?1 OFFSET ?2) AS page "
    "JOIN "
    "messages m ON m.id = page.id ORDER BY m.date_ts DESC, m.id DESC";
inline constexpr const char* kMemoriesNeedingEmbeddingQuery =
    "SELECT id, subject || ' \u2014 ' || text FROM memories WHERE embedding IS NULL";
// Date and lower-case text of bounce messages in INBOX, newest first (the later row first at one
// date); ?1 limit. The senders are matched on the sender index, which holds folder and sender,
// so only the notices' own rows are read from the table, not every message of INBOX; a store
// without that index is read by the table (kBounceMessagesTableQuery).
inline constexpr const char* kBounceMessagesQuery =
    "SELECT COALESCE(date_ts,0), lower(COALESCE(subject,'') || ' ' || COALESCE(snippet,'') || ' ' || "
    "COALESCE(body_text,'')) FROM messages INDEXED BY idx_msg_sender WHERE folder='INBOX' AND ( "
    "lower(COALESCE(from_addr,'')) LIKE '%mailer-daemon%' OR lower(COALESCE(from_addr,'')) LIKE "
    "'%postmaster%' ) ORDER BY COALESCE(date_ts,0) DESC, id DESC LIMIT ?1";
inline constexpr const char* kBounceMessagesTableQuery =
    "SELECT COALESCE(date_ts,0), lower(COALESCE(subject,'') || ' ' || COALESCE(snippet,'') || ' ' || "
    "COALESCE(body_text,'')) FROM messages WHERE folder='INBOX' AND ( lower(COALESCE(from_addr,'')) LIKE "
    "'%mailer-daemon%' OR lower(COALESCE(from_addr,'')) LIKE '%postmaster%' ) ORDER BY COALESCE(date_ts,0) "
    "DESC, id DESC LIMIT ?1";
// Sequences not yet marked bounced with their lead's lower-case address.
inline constexpr const char* kUnbouncedSequenceAddressesQuery =
    "SELECT s.id, lower(COALESCE(l.email,'')) FROM sequences s JOIN leads l ON l.id = s.lead_id WHERE "
    "COALESCE(s.bounce_kind,'') = '' AND COALESCE(l.email,'') <> ''";
inline constexpr const char* kRepliedLeadAddressesQuery =
    "SELECT id, COALESCE(email,'') FROM leads WHERE replied_at IS NOT NULL AND COALESCE(email,'') <> ''";
inline constexpr const char* kUnrepliedLeadAddressesQuery =
    "SELECT id, COALESCE(email,'') FROM leads WHERE replied_at IS NULL AND COALESCE(email,'') <> ''";
std::pair<std::int64_t, std::string> read_id_and_text_row(const Statement& row);
std::vector<std::pair<std::int64_t, std::string>> query_messages_needing_embedding(Connection& conn,
                                                                                   std::int64_t limit,
                                                                                   std::int64_t offset);
std::vector<std::pair<std::int64_t, std::string>> query_memories_needing_embedding(Connection& conn);
std::vector<std::pair<std::int64_t, std::string>> query_bounce_messages(Connection& conn, std::int64_t limit);
std::vector<std::pair<std::int64_t, std::string>> query_unbounced_sequence_addresses(Connection& conn);
std::vector<std::pair<std::int64_t, std::string>> query_replied_lead_addresses(Connection& conn);
std::vector<std::pair<std::int64_t, std::string>> query_unreplied_lead_addresses(Connection& conn);

// One integer.
inline constexpr const char* kSpamUidsQuery =
    "SELECT uid FROM messages WHERE account_id=?1 AND folder='SPAM'";
inline constexpr const char* kTouchSentTimesQuery =
    "SELECT sent_at FROM sequence_touches WHERE status='sent' AND sent_at > 0";
std::int64_t read_uid_row(const Statement& row);
std::vector<std::int64_t> query_spam_uids(Connection& conn, std::int64_t account_id);
std::vector<std::int64_t> query_touch_sent_times(Connection& conn);

// The column names of drafts, as the draft id rebuild lists them.
inline constexpr const char* kDraftsColumnsQuery = "SELECT name FROM pragma_table_info('drafts')";

// Reads a single text column. Lists of it stop at the first row that fails.
std::string read_name_row(const Statement& row);

}  // namespace taveno::db
