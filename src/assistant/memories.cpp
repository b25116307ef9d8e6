#include "assistant/memories.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/json_rows.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/rows_records.hpp"
#include "db/sqlite.hpp"

namespace taveno::assistant {

nlohmann::ordered_json save_memories_command(const core::Args& args, core::Ctx& ctx) {
  const auto& items = args.records<db::MemoryIn>("items");
  // One hold across the batch, so a listing sees none or all of it; each insert commits alone,
  // and those before a failing one stay.
  return db::lock_db(ctx.db(), [&](db::Connection& c) {
    std::int64_t inserted = 0;
    db::Statement insert =
        c.prepare("INSERT OR IGNORE INTO memories (category, subject, text, source) VALUES (?1,?2,?3,?4)");
    for (const db::MemoryIn& item : items) {
      const std::string text = core::trimmed(item.text);
      if (text.empty()) continue;
      insert.reset();
      insert.bind_all(core::trimmed(item.category), core::trimmed(item.subject), text,
                      core::trimmed(item.source));
      insert.run();
      inserted += c.changes();
    }
    return inserted;
  });
}

nlohmann::ordered_json update_memory_command(const core::Args& args, core::Ctx& ctx) {
  const std::string subject = core::trimmed(args.text("subject"));
  const std::string text = core::trimmed(args.text("text"));
  const std::int64_t id = args.integer("id");
  // The edited fact needs a new vector, so the old one goes even when nothing changed.
  db::lock_db(ctx.db(), [&](db::Connection& c) {
    db::Statement update = c.prepare("UPDATE memories SET subject=?1, text=?2, embedding=NULL WHERE id=?3");
    update.bind_all(subject, text, id);
    update.run();
  });
  return nullptr;
}

nlohmann::ordered_json delete_memory_command(const core::Args& args, core::Ctx& ctx) {
  const std::int64_t id = args.integer("id");
  db::lock_db(ctx.db(), [&](db::Connection& c) {
    db::Statement remove = c.prepare("DELETE FROM memories WHERE id=?1");
    remove.bind_all(id);
    remove.run();
  });
  return nullptr;
}

nlohmann::ordered_json list_memories_command(const core::Args&, core::Ctx& ctx) {
  return json_rows(db::lock_db(ctx.db(), [](db::Connection& c) { return db::query_memories(c); }));
}

}  // namespace taveno::assistant
