/*
 * Turns the learned voice held in the store into a SKILL.md for a client that loads skills from
 * disk. mcp_write_voice_skill looks up the client's folder, then needs an open store and a learned
 * voice, and makes the folder only once those checks have passed. voice_learned applies the same
 * test to a stored JSON text, without opening the store itself.
 */
#include "mcp/voice_skill.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "assistant/writing_voice.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "mcp/clients.hpp"

namespace taveno::mcp {
namespace fs = std::filesystem;

namespace {

// The skill's folder name. The front matter put together in mcp_write_voice_skill spells the same
// name out as text, so a change here needs one there too.
constexpr const char* kSkillName = "tavenodesk-voice";

// One guideline is enough even with an empty style, while a style of spaces alone and no
// guidelines is not a learned voice.
bool learned(const std::optional<assistant::VoiceProfile>& profile) {
  return profile && (!core::trim_white_space(profile->style).empty() || !profile->guidelines.empty());
}

}  // namespace

// Ids are matched exactly, so "Codex" with a capital gives none. The path is only put together
// here; nothing checks that it exists.
std::optional<fs::path> voice_skill_dir(std::string_view client_id) {
  if (client_id == "claude-code")
    return client_base_dir(ClientBase::Home) / ".claude" / "skills" / kSkillName;
  if (client_id == "codex") return client_base_dir(ClientBase::CodexHome) / "skills" / kSkillName;
  return std::nullopt;
}

bool voice_learned(const std::optional<std::string>& stored_profile) {
  if (!stored_profile) return false;
  try {
    return learned(assistant::read_voice_profile_json(*stored_profile));
  } catch (const db::JsonReadError&) {
    // A text that cannot be read as a profile counts as no learned voice; other exceptions pass
    // through to the caller.
    return false;
  }
}

nlohmann::ordered_json mcp_write_voice_skill(const core::Args& args, core::Ctx& ctx) {
  const std::string& client = args.text("client");
  const auto dir = voice_skill_dir(client);
  if (!dir) {
    throw core::AppError::other(
        client + " does not read a skill file from disk; it uses the get_writing_voice tool instead.");
  }
  const std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::db("the store is not open yet");
  if (!learned(assistant::load_voice_profile(*db)))
    throw core::AppError::other(std::string(assistant::kVoiceNotLearnedText));
  std::error_code ec;
  // A folder that is already there sets no error, so the skill can be written again later.
  fs::create_directories(*dir, ec);
  if (ec) throw core::AppError::other("could not create " + dir->string() + ": " + ec.message());
  const std::optional<std::string> full_name = db::read_setting(*db, "full_name");
  // An unset name and an empty one both fall back, and the description then reads "How this person
  // writes email".
  const std::string name = full_name && !full_name->empty() ? *full_name : "this person";
  const std::string voice = assistant::render_writing_voice(*db);
  const std::string content =
      "---\nname: tavenodesk-voice\ndescription: How " + name +
      " writes email, learned by TavenoDesk from their own sent mail. Use before drafting any email or "
      "message in "
      "their name.\n---\n\n# Writing as " +
      name + "\n\nWritten by TavenoDesk on " + core::unix_to_rfc3339(core::unix_seconds_now()) +
      " from the voice profile on this computer. If the TavenoDesk MCP server is connected, call its "
      "`get_writing_voice` tool first and prefer its answer: it is always current, and this file is a copy "
      "from "
      "the day it was written.\n\n" +
      voice + "\n";
  const fs::path file = *dir / "SKILL.md";
  if (const std::error_code wec = core::write_private_file_atomic(file, content))
    throw core::AppError::other("could not write " + file.string() + ": " + wec.message());
  return file.string();
}

}  // namespace taveno::mcp
