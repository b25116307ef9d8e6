#pragma once
// The read and answered marks as the page sets them. A read mark is stored and queued at once
// and follows to the server in the background; an answered mark is stored only once the server
// has it, so the list never shows an answer the server does not know of.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// Stores and queues the read state, loads the account (answering its failure, the local change
// staying) and starts push_read_flag_task on the command pool without waiting for it.
void mark_read(const std::shared_ptr<db::Db>& db, std::int64_t account_id, const std::string& folder,
               std::int64_t uid, bool seen);
// Adds \Answered on the server, then stores answered and its time; a server failure is thrown
// and leaves the row as it was.
void mark_answered(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

nlohmann::ordered_json mark_read_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json mark_read_bulk_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json mark_answered_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
