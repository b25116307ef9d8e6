#pragma once
// Contact lists: named groups of addresses the user keeps by hand, independent of leads. Every
// command runs its statements under one hold of the store lock, without a transaction.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/rows_accounts.hpp"
#include "db/rows_lists.hpp"

namespace taveno::leads {

// Names are stored trimmed; two lists may bear the same name. Answers the new list's id.
std::int64_t create_list(db::Db& db, const std::string& name);
void rename_list(db::Db& db, std::int64_t id, const std::string& name);
// The members go first, each statement committed on its own; a failing first statement leaves
// the list in place.
void delete_list(db::Db& db, std::int64_t id);
std::vector<db::ContactListDto> list_lists(db::Db& db);
std::vector<db::ListMemberDto> list_members(db::Db& db, std::int64_t list_id);
// The address trimmed and lower-cased, the name trimmed; an address already in the list takes
// the new name. A list that does not exist is a store error and nothing is written.
void add_list_member(db::Db& db, std::int64_t list_id, const std::string& email, const std::string& name);
void remove_list_member(db::Db& db, std::int64_t list_id, const std::string& email);

nlohmann::ordered_json create_list_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json rename_list_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_list_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_lists_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_members_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json add_list_member_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json remove_list_member_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
