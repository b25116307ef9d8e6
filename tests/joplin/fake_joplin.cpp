/*
 * Serves HTTP requests from JSON arrays held in memory. The constructor makes serve() the server's
 * fallback; serve() splits the path, checks the token, then takes the mutex and tries its routes
 * from top to bottom, ending in 404 when none fits. Lists go through list(), which sorts, cuts out
 * one page and trims the fields. Tests fill and read the same arrays through methods that take the
 * same mutex, so a test and a request cannot touch them at once.
 */
#include "joplin/fake_joplin.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>

#include "net/query_param.hpp"

namespace taveno::testkit {
namespace {

// Only a '%' followed by two hex digits is decoded, so "a%2Fb" becomes "a/b"; a '%' cut short or
// followed by anything else stays as it is.
std::string decode_segment(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The path's segments, each percent-decoded: "/folders/a%2Fb/notes" is {"folders","a/b","notes"}.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  std::string piece;
  // Splitting comes before decoding, so an encoded slash stays inside its segment. Empty pieces
  // from leading or doubled slashes are dropped.
  while (std::getline(in, piece, '/'))
    if (!piece.empty()) out.push_back(decode_segment(piece));
  return out;
}

HttpReply error(int status, const std::string& text) {
  return HttpReply::json(status, nlohmann::json{{"error", text}}.dump());
}

int number_param(const std::string& target, const char* name, int fallback) {
  const std::optional<std::string> v = net::query_param(target, name);
  if (!v || v->empty()) return fallback;
  // std::stoi throws for text without a number and for one out of range; trailing text is ignored,
  // so "12x" reads as 12.
  try {
    return std::stoi(*v);
  } catch (const std::exception&) {
    return fallback;
  }
}

nlohmann::json pick_fields(const nlohmann::json& item, const std::optional<std::string>& fields) {
  if (!fields) return item;
  nlohmann::json out = nlohmann::json::object();
  std::stringstream in(*fields);
  std::string field;
  while (std::getline(in, field, ','))
    if (item.contains(field)) out[field] = item[field];
  return out;
}

}  // namespace

FakeJoplin::FakeJoplin(std::string token) : token_(std::move(token)) {
  server.set_fallback([this](const RecordedRequest& req) { return serve(req); });
}

void FakeJoplin::add_folder(const std::string& id, const std::string& title) {
  std::lock_guard<std::mutex> g(m_);
  folders_.push_back({{"id", id}, {"title", title}, {"parent_id", ""}});
}

void FakeJoplin::add_note(nlohmann::json note) {
  std::lock_guard<std::mutex> g(m_);
  notes_.push_back(std::move(note));
}

nlohmann::json FakeJoplin::note(const std::string& id) const {
  std::lock_guard<std::mutex> g(m_);
  for (const nlohmann::json& n : notes_)
    if (n.value("id", "") == id) return n;
  return nullptr;
}

void FakeJoplin::set_endless(bool endless) {
  std::lock_guard<std::mutex> g(m_);
  endless_ = endless;
}

// Takes no lock: serve() already holds m_, which is not recursive.
nlohmann::json FakeJoplin::list(const nlohmann::json& all, const std::string& target) const {
  std::vector<nlohmann::json> items(all.begin(), all.end());
  if (const auto by = net::query_param(target, "order_by")) {
    const bool down = net::query_param(target, "order_dir").value_or("ASC") == "DESC";
    std::stable_sort(items.begin(), items.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
      // An item without the sort key counts as null, which nlohmann::json orders before numbers
      // and strings, so it comes last when descending. The stable sort keeps equal items in stored
      // order.
      const nlohmann::json x = a.value(*by, nlohmann::json()), y = b.value(*by, nlohmann::json());
      return down ? y < x : x < y;
    });
  }
  const int limit = std::clamp(number_param(target, "limit", 100), 1, 100);
  const int page = std::max(1, number_param(target, "page", 1));
  // Pages count from 1: with 130 items and limit 100, page 2 covers indexes 100 to 129. For a page
  // past the end both bounds are the item count, so it is empty.
  const std::size_t from = std::min(items.size(), static_cast<std::size_t>(page - 1) * limit);
  const std::size_t to = std::min(items.size(), from + static_cast<std::size_t>(limit));
  const std::optional<std::string> fields = net::query_param(target, "fields");
  nlohmann::json out = {{"items", nlohmann::json::array()}, {"has_more", endless_ || to < items.size()}};
  for (std::size_t i = from; i < to; ++i) out["items"].push_back(pick_fields(items[i], fields));
  return out;
}

HttpReply FakeJoplin::serve(const RecordedRequest& req) {
  const std::vector<std::string> path = segments(req.path());
  if (req.method == "GET" && path == std::vector<std::string>{"ping"})
    return HttpReply::text(200, "JoplinClipperServer");
  if (net::query_param(req.target, "token") != token_) return error(403, "Invalid \"token\" parameter");

  std::lock_guard<std::mutex> g(m_);
  // The pointer goes into notes_, so it is good only while m_ is held and no note is added.
  const auto find_note = [&](const std::string& id) -> nlohmann::json* {
    for (nlohmann::json& n : notes_)
      if (n.value("id", "") == id) return &n;
    return nullptr;
  };
  const std::optional<std::string> fields = net::query_param(req.target, "fields");
  if (req.method == "GET" && path == std::vector<std::string>{"folders"})
    return HttpReply::json(200, list(folders_, req.target).dump());
  if (req.method == "GET" && path == std::vector<std::string>{"notes"})
    return HttpReply::json(200, list(notes_, req.target).dump());
  if (req.method == "GET" && path.size() == 3 && path[0] == "folders" && path[2] == "notes") {
    nlohmann::json inside = nlohmann::json::array();
    for (const nlohmann::json& n : notes_)
      if (n.value("parent_id", "") == path[1]) inside.push_back(n);
    return HttpReply::json(200, list(inside, req.target).dump());
  }
  if (path.size() == 2 && path[0] == "notes" && (req.method == "GET" || req.method == "PUT")) {
    nlohmann::json* n = find_note(path[1]);
    if (!n) return error(404, "Not Found");
    if (req.method == "GET") return HttpReply::json(200, pick_fields(*n, fields).dump());
    // With exceptions off, a body that does not parse yields a discarded value, which is not an
    // object and so ends as 400.
    const nlohmann::json change = nlohmann::json::parse(req.body, nullptr, false);
    if (!change.is_object()) return error(400, "Invalid JSON");
    // Members the change does not name keep their values, and updated_time is not renewed.
    for (const auto& [key, value] : change.items()) (*n)[key] = value;
    return HttpReply::json(200, n->dump());
  }
  if (req.method == "POST" && path == std::vector<std::string>{"notes"}) {
    nlohmann::json n = nlohmann::json::parse(req.body, nullptr, false);
    if (!n.is_object()) return error(400, "Invalid JSON");
    // Room for 32 hex digits and the closing NUL; the first note gets 31 zeros and a 1.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++created_);
    n["id"] = id;
    // Joplin files a note sent without a notebook into its default one, the first here.
    if (!n.contains("parent_id")) n["parent_id"] = folders_.empty() ? "" : folders_[0].value("id", "");
    n["updated_time"] = 1700000000000 + created_;
    notes_.push_back(n);
    return HttpReply::json(200, n.dump());
  }
  return error(404, "Not Found");
}

}  // namespace taveno::testkit
