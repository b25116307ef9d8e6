#pragma once
// Drafts: the unsent mail of compose windows and of the outside AI client, in the `drafts`
// table, and the record of drafts that left it (`drafts_gone`). The table guard and the gone
// record are shared with the AI's draft tools, which call them under the store lock as the
// page's commands do.
//
// Draft ids are never reused, and an update of a removed draft answers "draft_gone" instead of
// bringing it back: a compose window, the Drafts view and the AI can all hold the same draft.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_records.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::compose {

// The answer of a save whose draft was sent or deleted meanwhile; the page looks for it.
inline constexpr const char* kDraftGoneText = "draft_gone";

// Creates `drafts` when missing, adds `author` to an older table (a failing ALTER is ignored),
// then makes sure of `drafts_gone` and the never-reused ids. Call it under the store lock before
// any other draft statement. Throws AppError Db.
void ensure_drafts_table(db::Connection& conn);

// Writes the `drafts_gone` row of draft `id` with its author and subject, the time now and the
// message id (trimmed; blank or none stores NULL). Answers false, writing nothing, when the
// draft does not exist. Leaves the draft row to the caller. Under the store lock; throws AppError Db.
bool record_draft_gone(db::Connection& conn, std::int64_t id, const std::string& outcome,
                       const std::optional<std::string>& message_id);

// What every read of one draft answers first: its words and where it goes.
struct DraftHead {
  std::int64_t id = 0;
  std::optional<std::int64_t> account_id;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
};

// One draft whole, as the compose window reopens it.
struct DraftFull {
  DraftHead head;
  std::vector<db::AttachmentInput> attachments;  // none when the stored list does not read
  std::int64_t updated_at = 0;
};
nlohmann::ordered_json to_json(const DraftFull& draft);

// A draft's words with only the names, types and sizes of its attachments.
struct DraftText {
  DraftHead head;
  std::vector<db::DraftAttachmentMeta> attachments;
  std::int64_t updated_at = 0;
};
nlohmann::ordered_json to_json(const DraftText& draft);

// Inserts (no id) or updates (id) a draft and answers its id; `author` is never written. An
// update of a removed draft throws AppError Refused "draft_gone" and writes nothing. When the
// stored list of an updated draft does not read and the input brings no attachments, the stored
// text is kept as it is (the window opened the draft without them) and a line is logged.
std::int64_t save_draft(db::Db& db, const db::DraftInput& input);
DraftFull get_draft(db::Db& db, std::int64_t id);
// Newest change first. Makes sure of the table under the store lock, then reads the list beside
// it (db::read_db): counting attachments reads their stored text.
std::vector<db::DraftListItem> list_drafts(db::Db& db);
// Records what became of the draft ('sent' only for the exact outcome "sent", which alone
// keeps the message id; otherwise 'deleted_by_person'), then deletes it. An unknown id is no error.
void delete_draft(db::Db& db, std::int64_t id, const std::optional<std::string>& outcome,
                  const std::optional<std::string>& message_id);
DraftText get_draft_text(db::Db& db, std::int64_t id);
std::vector<db::AttachmentInput> get_draft_attachments(db::Db& db, std::int64_t id);

nlohmann::ordered_json save_draft_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json get_draft_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_drafts_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_draft_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json get_draft_text_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json get_draft_attachments_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::compose
