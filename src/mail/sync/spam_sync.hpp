#pragma once
// The local folder "SPAM" made a copy of the newest 120 messages of the account's Junk folder.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// Lists the newest 120 messages of the account's Junk folder, writes them under "SPAM" and, when
// at least one was listed, deletes the account's other "SPAM" rows. Answers the number listed.
// A server that cannot be reached, has no Junk folder or refuses the listing answers 0 and
// changes nothing; only the account row and the store fail it.
std::uint64_t sync_spam(db::Db& db, std::int64_t account_id);

// The page's `sync_spam` (accountId).
nlohmann::ordered_json sync_spam_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
