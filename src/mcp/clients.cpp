/*
 * Finds the AI clients on this computer, tells whether each one's config starts the running
 * executable as its MCP server, and writes that entry where it is missing or differs. A fixed
 * table drives it: a row's paths show whether the client is there and where its config lies, and
 * its format picks the TOML or the JSON route. A write reads the old file, prepares the new text
 * in memory, saves a backup and then replaces the file, so a config that cannot be read or parsed
 * is refused before anything is changed. Apart from the table nothing is remembered; each status
 * is read from disk again.
 */
#include "mcp/clients.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <toml++/toml.h>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "mcp/json_text.hpp"
#include "mcp/voice_skill.hpp"
#include "platform/autostart.hpp"

namespace taveno::mcp {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The key of the desk's entry in each format, and also part of kTomlHeader, so the two must change
// together. Under a new name, entries already written would no longer be found and would stay
// beside the new ones.
constexpr std::string_view kEntryName = "tavenodesk";
constexpr std::string_view kTomlHeader = "[mcp_servers.tavenodesk]";

// Being marked noreturn, it lets callers use a value after their check without an else. The text
// is meant for the person; mcp_connect_all collects it for each client that failed.
[[noreturn]] void refuse(std::string text) {
  throw core::AppError::other(std::move(text));
}

// A variable set to nothing counts as unset, so an empty HOME falls through to the next source in
// client_base_dir.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The file's text; none when it does not exist. Throws the read error's text otherwise.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Kept before the exists call below, which may overwrite errno.
    const int err = errno;
    std::error_code ec;
    // Only a definite "not there" gives none. If the check itself fails, say for lack of
    // permission on the folder, it refuses: none would make the writer start from an empty config
    // and skip the backup.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    // The library need not set errno when an open fails, so a zero is reported as an I/O error and
    // not as success.
    refuse("could not read " + path.string() + ": " + std::strerror(err ? err : EIO));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) refuse("could not read " + path.string() + ": " + std::strerror(EIO));
  return text;
}

// Looks through the folders of PATH without running anything.
bool executable_on_path(std::string_view name) {
  const auto path = env("PATH");
  if (!path) return false;
  std::size_t at = 0;
  // The last part ends at size and the next start is size + 1, which ends the loop; for "/a:/b"
  // the starts are 0, 3 and then 6, past the size of 5.
  while (at <= path->size()) {
    std::size_t end = path->find(':', at);
    if (end == std::string::npos) end = path->size();
    const std::string dir = path->substr(at, end - at);
    // An empty part of PATH traditionally means the current folder; it is skipped, so the answer
    // does not depend on where the desk was started.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / std::string(name);
      struct stat st {};
      // The regular-file test is needed because execute permission on a folder means it may be
      // entered, so a folder with the right name would pass access alone. stat follows links, so a
      // linked program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return true;
    }
    at = end + 1;
  }
  return false;
}

// Lines split at line feeds (a carriage return before one dropped), trimmed, every space removed,
// empty ones left out: the form in which two TOML tables are compared.
std::vector<std::string> normalised_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string kept;
    // A hand-edited command="x" thus equals the generated command = "x". Tabs inside a line are
    // kept.
    for (char c : core::trim_white_space(line))
      if (c != ' ') kept += c;
    if (!kept.empty()) out.push_back(std::move(kept));
    at = end + 1;
  }
  return out;
}

// The TOML format would also get "mcpServers" here, but the callers ask only after setting that
// format aside.
const char* member_of(ClientFormat format) {
  return format == ClientFormat::Servers ? "servers" : "mcpServers";
}

json entry_for(ClientFormat format, const std::string& exe) {
  return format == ClientFormat::Servers ? json_server_entry_typed(exe) : json_server_entry(exe);
}

// Whether a TOML document names the desk's server in any form.
bool names_desk_server(const toml::table& doc) {
  const toml::node* servers = doc.get("mcp_servers");
  return servers && servers->is_table() && servers->as_table()->contains(kEntryName);
}

