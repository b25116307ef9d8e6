#include "mail/sync/inbox_rules.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/moves/server_moves.hpp"
#include "mail/sync/read_state.hpp"

namespace taveno::mail::sync {
namespace {

std::string text_of(const std::string& field, const NewMailItem& item) {
  if (field == "from") return item.from_addr;
  if (field == "subject") return item.subject;
  if (field == "to") return item.to_addrs;
  return item.from_addr + " " + item.subject + " " + item.to_addrs;
}

std::vector<InboxRule> load_rules(db::Db& db) {
  try {
    return db::lock_db(db, [](db::Connection& conn) {
      std::vector<InboxRule> rules;
      try {
        for (db::EnabledRuleRow& row : db::query_enabled_rules(conn))
          rules.push_back({std::move(row.match_field), std::move(row.match_op), std::move(row.match_value),
                           std::move(row.action), std::move(row.action_arg)});
      } catch (const core::AppError&) {
        rules.clear();
      }
      return rules;
    });
  } catch (const core::AppError&) {
    // A poisoned store: no rule runs in this pass.
    return {};
  }
}

// The store's half of an action, after the server took it; its failure is of no consequence. A
// mark the action pushed is kept as set on the desk until a listing shows it, so a server that
// shows other sessions the flag late does not have the next pass take it away.
void mirror(db::Db& db, const char* sql, std::int64_t account_id, std::int64_t uid,
            std::optional<std::pair<imap::MailFlag, bool>> pushed = std::nullopt) {
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(sql);
      stmt.bind_all(account_id, uid);
      stmt.run();
      if (pushed) {
        mark_pending_set(conn, account_id, "INBOX", uid, pushed->first, pushed->second);
        mark_pending_pushed(conn, account_id, "INBOX", uid, pushed->first, pushed->second);
      }
    });
  } catch (const core::AppError&) {
    // The server holds the change; the next listing brings the row in step where it can.
  }
}

constexpr const char* kDeleteInboxRow =
    "DELETE FROM messages WHERE account_id=?1 AND folder='INBOX' AND uid=?2";

void apply(db::Db& db, const MailAccount& account, const InboxRule& rule, std::int64_t uid) {
  const std::string& action = rule.action;
  try {
    if (action == "read" || action == "unread") {
      const bool seen = action == "read";
      push_seen_flag(account, "INBOX", uid, seen);
      mirror(db,
             seen ? "UPDATE messages SET seen=1 WHERE account_id=?1 AND folder='INBOX' AND uid=?2"
                  : "UPDATE messages SET seen=0 WHERE account_id=?1 AND folder='INBOX' AND uid=?2",
             account.id, uid, std::pair{imap::MailFlag::Seen, seen});
    } else if (action == "star") {
      push_flags_to_imap(account, "INBOX", uid, imap::MailFlag::Flagged, true);
      mirror(db, "UPDATE messages SET flagged=1 WHERE account_id=?1 AND folder='INBOX' AND uid=?2",
             account.id, uid, std::pair{imap::MailFlag::Flagged, true});
    } else if (action == "spam") {
      moves::imap_move_to_spam(account, "INBOX", uid);
      mirror(db, kDeleteInboxRow, account.id, uid);
    } else if (action == "trash") {
      moves::trash_message_task(account, "INBOX", uid);
      mirror(db, kDeleteInboxRow, account.id, uid);
    } else if (action == "move") {
      const std::string target(core::trim_white_space(rule.action_arg));
      if (target.empty()) {
        core::append_debug_log("rule '" + core::escape_for_log(rule.match_value) +
                               "': file-it with no folder set — skipped");
        return;
      }
      // Filing into INBOX itself would give the message a new number there, and the next pass
      // would take it for new mail and file it again, every pass.
      if (core::ascii_lower(target) == "inbox") return;
      moves::imap_move_refs(account, "INBOX", target, {uid});
      mirror(db, kDeleteInboxRow, account.id, uid);
    } else if (action == "fyi") {
      mirror(db,
             "INSERT OR IGNORE INTO todo_hidden (account_id, folder, uid, message_id) VALUES "
             "(?1,'INBOX',?2,NULL)",
             account.id, uid);
    }
  } catch (const core::AppError&) {
    // Decided by the sync on its own: a refused or failed server step leaves the message as it
    // is and is not retried, since the message is no longer new at the next pass.
  }
}

}  // namespace

bool rule_matches(const InboxRule& rule, const NewMailItem& item) {
  const std::string value = core::unicode_lower(core::trim_white_space(rule.match_value));
  if (value.empty()) return false;
  const std::string text = core::unicode_lower(text_of(rule.match_field, item));
  if (rule.match_op == "is") return text == value;
  if (rule.match_op == "starts") return text.starts_with(value);
  if (rule.match_op == "ends") return text.ends_with(value);
  return text.find(value) != std::string::npos;
}

std::unordered_set<std::int64_t> run_inbox_rules(db::Db& db, const MailAccount& account,
                                                 const std::vector<NewMailItem>& items) {
  std::unordered_set<std::int64_t> matched;
  const std::vector<InboxRule> rules = load_rules(db);
  if (rules.empty()) return matched;
  for (const NewMailItem& item : items) {
    for (const InboxRule& rule : rules) {
      if (!rule_matches(rule, item)) continue;
      matched.insert(item.uid);
      apply(db, account, rule, item.uid);
      break;
    }
  }
  return matched;
}

}  // namespace taveno::mail::sync
