#include "leads/sequence_commands.hpp"

#include <nlohmann/json.hpp>

#include "db/rows_accounts.hpp"
#include "db/sqlite.hpp"
#include "leads/json_list.hpp"

namespace taveno::leads {

std::int64_t create_sequence(db::Db& db, std::int64_t lead_id, const std::string& pathway,
                             const std::vector<db::TouchInput>& touches) {
  return db::lock_db(db, [&](db::Connection& c) {
    db::Transaction tx(c);
    // A touch in `sending` is being mailed right now and will be marked sent by its id, so it
    // stays: its sequence is kept as `stopped` and the record of that mail survives.
    db::Statement unsent = c.prepare(
        "DELETE FROM sequence_touches WHERE sequence_id=?1 AND status IN "
        "('pending','scheduled','failed','stopped')");
    db::Statement left = c.prepare("SELECT COUNT(*) FROM sequence_touches WHERE sequence_id=?1");
    db::Statement stop = c.prepare("UPDATE sequences SET status='stopped' WHERE id=?1");
    db::Statement drop = c.prepare("DELETE FROM sequences WHERE id=?1");
    for (const std::int64_t earlier : db::query_ids(c, db::kLeadSequenceIdsQuery, lead_id)) {
      unsent.reset();
      unsent.bind_all(earlier);
      unsent.run();
      left.reset();
      left.bind_all(earlier);
      const bool kept = left.step() && left.column_int(0) != 0;
      db::Statement& next = kept ? stop : drop;
      next.reset();
      next.bind_all(earlier);
      next.run();
    }
    db::Statement insert =
        c.prepare("INSERT INTO sequences (lead_id, pathway, status) VALUES (?1,?2,'draft')");
    insert.bind_all(lead_id, pathway);
    insert.run();
    const std::int64_t id = c.last_insert_rowid();
    db::Statement touch = c.prepare(
        "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body) VALUES "
        "(?1,?2,?3,?4,?5)");
    for (const db::TouchInput& t : touches) {
      touch.reset();
      touch.bind_all(id, t.step, t.day_offset, t.subject, t.body);
      touch.run();
    }
    db::Statement lead =
        c.prepare("UPDATE leads SET status='in_sequence' WHERE id=?1 AND COALESCE(status,'') <> 'bounced'");
    lead.bind_all(lead_id);
    lead.run();
    tx.commit();
    return id;
  });
}

std::vector<db::SequenceDto> list_sequences(db::Db& db) {
  return db::lock_db(db, [](db::Connection& c) { return db::query_sequences(c); });
}

void update_touch(db::Db& db, std::int64_t id, const std::string& subject, const std::string& body) {
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare("UPDATE sequence_touches SET subject=?1, body=?2 WHERE id=?3");
    stmt.bind_all(subject, body, id);
    stmt.run();
  });
}

nlohmann::ordered_json create_sequence_command(const core::Args& args, core::Ctx& ctx) {
  return create_sequence(ctx.db(), args.integer("leadId"), args.text("pathway"),
                         args.records<db::TouchInput>("touches"));
}

nlohmann::ordered_json list_sequences_command(const core::Args&, core::Ctx& ctx) {
  return json_list(list_sequences(ctx.db()));
}

nlohmann::ordered_json update_touch_command(const core::Args& args, core::Ctx& ctx) {
  update_touch(ctx.db(), args.integer("id"), args.text("subject"), args.text("body"));
  return nullptr;
}

}  // namespace taveno::leads
