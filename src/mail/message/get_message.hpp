#pragma once
// Opening one stored message: the stored body when there is one, else the message fetched from
// the server, parsed and stored. A body stored before the row kept its header-derived fields
// (unsubscribe target, invite flag, attachment list) is fetched once more to fill them in,
// without ever keeping the user from the cached body.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "db/rows_messages.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::message {

// The full message `id`. `ahead` marks the page's prefetch, which uses the account's other
// shared connection. Throws AppError: "message_gone:" + id for an id with no row, the account's
// or the fetch's failure when no body is cached. Never call it under the store lock.
db::MessageDto get_message(db::Db& db, std::int64_t id, bool ahead);

nlohmann::ordered_json get_message_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::message
