/*
 * Settles unsent rows with UPDATE statements that join them to the record, and answers how many
 * rows changed. Each function first runs the table's create statement, because the join cannot be
 * prepared without that table. Touches get a second pass over the stored Sent folder, while batch
 * items are matched against the record alone. No transaction is opened here, so the two touch
 * passes are atomic only inside one held by the caller.
 */
#include "db/sent_record.hpp"

#include <string>

#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

std::int64_t settle_sent_touches(Connection& conn, std::int64_t seq_id) {
  conn.exec(sql::kCreateSentRecord);
  const std::string went = sql::kWentAfterBackupText;
  // The record's row for a touch: named by the touch, else by the Message-ID it was sent with.
  Statement recorded = conn.prepare(
      "UPDATE sequence_touches AS t SET status = 'sent', sent_at = COALESCE(r.handed_at, t.sent_at), "
      "sent_from = "
      "COALESCE(NULLIF(r.mailbox,''), t.sent_from, t.attempted_from), message_id = r.message_id, last_error "
      "= "
      "?2 FROM sent_record AS r WHERE t.sequence_id = ?1 AND t.status IN ('scheduled','failed','stopped',"
      "'pending') AND ((r.road = 'touch' AND r.item_id = t.id) OR r.message_id = t.message_id)");
  recorded.bind_all(seq_id, went);
  recorded.run();
  // Read before the next UPDATE replaces the count. The second pass cannot count a row twice,
  // since the first has already made it 'sent': 2 rows by record and 1 by folder give 3.
  std::int64_t settled = conn.changes();
  // The Message-ID is compared as stored and without its angle brackets, so a touch with <x1> also
  // matches a message stored as x1.
  Statement in_sent = conn.prepare(
      "UPDATE sequence_touches SET status = 'sent', last_error = ?2 WHERE sequence_id = ?1 AND status IN "
      "('scheduled','failed','stopped','pending') AND COALESCE(sequence_touches.message_id,'') <> '' AND "
      "EXISTS "
      "(SELECT 1 FROM messages m WHERE m.folder = 'SENT' AND m.message_id IN (sequence_touches.message_id, "
      "trim(sequence_touches.message_id,'<>')))");
  in_sent.bind_all(seq_id, went);
  in_sent.run();
  return settled + conn.changes();
}

std::int64_t settle_sent_batch_items(Connection& conn, std::int64_t batch_id) {
  conn.exec(sql::kCreateSentRecord);
  // The record's item_id is matched to draft_id, not to the item's own id.
  Statement settle = conn.prepare(
      "UPDATE send_batch_items AS i SET state = 'sent', reason = ?2, message_id = r.message_id, sent_at = "
      "r.handed_at, mailbox = NULLIF(r.mailbox,'') FROM sent_record AS r WHERE i.batch_id = ?1 AND i.state = "
      "'pending' AND ((r.road = 'batch' AND r.item_id = i.draft_id) OR r.message_id = i.message_id)");
  settle.bind_all(batch_id, std::string(sql::kWentAfterBackupText));
  settle.run();
  return conn.changes();
}

}  // namespace taveno::db
