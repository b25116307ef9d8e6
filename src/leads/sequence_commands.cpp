#include "leads/sequence_commands.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/long_walks.hpp"
#include "db/rows_accounts.hpp"
#include "db/sqlite.hpp"
#include "leads/json_list.hpp"

namespace taveno::leads {
namespace {

// The touch listing's columns, then the touch's sequence id, for every sequence id from ?1 to
// ?2: in the listing's own step order within a sequence, equal steps in the order of their ids
// as the store gives them one sequence at a time.
constexpr int kTouchRangeSequenceColumn = 13;
std::string touch_range_query() {
  const std::string one_sequence(db::kTouchQuery);
  const std::size_t from = one_sequence.find(" FROM sequence_touches");
  return one_sequence.substr(0, from) +
         ", sequence_id FROM sequence_touches WHERE sequence_id >= ?1 AND sequence_id <= ?2 "
         "ORDER BY sequence_id, step, id";
}

}  // namespace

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

std::vector<db::SequenceDto> list_sequences(db::Db& db, const db::StoreSlices& slices) {
  // A slice takes sequences with their leads in ascending id, then in the same hold every touch
  // of the sequence ids it spans, so a sequence and its touches always come from one moment: two
  // statements a slice instead of one touch query per sequence. As in db::read_by_id, a slice
  // fills a list of its own and the whole list grows only between slices.
  static const std::string sequences_by_id =
      db::with_tail(db::kSequenceQuery, "WHERE s.id >= ?1 ORDER BY s.id LIMIT ?2");
  static const std::string touches_in_range = touch_range_query();
  std::vector<db::SequenceDto> sequences;
  std::vector<db::SequenceDto> taken;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  db::walk_in_slices(
      db, "sequences list", slices,
      [&](db::Connection& c, const db::Slice& slice) {
        taken.clear();
        taken.reserve(std::min<std::size_t>(slices.rows, 4096));
        bool full = false;
        {
          db::Statement stmt = c.prepare(sequences_by_id);
          stmt.bind_all(from, static_cast<std::int64_t>(slices.rows));
          while (!full && stmt.step()) {
            taken.push_back(db::read_sequence_row(stmt));
            full = slice.spent(taken.size());
          }
        }
        if (taken.empty()) return false;
        const std::int64_t high = taken.back().id;
        db::Statement touches = c.prepare(touches_in_range);
        touches.bind_all(taken.front().id, high);
        // Both come in ascending sequence id; a touch of a sequence whose lead is gone has no
        // sequence listed to go into.
        auto owner = taken.begin();
        while (touches.step()) {
          const std::int64_t sequence_id = touches.column_int(kTouchRangeSequenceColumn);
          while (owner != taken.end() && owner->id < sequence_id) ++owner;
          if (owner == taken.end()) break;
          if (owner->id == sequence_id) owner->touches.push_back(db::read_touch_row(touches));
        }
        if (high == std::numeric_limits<std::int64_t>::max()) return false;
        from = high + 1;
        return full;
      },
      [&] {
        sequences.insert(sequences.end(), std::make_move_iterator(taken.begin()),
                         std::make_move_iterator(taken.end()));
      });
  std::sort(sequences.begin(), sequences.end(), [](const db::SequenceDto& a, const db::SequenceDto& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
  });
  return sequences;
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
