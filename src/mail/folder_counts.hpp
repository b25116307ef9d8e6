#pragma once
// The folders of one account with their message and unread counts, read from the server on a
// connection of the command's own. Nothing is stored: the sidebar asks again when it needs to.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/rows_folders.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail {

// Every folder the server lists and can open, in its listing order. A listing failure is thrown
// as AppError Imap with its causes; a folder that cannot be opened is left out, a failed unread
// search counts 0.
std::vector<db::FolderInfoDto> folder_counts(db::Db& db, std::int64_t account_id);

nlohmann::ordered_json folder_counts_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail
