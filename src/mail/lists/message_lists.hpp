#pragma once
// The page's reads over the local store: the flat message list of a folder, the messages of one
// conversation, the unread badge, the spam count and the list of snoozes, plus ending a snooze.
// Each runs one statement, under the store lock or, for the flat list, which a large limit makes
// read a whole folder, beside it on a reading connection (db::read_db); none touches a mail
// server.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/rows_messages.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::lists {

inline constexpr std::int64_t kDefaultListLimit = 200;

// These statements run on every click and must keep their plans: the list over
// idx_msg_list (account, folder, date), the unread count over the partial idx_msg_inbox_unseen.
// No other index on messages may be added that the planner would prefer for them.
//
// The list of one account reads its folder's newest rows straight off idx_msg_list and stops at
// the limit. Among equal dates the lower id comes first, as the index holds them.
// ?1 folder key, ?2 account id, ?3 limit.
inline constexpr const char* kListMessagesQuery =
    "SELECT id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), from_addr, "
    "''), "
    "COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), COALESCE(date_ts,0), seen, flagged, "
    "answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), COALESCE(invite,0) FROM messages WHERE "
    "account_id = ?2 AND folder = ?1 AND NOT EXISTS (SELECT 1 FROM snoozed s WHERE "
    "s.account_id = messages.account_id AND s.folder = messages.folder AND s.uid = messages.uid) ORDER BY "
    "date_ts DESC, id LIMIT ?3";

// The list across every account: idx_msg_list leads with the account, so no walk of it yields
// one folder newest first. Each account's newest rows are taken off the index as above (the
// accounts found by stepping through the index's first column, so a row whose account is gone
// is still listed), and only those few are sorted together: among equal dates the lower account
// first, then the lower id, the order the whole folder sorted by date alone gave.
// ?1 folder key, ?2 limit.
inline constexpr const char* kListAllAccountsQuery =
    "WITH RECURSIVE acct(account) AS (SELECT (SELECT MIN(account_id) FROM messages) UNION ALL SELECT "
    "(SELECT MIN(account_id) FROM messages WHERE account_id > acct.account) FROM acct WHERE acct.account IS "
    "NOT NULL) "
    "SELECT id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), from_addr, "
    "''), "
    "COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), COALESCE(date_ts,0), seen, flagged, "
    "answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), COALESCE(invite,0) FROM acct CROSS JOIN "
    "messages WHERE messages.id IN (SELECT m.id FROM messages m WHERE m.account_id = acct.account AND "
    "m.folder "
    "= ?1 AND NOT EXISTS (SELECT 1 FROM snoozed s WHERE s.account_id = m.account_id AND s.folder = "
    "m.folder AND s.uid = m.uid) ORDER BY m.date_ts DESC, m.id LIMIT ?2) ORDER BY date_ts DESC, "
    "account_id, id LIMIT ?2";

// ?1 account id, ?2 thread key; the oldest 500 of the conversation. A message's key is its
// thread key, else its Message-ID, else "uid:" and its uid; each of the three is looked up on
// its own index (the last among the few rows without a Message-ID), since no index holds the
// key itself, and only the conversation's rows are sorted.
inline constexpr const char* kThreadMessagesQuery =
    "SELECT id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), from_addr, "
    "''), "
    "COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), COALESCE(date_ts,0), seen, flagged, "
    "answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), COALESCE(invite,0), "
    "COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), 'uid:'||uid), 1 FROM messages WHERE id IN ("
    "SELECT id FROM messages WHERE account_id = ?1 AND thread_key = ?2 AND thread_key <> '' "
    "UNION ALL SELECT id FROM messages WHERE account_id = ?1 AND message_id = ?2 AND message_id <> '' AND "
    "COALESCE(thread_key,'') = '' "
    "UNION ALL SELECT id FROM messages WHERE account_id = ?1 AND message_id IS NULL AND "
    "COALESCE(thread_key,'') = '' AND 'uid:'||uid = ?2 "
    "UNION ALL SELECT id FROM messages WHERE account_id = ?1 AND message_id = '' AND "
    "COALESCE(thread_key,'') = '' AND 'uid:'||uid = ?2) "
    "ORDER BY date_ts ASC, id ASC LIMIT 500";

inline constexpr const char* kInboxUnreadQuery =
    "SELECT COUNT(*) FROM messages WHERE folder = 'INBOX' AND seen = 0 AND NOT EXISTS (SELECT 1 FROM snoozed "
    "s "
    "WHERE s.account_id = messages.account_id AND s.folder = messages.folder AND s.uid = messages.uid)";

// Per account over idx_msg_unseen (account, folder), as the list steps through the accounts.
inline constexpr const char* kSpamCountQuery =
    "WITH RECURSIVE acct(account) AS (SELECT (SELECT MIN(account_id) FROM messages) UNION ALL SELECT "
    "(SELECT MIN(account_id) FROM messages WHERE account_id > acct.account) FROM acct WHERE acct.account IS "
    "NOT NULL) "
    "SELECT COUNT(*) FROM acct CROSS JOIN messages m WHERE m.account_id = acct.account AND m.folder = 'SPAM'";

// Newest first; snoozed messages are left out. With an account the folder is first mapped to the
// store's key (the account's Sent server name finds the "SENT" rows); without one it is taken
// literally. A limit of 0 lists nothing, a negative one every row.
std::vector<db::MessageDto> list_messages(db::Db& db, std::optional<std::int64_t> account_id,
                                          const std::string& folder, std::int64_t limit);

// The account's messages of one conversation in every folder, snoozed ones included, oldest first
// (lower id first among equal dates), at most the oldest 500.
std::vector<db::MessageDto> thread_messages(db::Db& db, std::int64_t account_id,
                                            const std::string& thread_key);

// Unread, unsnoozed INBOX messages of every account.
std::int64_t count_inbox_unread(db::Db& db);
// SPAM messages of every account, read ones included.
std::int64_t spam_local_count(db::Db& db);

// Every snooze, soonest wake time first.
std::vector<db::SnoozedDto> list_snoozed(db::Db& db);
// Ends the snooze of one message at once, leaving its read state as it is; nothing happens when
// the message is not snoozed.
void unsnooze_message(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

nlohmann::ordered_json list_messages_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json thread_messages_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json count_inbox_unread_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json spam_local_count_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_snoozed_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json unsnooze_message_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::lists