// Whether a TOML document holds exactly the desk's entry for `exe`.
bool holds_exact_entry(const toml::table& doc, const std::string& exe) {
  const toml::node* servers = doc.get("mcp_servers");
  if (!servers || !servers->is_table()) return false;
  const toml::node* entry = servers->as_table()->get(kEntryName);
  // Exactly two members: an added one, such as an env table kept under its own
  // [mcp_servers.tavenodesk.env] header, makes the entry no longer the desk's alone.
  if (!entry || !entry->is_table() || entry->as_table()->size() != 2) return false;
  const toml::table& t = *entry->as_table();
  const auto command = t["command"].value<std::string>();
  const toml::array* args = t["args"].as_array();
  // A command of another type gives an empty optional, which never equals exe, so no separate type
  // check is needed.
  return command == exe && args && args->size() == 1 && (*args)[0].value<std::string>() == "--mcp-stdio";
}

// Splices the desk's section into the text instead of writing the parsed document out, so comments
// and layout outside the section stay as they were. The parser serves only to judge the text
// before and after the edit.
std::string toml_content(const McpClient& client, const fs::path& path,
                         const std::optional<std::string>& existing, const std::string& exe) {
  const std::string text = existing.value_or("");
  const std::string fix = ". Fix or delete " + path.string() + " and try again.";
  toml::table doc;
  try {
    doc = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    refuse(std::string(client.name) + "'s config file isn't valid TOML, so TavenoDesk won't touch it (" +
           std::string(e.description()) + ")" + fix);
  }
  const auto range = find_toml_server_section(text);
  // Catches an entry without the exact header line, for instance mcp_servers = { tavenodesk = {
  // ... } }. Appending a section then would define the same table twice.
  if (!range && names_desk_server(doc)) {
    refuse(
        std::string(client.name) +
        "'s config file already names tavenodesk in a form TavenoDesk can't edit safely, so TavenoDesk won't "
        "touch it" +
        fix);
  }
  const std::string section = toml_server_section(exe);
  std::string out;
  if (range) {
    out = text.substr(0, range->first) + section;
    // The old range ran up to the next header and took the blank line between with it; this puts
    // one back, so repeated writes do not add more.
    if (range->second < text.size()) out += "\n";
    out += text.substr(range->second);
  } else {
    out = text;
    // Leaves one blank line before the new section: a text ending in a line feed gets one more, a
    // text ending in "a = 1" gets two. An empty file starts with the section itself.
    if (!out.empty()) out += out.back() == '\n' ? "\n" : "\n\n";
    out += section;
  }
  // The edit is by lines; only a text that reads back with exactly the desk's entry is written.
  bool exact = false;
  try {
    // If the parse throws, exact stays false, so unreadable and wrong results end in the same
    // refusal.
    exact = holds_exact_entry(toml::parse(out, path.string()), exe);
  } catch (const toml::parse_error&) {
  }
  if (!exact) {
    refuse(std::string(client.name) +
           "'s config file would not read back with TavenoDesk's entry alone, so TavenoDesk won't touch it" +
           fix);
  }
  return out;
}

// Merges into the parsed document and writes it all out again: the other members keep their
// values, but the file's own layout and member order are not kept, as the parsed form does not
// hold them.
std::string json_content(const McpClient& client, const fs::path& path,
                         const std::optional<std::string>& existing, const std::string& exe) {
  json doc = json::object();
  // A missing file and one of white space alone both start from an empty object, where a parser
  // would reject the blank text.
  if (existing && !core::trim_white_space(*existing).empty()) {
    std::string error;
    auto parsed = db::read_outside_json_or_none(*existing, &error);
    if (!parsed) {
      refuse(std::string(client.name) + "'s config file isn't valid JSON, so TavenoDesk won't touch it (" +
             error + "). Fix or delete " + path.string() + " and try again.");
    }
    doc = std::move(*parsed);
    if (!doc.is_object())
      refuse(std::string(client.name) + "'s config file isn't an object; TavenoDesk won't touch it.");
  }
  const char* member = member_of(client.format);
  // Indexing adds a null member when there is none, so the next test covers a missing member and
  // an explicit null alike. Any other kind of value is refused, since replacing it would lose what
  // the person put there.
  json& servers = doc[member];
  if (servers.is_null()) servers = json::object();
  if (!servers.is_object()) {
    refuse(std::string(client.name) + "'s " + member + " entry isn't an object; TavenoDesk won't touch it.");
  }
  // Replaces the desk's whole entry, including members added to it by hand, and leaves the other
  // servers alone.
  servers[std::string(kEntryName)] = entry_for(client.format, exe);
  return dump_pretty(doc);
}

