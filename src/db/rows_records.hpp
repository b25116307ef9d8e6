#pragma once
// Records the page receives from send batches, Joplin notes, the draft list, the assistant's
// memories and the pinned files. The three store lists skip rows that do not read. Run the query
// functions on a connection whose store lock the caller holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.hpp"

namespace taveno::db {

// One draft of a send batch.
struct BatchItem {
  std::int64_t draft_id = 0;
  std::string state;
  std::optional<std::string> reason;
  std::string recipient;
  std::string subject;
  std::string first_line;
  std::optional<std::string> mailbox;
  std::optional<std::string> message_id;
  std::optional<std::int64_t> sent_at;
  std::optional<std::int64_t> bounced_at;
  bool operator==(const BatchItem&) const = default;
};

// One send batch with its drafts.
struct Batch {
  std::int64_t id = 0;
  std::string label;
  std::string state;
  std::int64_t max_per_day = 0;
  std::optional<std::int64_t> start_at;
  std::int64_t created_at = 0;
  std::optional<std::string> requested_by;
  std::optional<std::int64_t> approved_at;
  std::optional<std::string> approved_by;
  std::optional<std::int64_t> next_send_at;
  std::vector<BatchItem> items;
  bool operator==(const Batch&) const = default;
};

nlohmann::ordered_json to_json(const BatchItem& item);
nlohmann::ordered_json to_json(const Batch& batch);

// ?1 the batch.
inline constexpr const char* kBatchQuery =
    "SELECT id, label, state, max_per_day, start_at, created_at, requested_by, approved_at, approved_by, "
    "next_send_at FROM send_batches WHERE id = ?1";
// Reads one row of kBatchQuery with no items.
Batch read_batch_row(const Statement& row);

// ?1 the batch; by draft id. A draft that is gone gives an empty body.
inline constexpr const char* kBatchItemsQuery =
    "SELECT i.draft_id, i.state, i.reason, i.recipient, i.subject, COALESCE(d.body, ''), i.mailbox, "
    "i.message_id, "
    "i.sent_at, i.bounced_at FROM send_batch_items i LEFT JOIN drafts d ON d.id = i.draft_id WHERE "
    "i.batch_id = "
    "?1 ORDER BY i.draft_id";

// One row of kBatchItemsQuery: the item with first_line still empty, and the draft's body it
// is to be taken from.
struct BatchItemRow {
  BatchItem item;
  std::string body;
  bool operator==(const BatchItemRow&) const = default;
};
BatchItemRow read_batch_item_row(const Statement& row);

// One Joplin note.
struct JoplinNote {
  std::string id;
  std::string title;
  std::string parent_id;
  std::int64_t updated_time = 0;
  std::string body;
  bool operator==(const JoplinNote&) const = default;
};

// From a note object of the Web Clipper service: '' for a missing or non-text string field, 0
// for a missing or non-integer updated_time.
JoplinNote joplin_note_from_json(const nlohmann::json& note);
nlohmann::ordered_json to_json(const JoplinNote& note);

// One entry of the draft list.
struct DraftListItem {
  std::int64_t id = 0;
  std::optional<std::int64_t> account_id;
  std::string to;
  std::string subject;
  std::string snippet;  // the first 140 characters of the body
  std::int64_t attach_count = 0;
  std::int64_t updated_at = 0;
  bool operator==(const DraftListItem&) const = default;
};

inline constexpr std::size_t kDraftSnippetChars = 140;

// Newest change first.
inline constexpr const char* kDraftListQuery =
    "SELECT id, account_id, to_addrs, subject, substr(body, 1, 600), CASE WHEN json_valid(attachments_json) "
    "THEN "
    "json_array_length(attachments_json) ELSE 0 END, updated_at FROM drafts ORDER BY updated_at DESC";

DraftListItem read_draft_list_row(const Statement& row);
nlohmann::ordered_json to_json(const DraftListItem& item);
std::vector<DraftListItem> query_draft_list(Connection& conn);

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t n);

// One assistant memory.
struct MemoryDto {
  std::int64_t id = 0;
  std::string category;
  std::string subject;
  std::string text;
  std::string source;
  bool operator==(const MemoryDto&) const = default;
};

inline constexpr const char* kMemoryQuery =
    "SELECT id, category, subject, text, COALESCE(source,'') FROM memories ORDER BY id DESC";

MemoryDto read_memory_row(const Statement& row);
nlohmann::ordered_json to_json(const MemoryDto& memory);
std::vector<MemoryDto> query_memories(Connection& conn);

// One pinned file without its data.
struct PinnedFileDto {
  std::int64_t id = 0;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::string added_by;
  bool operator==(const PinnedFileDto&) const = default;
};

inline constexpr const char* kPinnedFileQuery =
    "SELECT id, filename, mime, size, COALESCE(added_by, '') FROM pinned_files ORDER BY filename COLLATE "
    "NOCASE";

PinnedFileDto read_pinned_file_row(const Statement& row);
nlohmann::ordered_json to_json(const PinnedFileDto& file);
std::vector<PinnedFileDto> query_pinned_files(Connection& conn);

}  // namespace taveno::db
