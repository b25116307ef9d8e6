/*
 * Decodes attachment lists stored as JSON text and builds the outbox list. Rows of kOutboxQuery go
 * through read_outbox_row, which runs parse_attachments_json on the last column and keeps only the
 * length of the result; to_json then writes the record through its field table. The column numbers
 * follow the SELECT order in the header, so the two must change together.
 */
#include "db/rows_attachments.hpp"

#include "db/json_record.hpp"

// The list reader lives beside the AttachmentInput record table.
extern template void taveno::db::read_json_value(taveno::db::JsonCursor&,
                                                 std::vector<taveno::db::AttachmentInput>&);

namespace taveno::db {

template <>
struct JsonRecord<OutboxDto> {
  static constexpr std::string_view name = "OutboxDto";
  static constexpr auto fields =
      std::make_tuple(json_field("id", &OutboxDto::id, Presence::Required),
                      json_field("account_id", &OutboxDto::account_id, Presence::Required),
                      json_field("to_addrs", &OutboxDto::to_addrs, Presence::Required),
                      json_field("subject", &OutboxDto::subject, Presence::Required),
                      json_field("send_at", &OutboxDto::send_at, Presence::Required),
                      json_field("status", &OutboxDto::status, Presence::Required),
                      json_field("error", &OutboxDto::error, Presence::Optional),
                      json_field("attach_count", &OutboxDto::attach_count, Presence::Required));
};

AttachmentsDecode parse_attachments_json(std::string_view text) {
  try {
    // The desk's own stored list, whose files may be larger than any reply.
    return read_json<std::vector<AttachmentInput>>(text, ErrorPosition::Appended, kUnboundedBytes);
  } catch (const JsonReadError& e) {
    // A JsonReadError becomes a value here, so callers must check which alternative they hold
    // before using the list. Other exception types pass through.
    return AttachmentsUndecodable{e.text()};
  }
}

OutboxDto read_outbox_row(const Statement& row) {
  OutboxDto out;
  // The list is decoded only to be counted; its data is dropped at once.
  auto decoded = parse_attachments_json(row.column_text(7));
  // After a failed decode get_if returns null and attach_count keeps its initial 0. A stored list
  // of two files gives 2, and a stored [] gives 0 as well.
  if (auto* list = std::get_if<std::vector<AttachmentInput>>(&decoded)) {
    out.attach_count = static_cast<std::int64_t>(list->size());
  }
  out.id = row.column_int(0);
  out.account_id = row.column_int(1);
  out.to_addrs = row.column_text(2);
  out.subject = row.column_text(3);
  out.send_at = row.column_int(4);
  out.status = row.column_text(5);
  out.error = row.column_optional_text(6);
  return out;
}

nlohmann::ordered_json to_json(const OutboxDto& row) {
  return json_detail::write_record(row);
}

std::vector<OutboxDto> query_outbox(Connection& conn) {
  Statement stmt = conn.prepare(kOutboxQuery);
  return collect_rows(stmt, read_outbox_row);
}

}  // namespace taveno::db
