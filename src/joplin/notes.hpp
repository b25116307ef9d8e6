#pragma once
// The notebooks and notes of the connected Joplin, read and written through its Web Clipper
// service. Nothing is kept on the desk.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/rows_records.hpp"

namespace taveno::joplin {

struct JoplinFolder {
  std::string id;
  std::string title;
  bool operator==(const JoplinFolder&) const = default;
};
nlohmann::ordered_json to_json(const JoplinFolder& folder);

// The member's text when it is a string, else "".
std::string json_text_member(const nlohmann::json& value, const char* key);

// Every notebook as (id, title), in Joplin's order, from at most 50 pages.
std::vector<std::pair<std::string, std::string>> joplin_fetch_folders();

std::vector<JoplinFolder> joplin_folders();
// The notes of one notebook, or of all of them when `folder_id` is empty or absent, newest change
// first as Joplin orders them; at most 30 pages of 100. Bodies are left empty.
std::vector<db::JoplinNote> joplin_notes(const std::optional<std::string>& folder_id);
db::JoplinNote joplin_note(const std::string& id);
// Into the first notebook when `parent_id` is absent or empty. Answers the new note's id.
std::string joplin_create_note(const std::string& title, const std::string& body,
                               const std::optional<std::string>& parent_id);
void joplin_update_note(const std::string& id, const std::string& title, const std::string& body);

}  // namespace taveno::joplin
