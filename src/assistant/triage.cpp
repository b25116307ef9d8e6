#include "assistant/triage.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "assistant/json_rows.hpp"
#include "core/app_error.hpp"
#include "core/mail_text.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/rows_query.hpp"
#include "db/sqlite.hpp"

namespace taveno::assistant {

namespace {

constexpr std::int64_t kDefaultTodoLimit = 2000;
constexpr const char* kAutomatedReason = "Receipt / automated sender";

// Local parts of mail that informs rather than asks: receipts, statements, alerts.
constexpr std::array<std::string_view, 12> kTransactionalWords = {
    "billing", "invoice", "receipt", "receipts", "statement", "statements",
    "alert",   "alerts",  "updates", "notify",   "confirm",   "payments"};

using Counts = std::unordered_map<std::string, std::int64_t>;

// Keys are addresses as SQL's LOWER returned them and domains cut from those. Lookups are exact,
// so an address to be labelled has to arrive in the same lower-case form to find its counts.
struct SenderHistory {
  Counts skips_by_address, replies_by_address, skips_by_domain, replies_by_domain;
};

// Uses find rather than operator[], so asking about an unknown sender gives 0 without adding an
// entry.
std::int64_t count_of(const Counts& counts, std::string_view key) {
  const auto it = counts.find(std::string(key));
  return it == counts.end() ? 0 : it->second;
}

// Adds one per address the query yields, and one per domain when the address has one.
void count_senders(db::Connection& c, const char* sql, Counts& by_address, Counts& by_domain) {
  db::Statement stmt = c.prepare(sql);
  while (stmt.step()) {
    const std::string address = stmt.column_text(0);
    ++by_address[address];
    if (const auto domain = triage_domain(address)) ++by_domain[std::string(*domain)];
  }
}

// The user's spam reports and rescues are a sender's history too. They only help: a store whose
// feedback cannot be read labels from the rest.
void count_spam_feedback(db::Connection& c, SenderHistory& history) {
  // Groups are collected first and applied after the query has ended. If a step fails midway, the
  // function returns with the history untouched instead of half the feedback counted.
  std::vector<std::pair<std::string, std::pair<std::string, std::int64_t>>> rows;
  try {
    db::Statement stmt = c.prepare(
        "SELECT LOWER(from_addr), verdict, COUNT(*) FROM spam_feedback WHERE from_addr IS NOT NULL AND "
        "from_addr<>'' GROUP BY LOWER(from_addr), verdict");
    while (stmt.step()) {
      try {
        rows.push_back({stmt.column_text(0), {stmt.column_text(1), stmt.column_int(2)}});
      } catch (const core::AppError&) {
        // An unreadable group is left out.
      }
    }
  } catch (const core::AppError&) {
    return;
  }
  for (const auto& [address, group] : rows) {
    // The query has already grouped the reports, so a whole group's count is added at once. Any
    // verdict other than these two changes nothing. Only the address counts move: a spam report
    // does not weigh on the rest of the sender's domain.
    if (group.first == "spam") history.skips_by_address[address] += group.second;
    if (group.first == "not_spam") history.replies_by_address[address] += group.second;
  }
}

// The first rule that matches wins: automated sender, transactional word, the address's own
// history, the domain's history, then the default. A receipt sender therefore stays "fyi" even
// when the user has replied to it.
TriageDto label(std::int64_t id, const std::string& address, const SenderHistory& h) {
  // Without an "@", find gives npos and substr keeps the whole text, so the entire address is
  // searched as the local part.
  const std::string_view local = std::string_view(address).substr(0, address.find('@'));
  if (core::is_automated_sender(address)) return {id, "fyi", kAutomatedReason};
  for (std::string_view word : kTransactionalWords) {
    // A match anywhere in the local part is enough: "ebilling-eu" matches through "billing". The
    // compare is case-sensitive against lower-case words.
    if (local.find(word) != std::string_view::npos) return {id, "fyi", kAutomatedReason};
  }
  const std::int64_t s = count_of(h.skips_by_address, address);
  const std::int64_t r = count_of(h.replies_by_address, address);
  if (s + r >= 1) {
    const double ratio = static_cast<double>(s) / static_cast<double>(s + r);
    if (ratio >= 0.6) return {id, "fyi", "You usually skip this sender"};
    if (ratio <= 0.34) return {id, "todo", "You usually reply to this sender"};
  }
  if (const auto domain = triage_domain(address); domain && !domain->empty()) {
    const std::int64_t ds = count_of(h.skips_by_domain, *domain);
    const std::int64_t dr = count_of(h.replies_by_domain, *domain);
    if (ds + dr >= 3 && static_cast<double>(ds) / static_cast<double>(ds + dr) >= 0.7) {
      return {id, "fyi", "You usually skip mail from " + std::string(*domain)};
    }
  }
  return {id, "todo", ""};
}

}  // namespace

nlohmann::ordered_json to_json(const TriageDto& row) {
  return {{"id", row.id}, {"label", row.label}, {"reason", row.reason}};
}

// The returned view points into the caller's text and must not outlive it. "a@b@c" gives "b",
// while "a@" gives an empty view, which is distinct from having no domain.
std::optional<std::string_view> triage_domain(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = address.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

std::vector<TriageDto> triage_todos(db::Db& db) {
  return db::lock_db(db, [](db::Connection& c) {
    SenderHistory history;
    // The join takes the sender from the message itself, so a hidden row whose message is no
    // longer stored stops counting as a skip.
    count_senders(
        c,
        "SELECT LOWER(m.from_addr) FROM todo_hidden h JOIN messages m ON m.account_id=h.account_id AND "
        "m.folder=h.folder AND m.uid=h.uid WHERE m.from_addr IS NOT NULL AND m.from_addr<>''",
        history.skips_by_address, history.skips_by_domain);
    // Answered mail in any folder counts as a reply, and each answered message adds one.
    count_senders(
        c,
        "SELECT LOWER(from_addr) FROM messages WHERE answered=1 AND from_addr IS NOT NULL AND from_addr<>''",
        history.replies_by_address, history.replies_by_domain);
    count_spam_feedback(c, history);
    const auto candidates = db::query_id_texts(c, db::kTodoCandidatesQuery);
    std::vector<TriageDto> out;
    out.reserve(candidates.size());
    for (const auto& [id, address] : candidates) out.push_back(label(id, address, history));
    return out;
  });
}

std::vector<db::MessageDto> list_todos(db::Db& db, std::optional<std::int64_t> limit) {
  // A snoozed row keeps its message out for as long as the row exists; no time is compared here.
  // The limit is bound as ?1 and is not pasted into the text.
  const std::string sql =
      "SELECT " + db::message_columns() +
      " FROM messages WHERE folder='INBOX' AND seen=0 AND answered=0 AND NOT EXISTS (SELECT 1 "
      "FROM snoozed s WHERE s.account_id=messages.account_id AND s.folder=messages.folder AND "
      "s.uid=messages.uid) AND NOT EXISTS (SELECT 1 FROM todo_hidden h WHERE "
      "h.account_id=messages.account_id AND h.folder=messages.folder AND h.uid=messages.uid) "
      "ORDER BY date_ts DESC LIMIT ?1";
  // Every unread, unanswered INBOX mail when the page asks without a limit: read on a reading
  // connection, beside the store lock, so a long list stops nobody else.
  return db::read_db(db, [&](db::Connection& c) {
    return db::query_rows_or_throw(
        // Mail text that is not UTF-8 shows with replacement characters rather than failing the list.
        c, sql,
        [](const db::Statement& row) { return db::read_message_row(row, 0, db::TextReading::Replacing); },
        limit.value_or(kDefaultTodoLimit));
  });
}

void hide_from_todo(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                    const std::optional<std::string>& message_id) {
  db::lock_db(db, [&](db::Connection& c) {
    // OR IGNORE makes a repeated hide succeed quietly, keeping the Message-ID stored by the first
    // one.
    db::Statement stmt = c.prepare(
        "INSERT OR IGNORE INTO todo_hidden (account_id, folder, uid, message_id) VALUES (?1,?2,?3,?4)");
    stmt.bind_all(account_id, folder, uid, message_id);
    stmt.run();
  });
}

void unhide_from_todo(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare("DELETE FROM todo_hidden WHERE account_id=?1 AND folder=?2 AND uid=?3");
    stmt.bind_all(account_id, folder, uid);
    stmt.run();
  });
}

nlohmann::ordered_json triage_todos_command(const core::Args&, core::Ctx& ctx) {
  return json_rows(triage_todos(ctx.db()));
}

nlohmann::ordered_json list_todos_command(const core::Args& args, core::Ctx& ctx) {
  return json_rows(list_todos(ctx.db(), args.opt_integer("limit")));
}

nlohmann::ordered_json hide_from_todo_command(const core::Args& args, core::Ctx& ctx) {
  hide_from_todo(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"),
                 args.opt_text("messageId"));
  return nullptr;
}

nlohmann::ordered_json unhide_from_todo_command(const core::Args& args, core::Ctx& ctx) {
  unhide_from_todo(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

nlohmann::ordered_json list_todo_hidden_command(const core::Args&, core::Ctx& ctx) {
  return json_rows(db::lock_db(ctx.db(), [](db::Connection& c) { return db::query_todo_hidden(c); }));
}

}  // namespace taveno::assistant
