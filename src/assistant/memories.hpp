#pragma once
// The assistant's memories: short facts the page saves, edits, deletes and lists. A fact is
// known by its trimmed subject and text; saving it again adds nothing.
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::assistant {

nlohmann::ordered_json save_memories_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json update_memory_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_memory_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_memories_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
