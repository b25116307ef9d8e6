#pragma once
// The person's learned writing voice as a skill file for the two clients that load skills from
// disk (Claude Code and Codex CLI): a copy from the day it was written, for when the desk's live
// get_writing_voice tool is not connected.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::mcp {

// The skill folder of a client, or none for a client that reads no skills from disk.
std::optional<std::filesystem::path> voice_skill_dir(std::string_view client_id);

// Whether a stored moxel_profile text holds a learned voice: it reads as a profile whose style,
// trimmed, is not empty or whose list of rules is not.
bool voice_learned(const std::optional<std::string>& stored_profile);

// `client`: writes SKILL.md into that client's skill folder and returns its path.
nlohmann::ordered_json mcp_write_voice_skill(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mcp
