/*
 * Runs the fixed SQL texts of the header and turns their rows into typed lists. Each query
 * function passes a text, a row reader and the values for ?1, ?2, ?3 in that order to a shared
 * runner, and the choice of runner decides what a bad row does: query_rows_or_throw gives up the
 * list, the skipping ones drop the row. Readers address columns by position, so a SELECT, its
 * reader and the struct's field order must change together; two swapped text columns would still
 * compile. The functions only read, so marking a row as handled is up to the caller.
 */
#include "db/rows_working.hpp"

#include <optional>

#include "core/app_error.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_query.hpp"

namespace taveno::db {

// The pattern reaches LIKE as given, so the caller supplies the % signs; without a wildcard only a
// whole entry such as "name <address>" matches. A negative limit means no limit in SQLite.
std::vector<std::string> query_contact_suggestions(Connection& conn, const std::string& like_pattern,
                                                   std::int64_t limit) {
  return query_rows_or_throw(conn, kContactSuggestionQuery, read_name_row, like_pattern, limit);
}

DraftPairRow read_draft_pair_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1)};
}

std::vector<DraftPairRow> query_draft_pairs(Connection& conn) {
  return query_rows_or_throw(conn, kDraftPairQuery, read_draft_pair_row);
}

LeadPushRow read_lead_push_row(const Statement& row) {
  return {row.column_int(0),  row.column_text(1), row.column_text(2),
          row.column_text(3), row.column_text(4), row.column_text(5),
          row.column_text(6), row.column_text(7), row.column_optional_text(8)};
}

std::vector<LeadPushRow> query_lead_pushes(Connection& conn) {
  return query_rows_or_throw(conn, kLeadPushQuery, read_lead_push_row);
}

// The SELECT has no ORDER BY, so which 50 entries come first is not fixed. The same ones can
// return on the next call until their pushed column changes from 0.
std::vector<RejectionPushRow> query_rejection_pushes(Connection& conn) {
  std::vector<RejectionPushRow> out;
  // The loop keeps the returned list alive until it ends, and nothing else uses it, so the texts
  // can be moved out of each row instead of copied.
  for (auto& r : query_rows_skipping(conn, kRejectionPushQuery, read_template_row)) {
    out.push_back({r.id, std::move(r.a), std::move(r.b), std::move(r.c)});
  }
  return out;
}

StagePushRow read_stage_push_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_text(2), row.column_text(3), row.column_int(4)};
}

// The sent count covers all sequences of a lead, and a lead without any still comes back, with 0.
std::vector<StagePushRow> query_stage_pushes(Connection& conn) {
  return query_rows_skipping(conn, kStagePushQuery, read_stage_push_row);
}

ActiveSequenceRow read_active_sequence_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1), row.column_text(2), row.column_optional_text(3)};
}

std::vector<ActiveSequenceRow> query_active_sequences(Connection& conn) {
  return query_rows_skipping(conn, kActiveSequenceQuery, read_active_sequence_row);
}

InboundMessageRow read_inbound_message_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_text(2), row.column_int(3)};
}

std::vector<InboundMessageRow> query_inbound_messages(Connection& conn, std::int64_t since) {
  return query_rows_skipping(conn, kInboundMessageQuery, read_inbound_message_row, since);
}

std::string read_sent_subject_row(const Statement& row) {
  return row.column_text(0);
}

// The query lowers only the stored address, so an argument with capital ASCII letters matches
// nothing.
std::vector<std::string> query_sent_subjects(Connection& conn, const std::string& lead_email_lower) {
  auto rows = query_rows_skipping(conn, kSentSubjectQuery, read_sent_subject_row, lead_email_lower);
  std::erase_if(rows, [](const std::string& s) { return s.empty(); });
  return rows;
}

TextIntRow read_text_int_row(const Statement& row) {
  std::string text = row.column_text(0);
  return {std::move(text), row.column_int(1)};
}

// DISTINCT works on subject and time together: one subject sent at 100 and at 200 gives two rows,
// while two touches with the same subject and time give one. A touch without a time reads as 0.
std::vector<TextIntRow> query_lead_sent_subjects(Connection& conn, std::int64_t lead_id) {
  return query_rows_skipping(conn, kLeadSentSubjectsQuery, read_text_int_row, lead_id);
}

// The single bound agent_id serves both the pathway filter and the lead count. A pathway that no
// lead uses is still listed, with 0.
std::vector<TextIntRow> query_agent_pathway_lead_counts(Connection& conn, const std::string& agent_id) {
  return query_rows_skipping(conn, kAgentPathwayLeadCountQuery, read_text_int_row, agent_id);
}

