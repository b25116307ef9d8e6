#include "db/send_handovers.hpp"

#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

void ensure_send_handovers_table(Connection& conn) {
  conn.exec(sql::kCreateSendHandovers);
}

void record_send_handover(Connection& conn, std::string_view road, std::int64_t item_id,
                          std::string_view message_id, std::string_view mailbox, std::int64_t handed_at) {
  // The start-up step that creates the table is lenient; a store without it gets it here.
  ensure_send_handovers_table(conn);
  Statement stmt = conn.prepare(
      "INSERT OR REPLACE INTO send_handovers (road, item_id, message_id, mailbox, handed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  stmt.bind_all(road, item_id, message_id, mailbox, handed_at);
  stmt.run();
  // The lasting record of the mail (written by the sender a moment before, and gone again if the
  // send fails) learns which row sent it: a restored backup reads it to mark that row sent.
  conn.exec(sql::kCreateSentRecord);
  Statement record =
      conn.prepare("UPDATE sent_record SET mailbox = ?2, road = ?3, item_id = ?4 WHERE message_id = ?1");
  record.bind_all(message_id, mailbox, road, item_id);
  record.run();
}

void clear_send_handover(Connection& conn, std::string_view road, std::int64_t item_id) {
  Statement stmt = conn.prepare("DELETE FROM send_handovers WHERE road = ?1 AND item_id = ?2");
  stmt.bind_all(road, item_id);
  stmt.run();
}

std::vector<SendHandover> query_send_handovers(Connection& conn, std::string_view road) {
  Statement stmt = conn.prepare(
      "SELECT road, item_id, message_id, mailbox, handed_at FROM send_handovers WHERE road = ?1 "
      "ORDER BY item_id");
  stmt.bind_all(road);
  return collect_rows(stmt, [](const Statement& row) {
    return SendHandover{row.column_text(0), row.column_int(1), row.column_text(2), row.column_text(3),
                        row.column_int(4)};
  });
}

}  // namespace taveno::db
