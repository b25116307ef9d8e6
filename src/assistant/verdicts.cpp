/*
 * Stores judgements about single messages and reads them back as price requests and feedback
 * counts. Classifications live in email_class, one row per message that later ones update in
 * place, and list_price_requests joins them to the stored mail by account, folder and uid. Spam
 * feedback is only appended, and its table is created on demand by the functions here that use it,
 * within the same lock hold.
 */
#include "assistant/verdicts.hpp"

#include <nlohmann/json.hpp>

#include "assistant/json_rows.hpp"
#include "core/app_error.hpp"
#include "db/db.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_query.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"

namespace taveno::assistant {

namespace {

constexpr std::int64_t kDefaultPriceRequestLimit = 500;

// All three parts are needed to name a message: an IMAP uid is unique only inside its folder, and
// folder names repeat between accounts.
MessageKey key_of(const core::Args& args) {
  return {args.integer("accountId"), args.text("folder"), args.integer("uid")};
}

}  // namespace

void ensure_spam_feedback_table(db::Connection& conn) {
  conn.exec(db::sql::kCreateSpamFeedback);
}

void save_email_class(db::Db& db, const MessageKey& message, const std::optional<std::string>& message_id,
                      const std::string& verdict, const std::string& reason) {
  db::lock_db(db, [&](db::Connection& c) {
    // The conflict target needs a uniqueness rule over the same three columns. Only the columns in
    // the SET list change, so a message classified "buyer", dismissed and then classified "buyer"
    // again stays out of the price requests.
    db::Statement stmt = c.prepare(
        "INSERT INTO email_class (account_id, folder, uid, message_id, verdict, reason) VALUES "
        "(?1,?2,?3,?4,?5,?6) "
        "ON CONFLICT(account_id, folder, uid) DO UPDATE SET verdict=excluded.verdict, "
        "reason=excluded.reason, "
        "created_at=strftime('%s','now')");
    stmt.bind_all(message.account_id, message.folder, message.uid, message_id, verdict, reason);
    stmt.run();
  });
}

std::vector<db::MessageDto> list_price_requests(db::Db& db, std::optional<std::int64_t> limit) {
  // EXISTS only tests for a classification, so a message appears at most once and messages stays
  // the sole table in the outer FROM that message_columns() has to fit.
  const std::string sql =
      "SELECT " + db::message_columns() +
      " FROM messages WHERE answered=0 AND EXISTS (SELECT 1 FROM email_class e WHERE "
      "e.account_id=messages.account_id AND e.folder=messages.folder AND e.uid=messages.uid "
      "AND e.verdict='buyer' AND e.dismissed=0) ORDER BY date_ts DESC LIMIT ?1";
  return db::lock_db(db, [&](db::Connection& c) {
    return db::query_rows_or_throw(
        c, sql, [](const db::Statement& row) { return db::read_message_row(row); },
        limit.value_or(kDefaultPriceRequestLimit));
  });
}

void dismiss_price_request(db::Db& db, const MessageKey& message) {
  // Sets a flag instead of deleting the row, because a deleted row would let the next
  // classification insert a fresh one that is not dismissed.
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt =
        c.prepare("UPDATE email_class SET dismissed=1 WHERE account_id=?1 AND folder=?2 AND uid=?3");
    stmt.bind_all(message.account_id, message.folder, message.uid);
    stmt.run();
  });
}

void record_spam_feedback(db::Db& db, const SpamVerdict& feedback) {
  db::lock_db(db, [&](db::Connection& c) {
    // Has to run before the prepare: SQLite compiles a statement against the existing schema and
    // refuses one that names a missing table.
    ensure_spam_feedback_table(c);
    db::Statement stmt = c.prepare(
        "INSERT INTO spam_feedback (account_id, folder, uid, message_id, from_addr, subject, verdict) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7)");
    stmt.bind_all(feedback.message.account_id, feedback.message.folder, feedback.message.uid,
                  feedback.message_id, feedback.from_addr, feedback.subject, feedback.verdict);
    stmt.run();
  });
}

std::int64_t spam_feedback_count(db::Db& db) {
  // The return type is spelled out because the two returns would otherwise deduce different types,
  // a 64-bit count and a plain int 0, which does not compile.
  return db::lock_db(db, [](db::Connection& c) -> std::int64_t {
    // Stands outside the try, so a failure to create the table reaches the caller; only a failed
    // count becomes 0.
    ensure_spam_feedback_table(c);
    // The count is only shown as how much the assistant learned from; an unreadable one shows 0.
    try {
      db::Statement stmt = c.prepare("SELECT COUNT(*) FROM spam_feedback");
      return stmt.step() ? stmt.column_int(0) : 0;
    } catch (const core::AppError&) {
      return 0;
    }
  });
}

nlohmann::ordered_json save_email_class_command(const core::Args& args, core::Ctx& ctx) {
  save_email_class(ctx.db(), key_of(args), args.opt_text("messageId"), args.text("verdict"),
                   args.text("reason"));
  return nullptr;
}

nlohmann::ordered_json list_email_verdicts_command(const core::Args&, core::Ctx& ctx) {
  return json_rows(db::lock_db(ctx.db(), [](db::Connection& c) { return db::query_email_verdicts(c); }));
}

nlohmann::ordered_json list_price_requests_command(const core::Args& args, core::Ctx& ctx) {
  return json_rows(list_price_requests(ctx.db(), args.opt_integer("limit")));
}

nlohmann::ordered_json dismiss_price_request_command(const core::Args& args, core::Ctx& ctx) {
  dismiss_price_request(ctx.db(), key_of(args));
  return nullptr;
}

nlohmann::ordered_json record_spam_feedback_command(const core::Args& args, core::Ctx& ctx) {
  // The braces fill SpamVerdict by position. The address, subject and verdict are all strings, so
  // swapping two of them would still compile and store them in the wrong columns.
  record_spam_feedback(ctx.db(), {key_of(args), args.opt_text("messageId"), args.text("fromAddr"),
                                  args.text("subject"), args.text("verdict")});
  return nullptr;
}

nlohmann::ordered_json spam_feedback_count_command(const core::Args&, core::Ctx& ctx) {
  return spam_feedback_count(ctx.db());
}

}  // namespace taveno::assistant