ApprovedBatchRow read_approved_batch_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1), row.column_optional_int(2), row.column_optional_int(3)};
}

std::vector<ApprovedBatchRow> query_approved_batches(Connection& conn) {
  return query_rows_skipping(conn, kApprovedBatchQuery, read_approved_batch_row);
}

// Also reads draft ids for query_pending_batch_drafts; it takes whatever integer is in the first
// column.
std::int64_t read_batch_id_row(const Statement& row) {
  return row.column_int(0);
}

std::vector<std::int64_t> query_listed_batch_ids(Connection& conn) {
  return query_rows_skipping(conn, kListedBatchIdsQuery, read_batch_id_row);
}

std::vector<std::int64_t> query_pending_batch_drafts(Connection& conn, std::int64_t batch_id) {
  return query_rows_skipping(conn, kPendingBatchDraftsQuery, read_batch_id_row, batch_id);
}

BodyBackfillRow read_body_backfill_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1), row.column_int(2)};
}

// A message without a date never passes the date bound here, whereas query_sent_body_backfill has
// no such bound and lists undated messages last.
std::vector<BodyBackfillRow> query_inbox_body_backfill(Connection& conn, std::int64_t since,
                                                       std::int64_t limit) {
  return query_rows_skipping(conn, kInboxBodyBackfillQuery, read_body_backfill_row, since, limit);
}

std::vector<BodyBackfillRow> query_sent_body_backfill(Connection& conn, std::int64_t limit) {
  return query_rows_skipping(conn, kSentBodyBackfillQuery, read_body_backfill_row, limit);
}

LocalEventRow read_local_event_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_text(2),
          row.column_int(3), row.column_int(4),  row.column_int(5) != 0};
}

std::vector<LocalEventRow> query_local_events(Connection& conn, std::int64_t earliest_end) {
  return query_rows_skipping(conn, kLocalEventQuery, read_local_event_row, earliest_end);
}

EnabledRuleRow read_enabled_rule_row(const Statement& row) {
  return {row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3), row.column_text(4)};
}

std::vector<EnabledRuleRow> query_enabled_rules(Connection& conn) {
  return query_rows_skipping(conn, kEnabledRuleQuery, read_enabled_rule_row);
}

SentBatchItemRow read_sent_batch_item_row(const Statement& row) {
  return {row.column_int(0), row.column_int(1), row.column_text(2), row.column_int(3)};
}

// The bound is exclusive: with sent_after 100, an item sent at 100 is left out and one sent at 101
// is listed. query_touch_mailboxes_since includes its bound.
std::vector<SentBatchItemRow> query_sent_batch_items(Connection& conn, std::int64_t sent_after) {
  return query_rows_skipping(conn, kSentBatchItemQuery, read_sent_batch_item_row, sent_after);
}

std::string read_distinct_text_row(const Statement& row) {
  return row.column_text(0);
}

std::vector<std::string> query_touch_mailboxes_since(Connection& conn, std::int64_t since) {
  return query_rows_skipping(conn, kTouchMailboxesSinceQuery, read_distinct_text_row, since);
}

std::vector<std::string> query_agent_lead_cloud_ids(Connection& conn) {
  return query_rows_skipping(conn, kAgentLeadCloudIdsQuery, read_distinct_text_row);
}

std::vector<std::string> query_agents_without_pathway(Connection& conn) {
  return query_rows_skipping(conn, kAgentsWithoutPathwayQuery, read_distinct_text_row);
}

std::vector<std::string> query_pathway_agents(Connection& conn) {
  return query_rows_skipping(conn, kPathwayAgentsQuery, read_distinct_text_row);
}

std::int64_t read_account_id_row(const Statement& row) {
  return row.column_int(0);
}

// Only the existence of the settings key counts, not its value: account 3 drops out as soon as a
// key 'sent_backfilled:3' exists.
std::vector<std::int64_t> query_accounts_without_sent_backfill(Connection& conn) {
  return query_rows_skipping(conn, kAccountsWithoutSentBackfillQuery, read_account_id_row);
}

std::pair<std::string, std::string> read_pathway_agent_row(const Statement& row) {
  std::string pathway = row.column_text(0);
  return {std::move(pathway), row.column_text(1)};
}

// Many leads pointing at the same absent route give one pair, because the query is DISTINCT over
// both columns.
std::vector<std::pair<std::string, std::string>> query_missing_routes(Connection& conn) {
  return query_rows_skipping(conn, kMissingRoutesQuery, read_pathway_agent_row);
}

std::pair<std::int64_t, bool> read_flag_pending_row(const Statement& row) {
  std::int64_t uid = row.column_int(0);
  return {uid, row.column_int(1) != 0};
}

