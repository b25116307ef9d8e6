/*
 * Lists Joplin's notebooks and notes, and reads, creates and updates single notes over its HTTP
 * service. A command builds a Service from the stored token and port, then forms its URLs from it.
 * Reads go through get, which turns a rejected token or an unparsable body into an error before
 * any member is looked up; listings walk numbered pages until one says there are no more or the
 * cap is reached. Writes go through refuse_unsaved, so an update that returns normally had a 2xx
 * answer.
 */
#include "joplin/notes.hpp"

#include "core/app_error.hpp"
#include "core/percent_encode.hpp"
#include "db/json_reader.hpp"
#include "joplin/connection.hpp"
#include "net/http_client.hpp"

namespace taveno::joplin {
namespace {

// The caps end the page loops even if every answer claims there is more.
constexpr int kMaxFolderPages = 50;
constexpr int kMaxNotePages = 30;

// Where the command talks to, with the token as the first query value.
struct Service {
  // Encoded once here, so url() can join it in as it is. Members initialise in this order, and
  // joplin_token throws when nothing is stored, so an unconnected desk fails before any request is
  // made.
  std::string token = core::percent_encode(joplin_token());
  std::string base = joplin_base_url();

  // The token already opens the query, so `query` must be empty or begin with "&", with its values
  // already encoded.
  std::string url(const std::string& path, const std::string& query = {}) const {
    return base + path + "?token=" + token + query;
  }
};

std::string segment(const std::string& id) {
  return core::percent_encode(id);  // "/" too, so an id never reaches another route
}

// A renewed Web Clipper token makes every request fail alike; the page must say so rather than
// show an empty Joplin.
void refuse_rejected_token(const net::HttpResponse& answer) {
  if (answer.status == 401 || answer.status == 403) throw core::AppError::other(kRejectedTokenText);
}

nlohmann::json read_json(const net::HttpResponse& answer) {
  std::optional<nlohmann::json> value = db::read_outside_json_or_none(answer.body);
  if (!value) throw core::AppError::http("error decoding response body");
  return std::move(*value);
}

nlohmann::json get(const std::string& url) {
  const net::HttpResponse answer = joplin_request("GET", url);
  // Comes before the parse, so a rejected token is reported as such even when its answer is not
  // JSON.
  refuse_rejected_token(answer);
  return read_json(answer);
}

// A missing or non-boolean member counts as the last page, so an odd answer ends the loop.
bool has_more(const nlohmann::json& page) {
  if (!page.is_object()) return false;
  auto it = page.find("has_more");
  return it != page.end() && it->is_boolean() && it->get<bool>();
}

// A page without an "items" array adds nothing and raises no error.
template <class Each>
void for_each_item(const nlohmann::json& page, Each each) {
  if (!page.is_object()) return;
  auto it = page.find("items");
  if (it == page.end() || !it->is_array()) return;
  for (const nlohmann::json& item : *it) each(item);
}

// A save that Joplin did not take must not look like one that it did: the page would drop the
// user's unsaved text.
void refuse_unsaved(const net::HttpResponse& answer) {
  // Checked first, so 401 and 403 give the advice to copy the token again and not the general text
  // below.
  refuse_rejected_token(answer);
  if (answer.status >= 200 && answer.status <= 299) return;
  std::string text = "Joplin didn't save the note (" + net::http_status_text(answer.status) + ")";
  // The body only adds Joplin's own reason: {"error":"Not Found"} appends ": Not Found", and an
  // unreadable body leaves the status alone.
  const std::optional<nlohmann::json> body = db::read_outside_json_or_none(answer.body);
  if (body && body->is_object()) {
    auto why = body->find("error");
    if (why != body->end() && why->is_string()) text += ": " + why->get<std::string>();
  }
  throw core::AppError::other(text);
}

}  // namespace

nlohmann::ordered_json to_json(const JoplinFolder& folder) {
  nlohmann::ordered_json out;
  out["id"] = folder.id;
  out["title"] = folder.title;
  return out;
}

// An absent key, a null and a number all give "", so callers can't tell them from an empty text.
std::string json_text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::pair<std::string, std::string>> joplin_fetch_folders() {
  const Service service;
  std::vector<std::pair<std::string, std::string>> folders;
  for (int page = 1;; ++page) {
    const nlohmann::json answer =
        get(service.url("/folders", "&fields=id,title&page=" + std::to_string(page)));
    for_each_item(answer, [&](const nlohmann::json& item) {
      folders.emplace_back(json_text_member(item, "id"), json_text_member(item, "title"));
    });
    // Tested after the items are taken, so page 50 itself still counts.
    if (!has_more(answer) || page >= kMaxFolderPages) break;
  }
  return folders;
}

std::vector<JoplinFolder> joplin_folders() {
  std::vector<JoplinFolder> out;
  // The loop keeps the returned vector alive, so its strings can be moved out.
  for (auto& [id, title] : joplin_fetch_folders()) out.push_back({std::move(id), std::move(title)});
  return out;
}

std::vector<db::JoplinNote> joplin_notes(const std::optional<std::string>& folder_id) {
  const Service service;
  // An empty id must take the second route, or the path would become "/folders//notes".
  const std::string path =
      folder_id && !folder_id->empty() ? "/folders/" + segment(*folder_id) + "/notes" : "/notes";
  std::vector<db::JoplinNote> notes;
  for (int page = 1;; ++page) {
    // Newest first matters with the cap: 30 pages of 100 keep the 3000 most recently changed
    // notes.
    const nlohmann::json answer =
        get(service.url(path,
                        "&fields=id,title,parent_id,updated_time&order_by=updated_time&order_dir=DESC"
                        "&limit=100&page=" +
                            std::to_string(page)));
    for_each_item(answer, [&](const nlohmann::json& item) {
      db::JoplinNote note = db::joplin_note_from_json(item);
      note.body.clear();  // lists never carry bodies
      notes.push_back(std::move(note));
    });
    if (!has_more(answer) || page >= kMaxNotePages) break;
  }
  return notes;
}

db::JoplinNote joplin_note(const std::string& id) {
  const Service service;
  return db::joplin_note_from_json(
      get(service.url("/notes/" + segment(id), "&fields=id,title,parent_id,updated_time,body")));
}

std::string joplin_create_note(const std::string& title, const std::string& body,
                               const std::optional<std::string>& parent_id) {
  const Service service;
  std::string parent = parent_id.value_or("");
  if (parent.empty()) {
    const auto folders = joplin_fetch_folders();
    if (!folders.empty()) parent = folders.front().first;
  }
  nlohmann::json note = {{"body", body}, {"title", title}};  // keys in ascending order
  // Left out when no notebook was found, so an empty id is never sent.
  if (!parent.empty()) note["parent_id"] = parent;
  const net::HttpResponse answer = joplin_request("POST", service.url("/notes"), db::dump_json(note));
  refuse_unsaved(answer);
  // Reached only after a 2xx answer; JSON without a text id gives "".
  return json_text_member(read_json(answer), "id");
}

// Only title and body are sent; the notebook is not part of the request.
void joplin_update_note(const std::string& id, const std::string& title, const std::string& body) {
  const Service service;
  const nlohmann::json note = {{"body", body}, {"title", title}};
  refuse_unsaved(joplin_request("PUT", service.url("/notes/" + segment(id)), db::dump_json(note)));
}

}  // namespace taveno::joplin