// Where the bytes of `path` really live: a symbolic link is followed to its target, so the
// person's link stays a link.
fs::path write_target(const fs::path& path) {
  // Needed because a rename over a link would replace the link itself. The 40 hops end a loop of
  // links, and a link whose target does not exist yet is followed too.
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec)) break;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    // A relative target counts from the link's own folder, not from the current one: mcp.json in
    // /home/u/.cursor pointing to ../dot/mcp.json gives /home/u/.cursor/../dot/mcp.json.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

}  // namespace

// Built once on first use and never changed, so references and pointers to its rows stay good. A
// row holds id, name, command line if any, where to install from, paths that show the client is
// there, program to look for on PATH, config file and format. The id is what callers pass to
// write_client_mcp_config.
const std::vector<McpClient>& mcp_clients() {
  using B = ClientBase;
  using F = ClientFormat;
  static const std::vector<McpClient> clients = {
      {"claude-desktop",
       "Claude Desktop",
       std::nullopt,
       "claude.ai/download",
       {{B::Config, "Claude"}},
       std::nullopt,
       {B::Config, "Claude/claude_desktop_config.json"},
       F::McpServers},
      {"claude-code",
       "Claude Code",
       "claude mcp add --scope user tavenodesk -- \"{exe}\" --mcp-stdio",
       "docs.anthropic.com/en/docs/claude-code",
       {{B::Home, ".claude"}},
       std::nullopt,
       {B::Home, ".claude.json"},
       F::McpServers},
      {"cursor",
       "Cursor",
       std::nullopt,
       "cursor.com",
       {{B::Home, ".cursor"}},
       std::nullopt,
       {B::Home, ".cursor/mcp.json"},
       F::McpServers},
      {"windsurf",
       "Windsurf",
       std::nullopt,
       "windsurf.com",
       {{B::Home, ".codeium/windsurf"}},
       std::nullopt,
       {B::Home, ".codeium/windsurf/mcp_config.json"},
       F::McpServers},
      {"vscode",
       "VS Code",
       std::nullopt,
       "code.visualstudio.com",
       {{B::Config, "Code/User"}},
       std::nullopt,
       {B::Config, "Code/User/mcp.json"},
       F::Servers},
      {"codex",
       "Codex CLI",
       std::nullopt,
       "npm install -g @openai/codex",
       {{B::CodexHome, ""}},
       std::nullopt,
       {B::CodexHome, "config.toml"},
       F::Toml},
      // Without --scope user the command writes the current folder's project settings, which
      // the status never reads.
      {"gemini",
       "Gemini CLI",
       "gemini mcp add --scope user tavenodesk \"{exe}\" --mcp-stdio",
       "npm install -g @google/gemini-cli",
       {{B::Home, ".gemini/settings.json"}},
       "gemini",
       {B::Home, ".gemini/settings.json"},
       F::McpServers},
      {"antigravity",
       "Antigravity",
       std::nullopt,
       "antigravity.google",
       {{B::Home, ".gemini/antigravity"}},
       std::nullopt,
       {B::Home, ".gemini/antigravity/mcp_config.json"},
       F::McpServers},
  };
  return clients;
}

fs::path client_base_dir(ClientBase base) {
  switch (base) {
    case ClientBase::Config:
      return platform::xdg_config_home();
    case ClientBase::Home:
      break;
    case ClientBase::CodexHome:
      // A relative CODEX_HOME is ignored, because it would point elsewhere with each current
      // folder; the .codex folder under the home folder is used then.
      if (const auto codex = env("CODEX_HOME"); codex && fs::path(*codex).is_absolute()) return *codex;
      return client_base_dir(ClientBase::Home) / ".codex";
  }
  // Reached for Home, also through the call just above. The password database stands in when HOME
  // is unset or empty, and the current folder is the last resort, so the result is not an empty
  // path.
  if (const auto home = env("HOME")) return *home;
  if (const auto home = core::password_database_home()) return *home;
  return ".";
}

