/*
 * Tallies past mail to and from a given list of addresses. The addresses become zeroed entries
 * first, then two statements on one reading connection fill them in: a pass over sent mail adds to
 * the sent fields, and a grouped count of senders sets the received ones. Both passes match on
 * lower-cased text, so the entries must hold lower-cased addresses before the store is read.
 */
#include "mail/lists/contact_history.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/folder_names.hpp"
#include "mail/sync/conversations.hpp"

namespace taveno::mail::lists {
namespace {

// The statement narrows the rows to likely Sent folders; is_sent_folder_name has the last word.
std::string sent_query() {
  // A message without a date reads as 0: it still raises the sent count but can't move
  // last_sent_ts, which starts at 0.
  return "SELECT folder, LOWER(COALESCE(to_addrs,'')), COALESCE(date_ts,0) FROM messages WHERE to_addrs IS "
         "NOT NULL AND to_addrs <> '' AND " +
         sent_folder_sql("folder");
}

constexpr const char* kReceivedQuery =
    "SELECT LOWER(from_addr), COUNT(*), MAX(COALESCE(date_ts,0)) FROM messages WHERE from_addr IS NOT NULL "
    "GROUP BY LOWER(from_addr)";

}  // namespace

nlohmann::ordered_json to_json(const ContactHistory& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["email"] = entry.email;
  out["sent_count"] = entry.sent_count;
  out["last_sent_ts"] = entry.last_sent_ts;
  out["received_count"] = entry.received_count;
  out["last_received_ts"] = entry.last_received_ts;
  return out;
}

std::vector<ContactHistory> contact_history(db::Db& db, const std::vector<std::string>& emails) {
  // The addresses are read before the store is, and the store on a reading connection: a long
  // list of addresses, or Sent over a large mailbox, then stops nobody else.
  std::vector<ContactHistory> entries;
  sync::ParsedAddresses parsed(emails);
  while (std::optional<std::string> address = parsed.next_parsed_address()) {
    const bool seen = std::any_of(entries.begin(), entries.end(),
                                  [&](const ContactHistory& e) { return e.email == *address; });
    // Counts start at zero here, so an address the store has never seen still gets its entry in
    // the answer.
    if (!seen) entries.push_back(ContactHistory{*address});
  }
  if (entries.empty()) return entries;
  return db::read_db(db, [&](db::Connection& conn) {
    db::Statement sent = conn.prepare(sent_query());
    while (sent.step()) {
      const std::string folder = sent.column_text(0);
      const std::string recipients = sent.column_text(1);
      const std::int64_t date = sent.column_int(2);
      if (!is_sent_folder_name(folder)) continue;
      for (ContactHistory& entry : entries) {
        // One message to two of the listed people counts once for each of them.
        if (recipients.find(entry.email) == std::string::npos) continue;
        ++entry.sent_count;
        entry.last_sent_ts = std::max(entry.last_sent_ts, date);
      }
    }

    db::Statement received = conn.prepare(kReceivedQuery);
    while (received.step()) {
      const std::string sender = received.column_text(0);
      for (ContactHistory& entry : entries) {
        if (entry.email != sender) continue;
        // Assigned, not added: grouping by the lower-cased sender yields at most one row for an
        // entry.
        entry.received_count = received.column_int(1);
        entry.last_received_ts = received.column_int(2);
      }
    }
    return entries;
  });
}

nlohmann::ordered_json contact_history_command(const core::Args& args, core::Ctx& ctx) {
  nlohmann::json out = nlohmann::json::array();
  for (const ContactHistory& entry : contact_history(ctx.db(), args.texts("emails"))) {
    // Passing through plain json sorts the keys by name, so the reply carries "email",
    // "last_received_ts", "last_sent_ts" and so on, not the order to_json wrote.
    out.push_back(nlohmann::json(to_json(entry)));
  }
  return out;
}

}  // namespace taveno::mail::lists
