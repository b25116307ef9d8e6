/*
 * Adapts the page's commands to the Joplin functions: each handler pulls its arguments out by
 * name, calls one function and turns the result into JSON. Handlers without a result answer JSON
 * null. Nothing is caught here, so an exception from below passes to the caller.
 */
#include "joplin/commands.hpp"

#include <nlohmann/json.hpp>

#include "joplin/connection.hpp"
#include "joplin/notes.hpp"

namespace taveno::joplin {

nlohmann::ordered_json joplin_connect_command(const core::Args& args, core::Ctx&) {
  // The port may be left out; joplin_connect then uses its default.
  joplin_connect(args.text("token"), args.opt_u16("port"));
  return nullptr;
}

nlohmann::ordered_json joplin_connected_command(const core::Args&, core::Ctx&) {
  return joplin_connected();
}

nlohmann::ordered_json joplin_disconnect_command(const core::Args&, core::Ctx&) {
  joplin_disconnect();
  return nullptr;
}

nlohmann::ordered_json joplin_folders_command(const core::Args&, core::Ctx&) {
  // Starts as an array, so no folders gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const JoplinFolder& folder : joplin_folders()) out.push_back(to_json(folder));
  return out;
}

nlohmann::ordered_json joplin_notes_command(const core::Args& args, core::Ctx&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Without folderId, none is passed on and joplin_notes decides what to list.
  for (const db::JoplinNote& note : joplin_notes(args.opt_text("folderId"))) out.push_back(db::to_json(note));
  return out;
}

nlohmann::ordered_json joplin_note_command(const core::Args& args, core::Ctx&) {
  return db::to_json(joplin_note(args.text("id")));
}

nlohmann::ordered_json joplin_create_note_command(const core::Args& args, core::Ctx&) {
  return joplin_create_note(args.text("title"), args.text("body"), args.opt_text("parentId"));
}

nlohmann::ordered_json joplin_update_note_command(const core::Args& args, core::Ctx&) {
  joplin_update_note(args.text("id"), args.text("title"), args.text("body"));
  return nullptr;
}

}  // namespace taveno::joplin
