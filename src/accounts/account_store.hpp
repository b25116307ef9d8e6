#pragma once
// Password mail accounts: their rows in `accounts` and their entries in the credential store.
// The store lock is held only around SQL, never across a credential-store call.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "db/input_records.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::accounts {

// The user name of the CalDAV password entry of an account.
std::string caldav_secret_user(std::int64_t account_id);

// Each account with its unread INBOX count, by id.
nlohmann::ordered_json list_accounts(db::Db& db);
// One account's settings, NULL columns as "", 993 and 587; no secret, key or auth kind.
nlohmann::ordered_json get_account(db::Db& db, std::int64_t account_id);
// Inserts the row first and only then stores the password, so a refused insert (an address
// that already has an account) never overwrites that account's password; a password that
// cannot be stored takes the new row away again. Gives the new id.
std::int64_t add_account(db::Db& db, const db::NewAccount& input);
// Writes a non-empty password under the row's key, a non-empty CalDAV password under
// "caldav-" + id, then the settings. A missing id fails before any secret is written.
void update_account(db::Db& db, std::int64_t account_id, const db::UpdateAccount& input);
// Removes the account with everything that refers to it, so that an account that later gets
// the same id meets none of it; then its password and CalDAV entries, and for a Microsoft
// account its refresh token unless another Microsoft account has the same address (case
// folded), ignoring failures.
void delete_account(db::Db& db, std::int64_t account_id);
// Message counts per account over INBOX and SENT, with a rolling seven-day window.
nlohmann::ordered_json account_stats(db::Db& db);

}  // namespace taveno::accounts
