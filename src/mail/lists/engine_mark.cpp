/*
 * Looks up a sent message's row in engine_link_queue by its bare Message-ID and turns the stored
 * engine answer into a list of refs. The row is copied out under the store lock and its JSON is
 * parsed after the lock is released. The command wraps this lookup and answers null both for a
 * blank id and for a message without a row.
 */
#include "mail/lists/engine_mark.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "db/rows_engine.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"

namespace taveno::mail::lists {

nlohmann::ordered_json to_json(const EngineMark& mark) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = mark.state;
  out["refs"] = mark.refs;
  return out;
}

std::vector<std::string> matched_refs(std::string_view result) {
  std::vector<std::string> refs;
  const std::optional<nlohmann::json> answer = db::read_outside_json_or_none(result);
  if (!answer || !answer->is_object()) return refs;
  const auto matched = answer->find("matched");
  if (matched == answer->end() || !matched->is_array()) return refs;
  for (const nlohmann::json& record : *matched) {
    // One element at a time: a record without a text ref is passed over, not the next one's taken.
    if (std::optional<std::string> ref = db::find_engine_ref(nlohmann::json::array({record}))) {
      // Order and duplicates are kept: records with refs "a", none, "a" give {"a", "a"}.
      refs.push_back(std::move(*ref));
    }
  }
  return refs;
}

std::optional<EngineMark> engine_link_for_message(db::Db& db, std::string_view message_id) {
  const std::string id = core::bare_message_id(message_id);
  if (id.empty()) return std::nullopt;
  struct Row {
    std::string state;
    std::optional<std::string> result;
  };
  const std::optional<Row> row = db::lock_db(db, [&](db::Connection& conn) -> std::optional<Row> {
    db::Statement stmt = conn.prepare("SELECT state, result FROM engine_link_queue WHERE message_id = ?1");
    stmt.bind(1, id);
    if (!stmt.step()) return std::nullopt;
    return Row{stmt.column_text(0), stmt.column_optional_text(1)};
  });
  if (!row) return std::nullopt;
  EngineMark mark{row->state, {}};
  // A row whose result is still NULL gives a mark with its state and no refs, which differs from
  // having no mark at all.
  if (row->result) mark.refs = matched_refs(*row->result);
  return mark;
}

nlohmann::ordered_json engine_link_for_message_command(const core::Args& args, core::Ctx& ctx) {
  const std::string& message_id = args.text("messageId");
  // Checked before published_store is called, so a blank id is answered without asking for the
  // store.
  if (core::bare_message_id(message_id).empty()) return nullptr;
  // The shared pointer keeps the store alive until the lookup has finished.
  std::shared_ptr<db::Db> db = published_store(ctx);
  const std::optional<EngineMark> mark = engine_link_for_message(*db, message_id);
  if (!mark) return nullptr;
  return nlohmann::json(to_json(*mark));
}

}  // namespace taveno::mail::lists
