/*
 * Keeps contact lists and their members in two tables, with members tied to a list by its id and
 * told apart by address. Names are trimmed and addresses normalised on the way in, so later
 * lookups can compare by plain equality. Reading is left to the shared row queries, while changes
 * go through short statements under the store lock. The command functions pass the page's
 * arguments on and answer null where there is nothing to return.
 */
#include "leads/list_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "leads/addresses.hpp"
#include "leads/json_list.hpp"
#include "leads/run_statement.hpp"

namespace taveno::leads {

std::int64_t create_list(db::Db& db, const std::string& name) {
  return db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare("INSERT INTO contact_lists (name) VALUES (?1)");
    stmt.bind_all(core::trimmed(name));
    stmt.run();
    // Read under the same lock hold as the insert; a later insert on this connection would replace
    // it.
    return c.last_insert_rowid();
  });
}

void rename_list(db::Db& db, std::int64_t id, const std::string& name) {
  db::lock_db(db, [&](db::Connection& c) {
    // An id that names no list matches no row and passes without an error.
    run_one(c, "UPDATE contact_lists SET name=?1 WHERE id=?2", core::trimmed(name), id);
  });
}

void delete_list(db::Db& db, std::int64_t id) {
  db::lock_db(db, [&](db::Connection& c) {
    // Members are removed by hand rather than left to the cascade, so the list never outlives a
    // failure to clear them.
    run_one(c, "DELETE FROM contact_list_members WHERE list_id=?1", id);
    run_one(c, "DELETE FROM contact_lists WHERE id=?1", id);
  });
}

std::vector<db::ContactListDto> list_lists(db::Db& db) {
  return db::lock_db(db, [](db::Connection& c) { return db::query_contact_lists(c); });
}

std::vector<db::ListMemberDto> list_members(db::Db& db, std::int64_t list_id) {
  return db::lock_db(db, [&](db::Connection& c) { return db::query_list_members(c, list_id); });
}

void add_list_member(db::Db& db, std::int64_t list_id, const std::string& email, const std::string& name) {
  db::lock_db(db, [&](db::Connection& c) {
    // The new name wins even when blank: adding an address again with an empty name clears the
    // stored one, unlike add_lead.
    run_one(c,
            "INSERT INTO contact_list_members (list_id, email, name) VALUES (?1,?2,?3) "
            "ON CONFLICT(list_id, email) DO UPDATE SET name=excluded.name",
            list_id, normalise_address(email), core::trimmed(name));
  });
}

void remove_list_member(db::Db& db, std::int64_t list_id, const std::string& email) {
  db::lock_db(db, [&](db::Connection& c) {
    run_one(c, "DELETE FROM contact_list_members WHERE list_id=?1 AND email=?2", list_id,
            normalise_address(email));
  });
}

nlohmann::ordered_json create_list_command(const core::Args& args, core::Ctx& ctx) {
  // The page gets the new list's id as a plain number.
  return create_list(ctx.db(), args.text("name"));
}

nlohmann::ordered_json rename_list_command(const core::Args& args, core::Ctx& ctx) {
  rename_list(ctx.db(), args.integer("id"), args.text("name"));
  return nullptr;
}

nlohmann::ordered_json delete_list_command(const core::Args& args, core::Ctx& ctx) {
  delete_list(ctx.db(), args.integer("id"));
  return nullptr;
}

nlohmann::ordered_json list_lists_command(const core::Args&, core::Ctx& ctx) {
  return json_list(list_lists(ctx.db()));
}

nlohmann::ordered_json list_members_command(const core::Args& args, core::Ctx& ctx) {
  return json_list(list_members(ctx.db(), args.integer("listId")));
}

nlohmann::ordered_json add_list_member_command(const core::Args& args, core::Ctx& ctx) {
  add_list_member(ctx.db(), args.integer("listId"), args.text("email"), args.text("name"));
  return nullptr;
}

nlohmann::ordered_json remove_list_member_command(const core::Args& args, core::Ctx& ctx) {
  remove_list_member(ctx.db(), args.integer("listId"), args.text("email"));
  return nullptr;
}

}  // namespace taveno::leads
