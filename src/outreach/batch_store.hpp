#pragma once
// Send batches: lists of the outside AI client's drafts that the person approves once and the
// scheduler sends at a paced rate. The two tables are made on first use, not at start-up; every
// reader calls ensure_batch_tables under the store lock first.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_records.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::outreach {

// The road name of a batch draft's hand-over record (item id: the draft id).
inline constexpr const char* kBatchRoad = "batch";

// The reason of a pending item found with a hand-over record at start whose draft was not
// recorded as sent.
inline constexpr const char* kHandedOverReason =
    "the app was closed while it was being handed to the mail server, so it may already have gone out; "
    "check Sent before sending it yourself, it is still in Drafts";

// CREATE TABLE IF NOT EXISTS send_batches, send_batch_items. Throws AppError Db.
void ensure_batch_tables(db::Connection& conn);

// The batch with its items by ascending draft id, each with its draft's current first line;
// nothing when no batch has that id. A single item row that does not read is left out.
// Throws AppError Db.
std::optional<db::Batch> load_batch(db::Connection& conn, std::int64_t batch_id);

// The open batch (awaiting, approved or paused) the draft waits in as a pending item: that batch
// would send it. Nothing when none holds it. Throws AppError Db, also when the batch tables do not
// exist yet.
std::optional<std::int64_t> open_batch_holding(db::Connection& conn, std::int64_t draft_id);

// The preview line of a draft body: the first line that is neither empty nor a greeting ("hi ",
// "hello", "dear ", "bonjour", in any case), trimmed, cut to 160 characters; '' when none.
std::string batch_item_first_line(std::string_view body);

// From pieces[pos] on, the next address: a piece trimmed, the text inside its first "<" ... ">"
// when "<" comes first, lower-cased; empty pieces passed over. Advances `pos` past the piece it
// answers; nothing when the pieces run out.
std::optional<std::string> first_recipient_address(const std::vector<std::string>& pieces, std::size_t& pos);

// The draft's fingerprint: SHA-256, in 64 lower-case hex digits, over its nine sending fields,
// each as its byte length, ":", the text, "|". Nothing when the draft row is gone or does not
// read. Under the store lock.
std::optional<std::string> draft_fingerprint(db::Connection& conn, std::int64_t draft_id);
// The hashed input of those nine texts, for the fingerprint and its checks.
std::string fingerprint_input(const std::vector<std::string>& fields);
std::string sha256_hex(std::string_view bytes);

// At start, before any task runs: a pending batch item with a hand-over record becomes 'sent'
// (the drafts_gone Message-ID and time, the recorded mailbox) when its draft was recorded as
// sent, else 'skipped' with kHandedOverReason; the batch records are then spent. Nothing when
// the batch tables do not exist. Throws AppError Db.
void resolve_batch_handovers(db::Connection& conn);

// Every open batch and every batch changed in the last 7 days, newest first, at most 20.
std::vector<db::Batch> batches_list(db::Db& db);

nlohmann::ordered_json batches_list_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::outreach