fs::path client_path(const ClientPath& path) {
  const fs::path base = client_base_dir(path.base);
  // Joining an empty part would add a trailing slash, so the base is returned as it is; the row
  // detected by its base folder alone needs this.
  return path.relative.empty() ? base : base / std::string(path.relative);
}

// One trace is enough, a path or a program on PATH. A path that cannot be checked counts as absent
// and does not throw.
bool client_is_installed(const McpClient& client) {
  for (const ClientPath& p : client.detect_paths) {
    std::error_code ec;
    if (fs::exists(client_path(p), ec)) return true;
  }
  return client.detect_on_path && executable_on_path(*client.detect_on_path);
}

fs::path client_config_path(const McpClient& client) {
  return client_path(client.config_path);
}

// Compares with the entry that would be written for exe, so after the executable has moved the
// answer is false and the next write puts in the new path.
bool client_config_is_current(const McpClient& client, const std::string& exe) {
  std::optional<std::string> text;
  try {
    text = read_text(client_config_path(client));
  } catch (const core::AppError&) {
    // An unreadable file is reported as not current; the reason comes out when a write is tried
    // and refuses.
    return false;
  }
  if (!text) return false;
  if (client.format == ClientFormat::Toml) {
    const auto range = find_toml_server_section(*text);
    if (!range) return false;
    // Compares the section as lines and not as parsed values, so swapped command and args lines
    // count as different.
    return normalised_lines(std::string_view(*text).substr(range->first, range->second - range->first)) ==
           normalised_lines(toml_server_section(exe));
  }
  const auto doc = db::read_outside_json_or_none(*text);
  if (!doc) return false;
  const json::json_pointer pointer("/" + std::string(member_of(client.format)) + "/" +
                                   std::string(kEntryName));
  // The pointer is tested first because at throws on a missing member. The whole entry must be
  // equal, so one with an extra member is not current.
  return doc->contains(pointer) && doc->at(pointer) == entry_for(client.format, exe);
}

std::string own_exe_path() {
  return platform::running_executable_path();
}

// The array is spelled out so that the single argument stays a list.
json json_server_entry(const std::string& exe) {
  return json{{"command", exe}, {"args", json::array({"--mcp-stdio"})}};
}

json json_server_entry_typed(const std::string& exe) {
  return json{{"type", "stdio"}, {"command", exe}, {"args", json::array({"--mcp-stdio"})}};
}

std::string toml_server_section(const std::string& exe) {
  std::string escaped = exe;
  // Backslashes go first. The other way round, a quote turned into \" would have its new backslash
  // doubled, and the bare quote would end the TOML string early.
  core::replace_all(escaped, "\\", "\\\\");
  core::replace_all(escaped, "\"", "\\\"");
  return std::string(kTomlHeader) + "\ncommand = \"" + escaped + "\"\nargs = [\"--mcp-stdio\"]\n";
}

// Returns the byte range from the header's start to the start of the next line that opens with a
// bracket, or to the end of the text. For "a = 1", a blank line, the header, command = "x" and
// [other], each ended by a line feed, that is 7 to 46.
std::optional<std::pair<std::size_t, std::size_t>> find_toml_server_section(std::string_view text) {
  std::optional<std::size_t> start;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = core::trim_white_space(text.substr(at, end - at));
    if (!start) {
      // The line must equal the header after trimming; one with a comment behind it is not found,
      // and toml_content then refuses because the parsed document still names the server.
      if (line == kTomlHeader) start = at;
    } else if (line.starts_with("[")) {
      return std::make_pair(*start, at);
    }
    at = end;
  }
  if (start) return std::make_pair(*start, text.size());
  return std::nullopt;
}

