#pragma once
// The commands that move, copy, archive, delete and report stored mail. Moves and archiving ask
// the server first and delete the local rows only once it has moved them; deleting and marking
// as spam take the row out of the user's list first and then ask the server, answering its
// failure; a copy changes nothing locally. The store lock is held only around statements.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Connection;
class Db;
struct MsgRef;
}  // namespace taveno::db

namespace taveno::mail::moves {

inline constexpr const char* kNoDestination = "No destination folder was given.";

// Moves (copy false) or copies the referenced messages to `to`, one server command per
// (account, folder) group, and answers how many references were handled (a uid given twice
// counts twice). References already in `to` (ASCII case ignored) are left out. A failing group
// is logged and its error thrown; the groups before it stay done.
std::int64_t move_or_copy_refs(db::Db& db, const std::vector<db::MsgRef>& refs, const std::string& to,
                               bool copy);
// Moves the referenced messages back to INBOX; references in INBOX already are left out.
std::int64_t move_to_inbox_bulk(db::Db& db, const std::vector<db::MsgRef>& refs);

void archive_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);
// Moves the message back to INBOX on the server, then drops its row; a failure is logged and
// thrown, the row staying.
void move_to_inbox(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);
// Per (account, folder) group: drops the rows, then deletes on the server (to Trash, or for good
// in Trash), stopping at the first failing group. Answers how many references the server took
// (a uid given twice counts twice).
std::int64_t delete_bulk(db::Db& db, const std::vector<db::MsgRef>& refs);
// Delete and spam take the row out of the store first, then ask the server; when the server step
// fails the row is put back as it was (same id, flags and body) and the failure answered.
void delete_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

// At start, before any sync: rows a delete or move held out of the store during its server step
// when the desk was ended there go back (unless a row of the same message is stored again), so
// the next sync does not announce that mail as new; a message the server did remove keeps its
// row until it is deleted once more. Answers how many came back. Under the caller's store lock;
// throws the store's AppError.
std::int64_t put_back_held_messages(db::Connection& conn);
void mark_spam(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

// Deletes the one row of (account, folder, uid) under the store lock; no row is not an error.
void delete_local_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

nlohmann::ordered_json move_to_folder_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json copy_to_folder_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json move_to_inbox_bulk_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json archive_message_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_message_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json mark_spam_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json move_to_inbox_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_bulk_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::moves
