/*
 * Declares the handlers for connecting to Joplin and for reading and writing its notes, all with
 * one signature so that they can be called alike.
 */
#pragma once
// The page's Joplin commands.
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::joplin {

// Answers null on success; a refused token or a missing Joplin comes back as an exception.
nlohmann::ordered_json joplin_connect_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_connected_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_disconnect_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_folders_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_notes_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_note_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_create_note_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json joplin_update_note_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::joplin
