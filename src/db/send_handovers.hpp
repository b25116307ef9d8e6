#pragma once
// Hand-over records: one row per mail whose every byte has reached the mail server but whose
// final "." has not yet been answered. The sender writes the row just before that dot (the
// end-of-data hook of the SMTP sender) and its caller deletes it in the same lock hold as the
// row's outcome. A row that is still here at the next start means the desk stopped while the
// server may already have accepted the mail, so that mail must not be sent again on its own.
//
// `road` names who sent it ("outbox", "batch", "send", "touch", ...) and `item_id` the row of
// that road's own table (outbox id, draft id, ...); each road resolves its own rows at start.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::db {

class Connection;

struct SendHandover {
  std::string road;
  std::int64_t item_id = 0;
  std::string message_id;
  std::string mailbox;
  std::int64_t handed_at = 0;
};

// CREATE TABLE IF NOT EXISTS; throws AppError Db.
void ensure_send_handovers_table(Connection& conn);

// Writes (or rewrites) the record of `road`/`item_id`, creating the table when missing, and
// the mail's lasting line in `sent_record`. Throws AppError Db: a
// sender whose record could not be written must not let the mail go.
void record_send_handover(Connection& conn, std::string_view road, std::int64_t item_id,
                          std::string_view message_id, std::string_view mailbox, std::int64_t handed_at);

// Deletes the record of `road`/`item_id` when there is one. Throws AppError Db.
void clear_send_handover(Connection& conn, std::string_view road, std::int64_t item_id);

// The records of one road, by item id. Throws AppError Db.
std::vector<SendHandover> query_send_handovers(Connection& conn, std::string_view road);

}  // namespace taveno::db
