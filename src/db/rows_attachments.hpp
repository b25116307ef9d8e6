#pragma once
// Stored attachment lists (`attachments_json` of drafts and outbox rows) and the outbox list.
//
// A stored list that does not decode is NOT a list without attachments. A caller that sends a
// mail must fail that mail rather than send it without its files, and a caller that saves a
// draft must keep the stored text unless the user changed the attachments; neither may turn
// the failure into an empty list and send or save that. For the same reason there is no
// helper here that folds a failure into an empty list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/input_records.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {

// The stored text did not decode; `reason` says where, for the debug log of the caller.
struct AttachmentsUndecodable {
  std::string reason;
  bool operator==(const AttachmentsUndecodable&) const = default;
};

// Either the list in stored order or the decoding failure; never both, never a partial list.
using AttachmentsDecode = std::variant<std::vector<AttachmentInput>, AttachmentsUndecodable>;

// Decodes a stored list: a JSON array of objects (members in any order, other members skipped)
// or of arrays of exactly three strings (filename, mime, data_b64), with only white space after
// it. The Base64 is not checked. No log line, no store access.
AttachmentsDecode parse_attachments_json(std::string_view text);

// One outbox row as the outbox list shows it.
struct OutboxDto {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string to_addrs;
  std::string subject;
  std::int64_t send_at = 0;
  std::string status;
  std::optional<std::string> error;
  std::int64_t attach_count = 0;  // 0 also when the stored list does not decode: a count on screen only
  bool operator==(const OutboxDto&) const = default;
};

// The earliest due first. Rows a restore held are listed with their reason: the person must see
// them before they can go, and may cancel them.
inline constexpr const char* kOutboxQuery =
    "SELECT id, account_id, to_addrs, subject, send_at, status, error, attachments_json FROM outbox "
    "WHERE status IN ('pending','failed','sending','held') ORDER BY send_at ASC";

OutboxDto read_outbox_row(const Statement& row);
nlohmann::ordered_json to_json(const OutboxDto& row);
// The first row that does not read fails the list.
std::vector<OutboxDto> query_outbox(Connection& conn);

}  // namespace taveno::db
