#pragma once
// Send-as aliases: other addresses an account may send as, with a From-line name.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "db/input_records.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::accounts {

inline constexpr const char* kNotAnAddressText = "That doesn't look like an email address.";
inline constexpr const char* kAlreadyAnInboxText =
    "That address is already one of your inboxes, so you can send from it directly — no alias needed.";

// Every alias, by account, then address.
nlohmann::ordered_json list_aliases(db::Db& db);
// Stores the address trimmed and lower-cased and the name trimmed; gives the alias id. With an
// id it renames that alias (keeping its account); without, it adds one or renames the account's
// alias of that address.
std::int64_t save_alias(db::Db& db, const db::AliasDto& input);
// Removes the alias; an id without a row is no error.
void delete_alias(db::Db& db, std::int64_t id);

}  // namespace taveno::accounts
