/*
 * Answers with the stored row when it has a readable body and its header fields are filled in;
 * otherwise it downloads the message, stores the parsed result and patches the row it read at the
 * start. Each store access takes the lock on its own, so the lock is free during the download. A
 * failed download reaches the caller only when there is no cached body to show.
 */
#include "mail/message/get_message.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "mail/message/body_fetch.hpp"

namespace taveno::mail::message {
namespace {

// White space alone counts as blank, so a stored body of just "\r\n" is fetched again.
bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The backfill test; a statement that fails counts as nothing to fill in.
bool needs_header_backfill(db::Db& db, std::int64_t id) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare("SELECT unsubscribe IS NULL FROM messages WHERE id = ?1");
      stmt.bind(1, id);
      return stmt.step() && stmt.column_int(0) != 0;
    });
  } catch (const core::AppError&) {
    return false;
  }
}

}  // namespace

db::MessageDto get_message(db::Db& db, std::int64_t id, bool ahead) {
  std::optional<db::MessageDto> row = db::lock_db(db, [&](db::Connection& conn) {
    // The reader shows mail text that is not UTF-8 with replacement characters.
    return db::query_message(conn, id, db::TextReading::Replacing);
  });
  if (!row) throw core::AppError::other("message_gone:" + std::to_string(id));

  const bool cached = !blank(row->body_text) || !blank(row->body_html);
  // The backfill query runs only for a cached body; without one the download is needed anyway.
  if (cached && !needs_header_backfill(db, id)) return *row;

  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, row->account_id); });
  ParsedBody parsed;
  try {
    // The prefetch flag is passed on as the connection slot, so a prefetch does not hold the
    // connection that an ordinary opening waits for.
    parsed = parse_message_body(account, row->folder, row->uid, ahead);
  } catch (const core::AppError& e) {
    if (!cached) throw;
    core::append_debug_log("get_message: header backfill failed, serving cached body id=" +
                           std::to_string(id) + " err=" + e.text());
    return *row;
  }

  if (blank(parsed.body_text) && blank(parsed.body_html)) {
    core::append_debug_log("get_message: NO RENDERABLE PART id=" + std::to_string(id) +
                           " acct=" + std::to_string(row->account_id) + " folder=" + row->folder + " uid=" +
                           std::to_string(row->uid) + " attach=" + (parsed.has_attach ? "true" : "false"));
  }

  db::lock_db(db, [&](db::Connection& conn) { store_message_body(conn, id, parsed); });

  // Repeats the rules of store_message_body by hand instead of reading the row again: empty
  // recipients keep the old ones and has_attach is only raised. A change to those rules has to be
  // made in both places. The row is moved from here and must not be read afterwards.
  db::MessageDto answer = std::move(*row);
  answer.body_text = parsed.body_text;
  answer.body_html = parsed.body_html;
  if (!parsed.to_addrs.empty()) answer.to_addrs = parsed.to_addrs;
  answer.cc = parsed.cc;
  answer.unsubscribe = parsed.unsubscribe;
  answer.invite = parsed.invite;
  if (parsed.has_attach) answer.has_attach = true;
  answer.attachments_meta = parse::serialize_attachment_meta(parsed.attachments);
  return answer;
}

nlohmann::ordered_json get_message_command(const core::Args& args, core::Ctx& ctx) {
  const std::optional<bool>& ahead = args.opt_boolean("ahead");
  return db::to_json(get_message(ctx.db(), args.integer("id"), ahead.value_or(false)));
}

}  // namespace taveno::mail::message
