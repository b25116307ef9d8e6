#pragma once
// The user's inbox rules applied to the new INBOX messages of a sync pass: the first enabled rule
// whose text matches decides, on the server first and in the store only once the server took it.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "mail/mail_account.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// One stored rule as the sync reads it.
struct InboxRule {
  std::string match_field;
  std::string match_op;
  std::string match_value;
  std::string action;
  std::string action_arg;
};

// Whether the rule's value (trimmed, lower-cased; blank never matches) matches the item's text
// of its field (lower-cased, not trimmed) under its operation.
bool rule_matches(const InboxRule& rule, const NewMailItem& item);

// Runs the enabled rules over the items in listing order and answers the uids some rule
// matched, whatever its action did. Server failures are dropped without a line; the rules never
// fail the pass. Takes the store lock only around statements.
std::unordered_set<std::int64_t> run_inbox_rules(db::Db& db, const MailAccount& account,
                                                 const std::vector<NewMailItem>& items);

}  // namespace taveno::mail::sync
