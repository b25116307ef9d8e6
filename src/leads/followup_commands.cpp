/*
 * Finds answered inbox messages whose sender has gone quiet, and stores what the user decides
 * about them. The listing is one query over messages; snoozing and dismissing write a row in
 * followups keyed by account, folder and uid, which the next listing reads to leave the message
 * out. Hiding a person writes to hidden_people, which the listing here does not consult. The
 * command functions unpack the page's arguments and hand them to these store functions.
 */
#include "leads/followup_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "leads/json_list.hpp"
#include "leads/run_statement.hpp"

namespace taveno::leads {

namespace {

constexpr std::int64_t kDay = 86400;

}  // namespace

std::vector<db::MessageDto> list_followups(db::Db& db, const FollowupWindow& window) {
  // A days value below 1 counts as 1, so 0 asks for 86400 seconds of quiet and an absent one for
  // 1296000.
  const std::int64_t quiet = window.days ? std::max<std::int64_t>(*window.days, 1) * kDay : 15 * kDay;
  // Goes to SQLite as given, where 0 lists nothing and a negative value lifts the limit.
  const std::int64_t limit = window.limit.value_or(300);
  // The answer must be older than quiet and younger than span, so a quiet period of 30 days with a
  // window of 10 matches nothing.
  const std::int64_t span =
      window.window_days ? std::clamp<std::int64_t>(*window.window_days, 1, 3650) * kDay : 365 * kDay;
  // The "sender has not written since" test is served by idx_msg_sender.
  const std::string sql =
      "SELECT " + db::message_columns("m") +
      " FROM messages m WHERE m.folder='INBOX' AND m.answered=1 AND m.from_addr IS NOT NULL AND "
      "m.from_addr<>'' AND COALESCE(m.answered_at, m.date_ts) < CAST(strftime('%s','now') AS INTEGER) - ?1 "
      "AND COALESCE(m.answered_at, m.date_ts) > CAST(strftime('%s','now') AS INTEGER) - ?3 "
      "AND NOT EXISTS (SELECT 1 FROM messages n WHERE n.account_id=m.account_id AND n.folder='INBOX' AND "
      "n.from_addr=m.from_addr AND n.date_ts > m.date_ts) "
      "AND NOT EXISTS (SELECT 1 FROM followups f WHERE f.account_id=m.account_id AND f.folder=m.folder AND "
      "f.uid=m.uid AND (f.dismissed=1 OR f.snooze_until > CAST(strftime('%s','now') AS INTEGER))) "
      "ORDER BY COALESCE(m.answered_at, m.date_ts) DESC LIMIT ?2";
  return db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(sql);
    // Bound by number, not by place in the text: ?2 is the limit although ?3 comes before it in
    // the query.
    stmt.bind_all(quiet, limit, span);
    std::vector<db::MessageDto> out;
    while (stmt.step()) out.push_back(db::read_message_row(stmt));
    return out;
  });
}

void snooze_followup(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                     std::int64_t until_ts) {
  // A time already past hides nothing: with dismissed back at 0 the message is listed again at
  // once, if it still meets the other tests.
  db::lock_db(db, [&](db::Connection& c) {
    run_one(c,
            "INSERT INTO followups (account_id, folder, uid, snooze_until) VALUES (?1,?2,?3,?4) "
            "ON CONFLICT(account_id, folder, uid) DO UPDATE SET snooze_until=excluded.snooze_until, "
            "dismissed=0",
            account_id, folder, uid, until_ts);
  });
}

void dismiss_followup(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid) {
  db::lock_db(db, [&](db::Connection& c) {
    run_one(c,
            "INSERT INTO followups (account_id, folder, uid, dismissed) VALUES (?1,?2,?3,1) "
            "ON CONFLICT(account_id, folder, uid) DO UPDATE SET dismissed=1",
            account_id, folder, uid);
  });
}

void hide_person(db::Db& db, const std::string& email) {
  db::lock_db(db, [&](db::Connection& c) {
    // The table may have been lost with an older store; hiding must still work.
    c.exec(db::sql::kCreateHiddenPeople);
    // A row that breaks a uniqueness rule is skipped without an error.
    run_one(
        c, "INSERT OR IGNORE INTO hidden_people (email, created_at) VALUES (LOWER(?1), strftime('%s','now'))",
        email);
  });
}

void unhide_person(db::Db& db, const std::string& email) {
  db::lock_db(
      db, [&](db::Connection& c) { run_one(c, "DELETE FROM hidden_people WHERE email = LOWER(?1)", email); });
}

nlohmann::ordered_json list_followups_command(const core::Args& args, core::Ctx& ctx) {
  // Filled by position: all three are optional integers, so a swapped pair would still compile.
  return json_list(list_followups(
      ctx.db(),
      FollowupWindow{args.opt_integer("days"), args.opt_integer("limit"), args.opt_integer("windowDays")}));
}

nlohmann::ordered_json snooze_followup_command(const core::Args& args, core::Ctx& ctx) {
  snooze_followup(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"),
                  args.integer("untilTs"));
  return nullptr;
}

nlohmann::ordered_json dismiss_followup_command(const core::Args& args, core::Ctx& ctx) {
  dismiss_followup(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return nullptr;
}

nlohmann::ordered_json hide_person_command(const core::Args& args, core::Ctx& ctx) {
  hide_person(ctx.db(), args.text("email"));
  return nullptr;
}

nlohmann::ordered_json unhide_person_command(const core::Args& args, core::Ctx& ctx) {
  unhide_person(ctx.db(), args.text("email"));
  return nullptr;
}

}  // namespace taveno::leads