// The age test is strict: with within_seconds 60 at time 1000, a flag set at 941 is returned and
// one set at 940 is not.
std::vector<std::pair<std::int64_t, bool>> query_flag_pending(Connection& conn, std::int64_t account_id,
                                                              const std::string& folder,
                                                              std::int64_t within_seconds) {
  return query_rows_skipping(conn, kFlagPendingQuery, read_flag_pending_row, account_id, folder,
                             within_seconds);
}

DueOutboxRow read_due_outbox_row(const Statement& row) {
  return {row.column_int(0),
          row.column_int(1),
          row.column_text(2),
          row.column_optional_text(3),
          row.column_optional_text(4),
          row.column_text(5),
          row.column_text(6),
          row.column_optional_text(7),
          row.column_optional_text(8),
          row.column_text(9),
          row.column_optional_text(10),
          row.column_optional_text(11)};
}

// A mail due exactly at now is included. Reading leaves the status at pending, so a second call
// returns the same mail unless the caller has changed its status in between.
std::vector<DueOutboxRow> query_due_outbox(Connection& conn, std::int64_t now) {
  return query_rows_skipping(conn, kDueOutboxQuery, read_due_outbox_row, now);
}

// The integer is not an id in every list: for query_bounce_messages it is the message date.
std::pair<std::int64_t, std::string> read_id_and_text_row(const Statement& row) {
  std::int64_t id = row.column_int(0);
  return {id, row.column_text(1)};
}

// The offset counts only rows that still lack an embedding. If the first 10 rows get theirs
// between calls, the next 10 move up to offset 0, and asking for offset 10 would pass over them;
// advance it only past rows left without one.
std::vector<std::pair<std::int64_t, std::string>> query_messages_needing_embedding(Connection& conn,
                                                                                   std::int64_t limit,
                                                                                   std::int64_t offset) {
  return query_rows_skipping(conn, kMessagesNeedingEmbeddingQuery, read_id_and_text_row, limit, offset);
}

std::vector<std::pair<std::int64_t, std::string>> query_memories_needing_embedding(Connection& conn) {
  return query_rows_skipping(conn, kMemoriesNeedingEmbeddingQuery, read_id_and_text_row);
}

// Prepares its statement itself rather than through query_rows_skipping, because it has a second
// text to fall back on.
std::vector<std::pair<std::int64_t, std::string>> query_bounce_messages(Connection& conn,
                                                                        std::int64_t limit) {
  std::optional<Statement> stmt;
  // INDEXED BY makes SQLite refuse the statement at prepare time when the named index does not
  // exist, so the failure shows here before any row is read. Any other AppError from this prepare
  // also leads to the second text, and an error from that one reaches the caller.
  try {
    stmt.emplace(conn.prepare(kBounceMessagesQuery));
  } catch (const core::AppError&) {
    stmt.emplace(conn.prepare(kBounceMessagesTableQuery));  // the sender index is missing
  }
  // Both texts take the limit as ?1 and select the same two columns, so binding and reading are
  // shared.
  stmt->bind_all(limit);
  return collect_rows_skipping(*stmt, read_id_and_text_row);
}

// A lead with two unbounced sequences appears twice, once per sequence id. Addresses are lower
// case here, but query_replied_lead_addresses and query_unreplied_lead_addresses keep the stored
// case, so fold case before comparing across these lists.
std::vector<std::pair<std::int64_t, std::string>> query_unbounced_sequence_addresses(Connection& conn) {
  return query_rows_skipping(conn, kUnbouncedSequenceAddressesQuery, read_id_and_text_row);
}

std::vector<std::pair<std::int64_t, std::string>> query_replied_lead_addresses(Connection& conn) {
  return query_rows_skipping(conn, kRepliedLeadAddressesQuery, read_id_and_text_row);
}

std::vector<std::pair<std::int64_t, std::string>> query_unreplied_lead_addresses(Connection& conn) {
  return query_rows_skipping(conn, kUnrepliedLeadAddressesQuery, read_id_and_text_row);
}

std::int64_t read_uid_row(const Statement& row) {
  return row.column_int(0);
}

std::vector<std::int64_t> query_spam_uids(Connection& conn, std::int64_t account_id) {
  return query_rows_skipping(conn, kSpamUidsQuery, read_uid_row, account_id);
}

// Borrows read_uid_row for its single integer column; the values are sending times, unsorted and
// with duplicates kept.
std::vector<std::int64_t> query_touch_sent_times(Connection& conn) {
  return query_rows_skipping(conn, kTouchSentTimesQuery, read_uid_row);
}

std::string read_name_row(const Statement& row) {
  return row.column_text(0);
}

}  // namespace taveno::db
