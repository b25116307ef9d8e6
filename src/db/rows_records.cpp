/*
 * Builds the records for send batches, Joplin notes, drafts, memories and pinned files, and writes
 * them as JSON with the field tables at the top. Drafts, memories and pinned files are also
 * queried here, through collect_rows_skipping. A batch comes in parts: read_batch_row leaves items
 * empty, and read_batch_item_row returns each item beside the draft body, so items and first_line
 * are still to be filled after reading. Joplin notes come from parsed JSON instead of a statement.
 */
#include "db/rows_records.hpp"

#include <limits>

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;
}  // namespace

template <>
struct JsonRecord<BatchItem> {
  static constexpr std::string_view name = "BatchItem";
  static constexpr auto fields = std::make_tuple(
      json_field("draft_id", &BatchItem::draft_id, kReq), json_field("state", &BatchItem::state, kReq),
      json_field("reason", &BatchItem::reason, kOpt), json_field("recipient", &BatchItem::recipient, kReq),
      json_field("subject", &BatchItem::subject, kReq),
      json_field("first_line", &BatchItem::first_line, kReq),
      json_field("mailbox", &BatchItem::mailbox, kOpt),
      json_field("message_id", &BatchItem::message_id, kOpt),
      json_field("sent_at", &BatchItem::sent_at, kOpt),
      json_field("bounced_at", &BatchItem::bounced_at, kOpt));
};

// items nests BatchItem records, whose own field table stands above. The Optional entries are
// those whose members are std::optional.
template <>
struct JsonRecord<Batch> {
  static constexpr std::string_view name = "Batch";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &Batch::id, kReq), json_field("label", &Batch::label, kReq),
      json_field("state", &Batch::state, kReq), json_field("max_per_day", &Batch::max_per_day, kReq),
      json_field("start_at", &Batch::start_at, kOpt), json_field("created_at", &Batch::created_at, kReq),
      json_field("requested_by", &Batch::requested_by, kOpt),
      json_field("approved_at", &Batch::approved_at, kOpt),
      json_field("approved_by", &Batch::approved_by, kOpt),
      json_field("next_send_at", &Batch::next_send_at, kOpt), json_field("items", &Batch::items, kReq));
};

template <>
struct JsonRecord<JoplinNote> {
  static constexpr std::string_view name = "JoplinNote";
  static constexpr auto fields =
      std::make_tuple(json_field("id", &JoplinNote::id, kReq), json_field("title", &JoplinNote::title, kReq),
                      json_field("parent_id", &JoplinNote::parent_id, kReq),
                      json_field("updated_time", &JoplinNote::updated_time, kReq),
                      json_field("body", &JoplinNote::body, kReq));
};

template <>
struct JsonRecord<DraftListItem> {
  static constexpr std::string_view name = "DraftListItem";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &DraftListItem::id, kReq), json_field("account_id", &DraftListItem::account_id, kOpt),
      json_field("to", &DraftListItem::to, kReq), json_field("subject", &DraftListItem::subject, kReq),
      json_field("snippet", &DraftListItem::snippet, kReq),
      json_field("attach_count", &DraftListItem::attach_count, kReq),
      json_field("updated_at", &DraftListItem::updated_at, kReq));
};

template <>
struct JsonRecord<MemoryDto> {
  static constexpr std::string_view name = "MemoryDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &MemoryDto::id, kReq), json_field("category", &MemoryDto::category, kReq),
      json_field("subject", &MemoryDto::subject, kReq), json_field("text", &MemoryDto::text, kReq),
      json_field("source", &MemoryDto::source, kReq));
};

template <>
struct JsonRecord<PinnedFileDto> {
  static constexpr std::string_view name = "PinnedFileDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &PinnedFileDto::id, kReq), json_field("filename", &PinnedFileDto::filename, kReq),
      json_field("mime", &PinnedFileDto::mime, kReq), json_field("size", &PinnedFileDto::size, kReq),
      json_field("added_by", &PinnedFileDto::added_by, kReq));
};

nlohmann::ordered_json to_json(const BatchItem& item) {
  return json_detail::write_record(item);
}
nlohmann::ordered_json to_json(const Batch& batch) {
  return json_detail::write_record(batch);
}

// Columns that may be NULL are read as optionals, so a batch without a start or approval time
// stays distinct from one with time 0.
Batch read_batch_row(const Statement& row) {
  Batch b;
  b.id = row.column_int(0);
  b.label = row.column_text(1);
  b.state = row.column_text(2);
  b.max_per_day = row.column_int(3);
  b.start_at = row.column_optional_int(4);
  b.created_at = row.column_int(5);
  b.requested_by = row.column_optional_text(6);
  b.approved_at = row.column_optional_int(7);
  b.approved_by = row.column_optional_text(8);
  b.next_send_at = row.column_optional_int(9);
  return b;
}