// The checks run in order of what they risk: known id, client present, old file readable, new text
// good, then the folder, the backup and last the config itself. A refusal at one step leaves the
// later ones undone.
fs::path write_client_mcp_config(std::string_view id) {
  const McpClient* client = nullptr;
  for (const McpClient& c : mcp_clients())
    if (c.id == id) client = &c;
  if (!client) refuse("TavenoDesk doesn't know a client called " + std::string(id) + ".");
  if (!client_is_installed(*client)) {
    refuse(std::string(client->name) +
           " doesn't seem to be installed on this computer, or has never been opened. "
           "Install it (" +
           std::string(client->install_from) + "), open it once, then try again.");
  }
  const std::string exe = own_exe_path();
  const fs::path path = client_config_path(*client);
  const std::optional<std::string> existing = read_text(path);
  const std::string content = client->format == ClientFormat::Toml
                                  ? toml_content(*client, path, existing, exe)
                                  : json_content(*client, path, existing, exe);
  const fs::path folder = path.parent_path();
  std::error_code ec;
  // The folder may be missing when the client was found by its program on PATH alone; an existing
  // folder is no error.
  fs::create_directories(folder, ec);
  if (ec) refuse("could not create " + folder.string() + ": " + ec.message());
  // The backup lies beside the path named in the table, even when the config is a link to another
  // folder. If it cannot be written, the config is not touched.
  if (existing) {
    const fs::path backup =
        folder / (path.filename().string() + ".bak-" + std::to_string(core::unix_seconds_now()));
    if (const std::error_code bec = core::write_private_file_atomic(backup, *existing))
      refuse("could not back the config up first: " + bec.message());
  }
  // A temporary file beside the real one, renamed over it: a crash never leaves it cut short.
  if (const std::error_code wec = core::write_private_file_atomic(write_target(path), content))
    refuse("could not write " + path.string() + ": " + wec.message());
  return path;
}

// Each member is present for every client, with null or false where it does not apply, so the
// reader need not test for missing ones.
ordered_json client_status(const McpClient& client, const std::string& exe) {
  ordered_json out = ordered_json::object();
  out["id"] = client.id;
  out["name"] = client.name;
  out["installed"] = client_is_installed(client);
  out["written"] = client_config_is_current(client, exe);
  out["config_path"] = client_config_path(client).string();
  out["install_from"] = client.install_from;
  if (client.cli_command) {
    std::string command(*client.cli_command);
    core::replace_all(command, "{exe}", exe);
    out["command"] = command;
  } else {
    out["command"] = nullptr;
  }
  if (client.format == ClientFormat::Toml) {
    out["snippet"] = toml_server_section(exe);
  } else {
    json wrapper = json::object();
    // The snippet includes the outer member, so it can be pasted into an empty config as a whole.
    wrapper[member_of(client.format)] = json{{std::string(kEntryName), entry_for(client.format, exe)}};
    out["snippet"] = dump_pretty(wrapper);
  }
  if (const auto dir = voice_skill_dir(client.id)) {
    const fs::path skill = *dir / "SKILL.md";
    std::error_code ec;
    out["skill_path"] = skill.string();
    out["skill_written"] = fs::is_regular_file(skill, ec);
  } else {
    out["skill_path"] = nullptr;
    out["skill_written"] = false;
  }
  return out;
}

// Each client ends in exactly one of three lists. One that is already current counts as connected
// without a write, so no new backup appears, and a refusal is kept as a pair of name and text
// while the loop goes on.
ordered_json mcp_connect_all(const core::Args&, core::Ctx&) {
  const std::string exe = own_exe_path();
  ordered_json connected = ordered_json::array(), not_installed = ordered_json::array(),
               failed = ordered_json::array();
  for (const McpClient& client : mcp_clients()) {
    if (!client_is_installed(client)) {
      not_installed.push_back(client.name);
    } else if (client_config_is_current(client, exe)) {
      connected.push_back(client.name);
    } else {
      try {
        write_client_mcp_config(client.id);
        connected.push_back(client.name);
      } catch (const core::AppError& e) {
        failed.push_back(ordered_json::array({client.name, e.text()}));
      }
    }
  }
  ordered_json out = ordered_json::object();
  out["connected"] = std::move(connected);
  out["not_installed"] = std::move(not_installed);
  out["failed"] = std::move(failed);
  return out;
}

// For a single client a refusal is not caught here but passes on to the caller, unlike in
// mcp_connect_all.
ordered_json mcp_write_client_config(const core::Args& args, core::Ctx&) {
  return write_client_mcp_config(args.text("client")).string();
}

}  // namespace taveno::mcp