// Column 5 is the draft's body and goes beside the item, not into it; the columns around it fill
// the item. Inserting a column into kBatchItemsQuery shifts each index after it.
BatchItemRow read_batch_item_row(const Statement& row) {
  BatchItemRow r;
  r.item.draft_id = row.column_int(0);
  r.item.state = row.column_text(1);
  r.item.reason = row.column_optional_text(2);
  r.item.recipient = row.column_text(3);
  r.item.subject = row.column_text(4);
  r.body = row.column_text(5);
  r.item.mailbox = row.column_optional_text(6);
  r.item.message_id = row.column_optional_text(7);
  r.item.sent_at = row.column_optional_int(8);
  r.item.bounced_at = row.column_optional_int(9);
  return r;
}

// Accepts any JSON value: one that is not an object gives a note with empty texts and time 0. Each
// field falls back on its own, so one of the wrong type does not cost the others.
JoplinNote joplin_note_from_json(const nlohmann::json& note) {
  auto text = [&](const char* key) -> std::string {
    if (!note.is_object()) return {};
    auto it = note.find(key);
    return it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  JoplinNote out{text("id"), text("title"), text("parent_id"), 0, text("body")};
  if (note.is_object()) {
    auto it = note.find("updated_time");
    if (it != note.end()) {
      // The unsigned test has to come first, because is_number_integer is also true for unsigned
      // values and would let a large one through unchecked. A fraction such as 1.5 fails both
      // tests and leaves 0.
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // 9223372036854775807 is the largest value that fits; one more leaves updated_time at 0
        // instead of turning negative.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out.updated_time = static_cast<std::int64_t>(u);
        }
      } else if (it->is_number_integer()) {
        out.updated_time = it->get<std::int64_t>();
      }
    }
  }
  return out;
}

nlohmann::ordered_json to_json(const JoplinNote& note) {
  return json_detail::write_record(note);
}

// Counts the bytes that start a character and cuts before the start of character n + 1. For "aéb"
// (61 C3 A9 62) and n = 2, the starts at 0 and 1 are counted, A9 is passed over, and the start at
// 3 ends the loop, giving the three bytes of "aé". Text with n characters or fewer comes back
// whole.
std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // A byte that does not continue a sequence starts the next character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the continuation bytes of the last kept character are already
      // behind i and no sequence is split.
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

DraftListItem read_draft_list_row(const Statement& row) {
  DraftListItem d;
  d.id = row.column_int(0);
  d.account_id = row.column_optional_int(1);
  d.to = row.column_text(2);
  d.subject = row.column_text(3);
  // The query has already cut the body to 600 characters, which is more than the 140 kept here, so
  // long bodies are not copied whole. The result owns its text and does not depend on the
  // column's.
  d.snippet = first_code_points(row.column_text(4), kDraftSnippetChars);
  d.attach_count = row.column_int(5);
  d.updated_at = row.column_int(6);
  return d;
}

nlohmann::ordered_json to_json(const DraftListItem& item) {
  return json_detail::write_record(item);
}

std::vector<DraftListItem> query_draft_list(Connection& conn) {
  Statement stmt = conn.prepare(kDraftListQuery);
  return collect_rows_skipping(stmt, read_draft_list_row);
}

// Four text columns in a row fill four string members by position, so the order in kMemoryQuery
// must follow the order in MemoryDto.
MemoryDto read_memory_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_text(2), row.column_text(3), row.column_text(4)};
}

nlohmann::ordered_json to_json(const MemoryDto& memory) {
  return json_detail::write_record(memory);
}

std::vector<MemoryDto> query_memories(Connection& conn) {
  Statement stmt = conn.prepare(kMemoryQuery);
  return collect_rows_skipping(stmt, read_memory_row);
}

// size is read from its own column; the query does not select the file's contents, so listing does
// not load them.
PinnedFileDto read_pinned_file_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_text(2), row.column_int(3), row.column_text(4)};
}

nlohmann::ordered_json to_json(const PinnedFileDto& file) {
  return json_detail::write_record(file);
}

std::vector<PinnedFileDto> query_pinned_files(Connection& conn) {
  Statement stmt = conn.prepare(kPinnedFileQuery);
  return collect_rows_skipping(stmt, read_pinned_file_row);
}

}  // namespace taveno::db
