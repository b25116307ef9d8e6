// The outside clients' configuration files, written through the desk's real commands over
// fixtures in each client's own format: what changes, what stays byte for byte, the backups, and
// every file that is refused and left alone.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/client_env.hpp"
#include "mcp/clients.hpp"
#include "mcp/mcp_desk.hpp"
#include "support/fake_clock.hpp"
#include "support/build_paths.hpp"

namespace taveno::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClientEnv;
using testing::read_file;
using testing::write_file;

std::string fixture(const std::string& name) {
  return read_file(fs::path(TAVENO_MCP_FIXTURES) / "clients" / name);
}

// Throws on an unknown id, compared with its exact case, so a mistyped id stops the test rather
// than pointing it at another client.
const McpClient& client(std::string_view id) {
  for (const McpClient& c : mcp_clients())
    if (c.id == id) return c;
  throw std::runtime_error("no client " + std::string(id));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The base McpDesk is built before env, because env places its tree under the desk's own folder;
// on the way out env goes first. Tests drive the commands through ok and fails, which check the
// outcome and hand back the answer.
struct ClientsDesk : testing::McpDesk {
  ClientEnv env{desk.dir.root()};
  std::string exe = own_exe_path();

  // Makes the client count as installed, with `text` as its configuration file when given.
  void install(std::string_view id, const std::optional<std::string>& text = std::nullopt) {
    const McpClient& c = client(id);
    const fs::path detect = client_path(c.detect_paths[0]);
    // A detection path named settings.json is a file, so its folder is made and, without text, an
    // empty object is written into it; any other detection path is made as a folder.
    if (detect.filename() == "settings.json") {
      fs::create_directories(detect.parent_path());
      if (!text) write_file(detect, "{}");
    } else {
      fs::create_directories(detect);
    }
    if (text) write_file(client_config_path(c), *text);
  }
  json status_of(std::string_view id) {
    const json status = json::parse(ok("mcp_status"));
    for (const json& c : status.at("clients"))
      if (c.at("id").get<std::string>() == id) return c;
    return nullptr;
  }
  std::string ok(const std::string& name, const json& args = json::object()) {
    const auto out = desk.call(name, args);
    EXPECT_TRUE(out.ok) << name << ": " << out.text;
    return out.text;
  }
  std::string fails(const std::string& name, const json& args = json::object()) {
    const auto out = desk.call(name, args);
    EXPECT_FALSE(out.ok) << name << " answered " << out.text;
    // A failure's text is itself a JSON string, so it is parsed to drop the quotes and escapes
    // before the comparisons.
    return json::parse(out.text).get<std::string>();
  }
};

TEST(McpClients, EachClientsFileGetsExactlyTheEntryAndKeepsTheRest) {
  struct Case {
    const char* id;
    const char* fixture;
    const char* member;  // nullptr: TOML
  };
  const Case cases[] = {
      {"claude-desktop", "claude_desktop_config.json", "mcpServers"},
      {"claude-code", "claude.json", "mcpServers"},
      {"cursor", "cursor_mcp.json", "mcpServers"},
      {"windsurf", "windsurf_mcp_config.json", "mcpServers"},
      {"vscode", "vscode_mcp.json", "servers"},
      {"codex", "codex_config.toml", nullptr},
      {"gemini", "gemini_settings.json", "mcpServers"},
      {"antigravity", "antigravity_mcp_config.json", "mcpServers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh desk and home for each row, so the connect-all further down finds this one client
    // installed and no other.
    ClientsDesk t;
    const std::string before = fixture(c.fixture);
    t.install(c.id, before);
    const fs::path path = client_config_path(client(c.id));
    EXPECT_FALSE(t.status_of(c.id).at("written").get<bool>()) << c.id;
    EXPECT_EQ(json::parse(t.ok("mcp_write_client_config", {{"client", c.id}})), path.string()) << c.id;
    const std::string after = read_file(path);
    if (c.member) {
      json now = json::parse(after);
      const json expect =
          std::string(c.member) == "servers" ? json_server_entry_typed(t.exe) : json_server_entry(t.exe);
      EXPECT_EQ(now.at(c.member).at("tavenodesk"), expect) << c.id;
      // With the desk's entry taken out, what is left must equal the old file. That also asks each
      // JSON fixture to hold the member beforehand: if the write had to create it, an empty object
      // would remain and the comparison would fail.
      now.at(c.member).erase("tavenodesk");
      EXPECT_EQ(now, json::parse(before)) << c.id;
      EXPECT_EQ(after, now.is_null() ? "" : json::parse(after).dump(2))
          << c.id << ": sorted, two spaces, no final line feed";
    } else {
      // TOML is compared as text, not parsed: old bytes untouched, then a line feed, then the new
      // section at the end.
      EXPECT_EQ(after, before + "\n" + toml_server_section(t.exe)) << c.id;
    }
    const auto backups = ClientEnv::backups(path.parent_path());
    ASSERT_EQ(backups.size(), 1u) << c.id;
    EXPECT_EQ(read_file(backups[0]), before) << c.id;
    EXPECT_EQ(mode_of(backups[0]), 0600u) << c.id;
    // install leaves the mode to the umask, so with the usual 022 the file starts at 0644; 0600
    // has to come from the write.
    EXPECT_EQ(mode_of(path), 0600u) << c.id;
    EXPECT_TRUE(t.status_of(c.id).at("written").get<bool>()) << c.id;
    // Current now: connecting again touches nothing.
    const json all = json::parse(t.ok("mcp_connect_all"));
    EXPECT_EQ(all.at("connected"), json::array({client(c.id).name})) << c.id;
    EXPECT_EQ(read_file(path), after) << c.id;
    EXPECT_EQ(ClientEnv::backups(path.parent_path()).size(), 1u) << c.id;
  }
}

TEST(McpClients, ConnectAllSortsClientsIntoThreeLists) {
  ClientsDesk t;
  // Compared as raw text, which pins the order too: connected, not_installed, failed isn't
  // alphabetical.
  EXPECT_EQ(
      t.ok("mcp_connect_all"),
      R"({"connected":[],"not_installed":["Claude Desktop","Claude Code","Cursor","Windsurf","VS Code","Codex CLI","Gemini CLI","Antigravity"],"failed":[]})");
  EXPECT_TRUE(fs::is_empty(t.env.home));
  // Three outcomes in one run: Cursor has a folder and no file, and is connected; VS Code's
  // fixture isn't valid JSON; Claude Code's file is an array where an object is needed. Eight
  // clients less these three leave five not installed.
  t.install("cursor");
  t.install("vscode", fixture("vscode_mcp.jsonc"));
  t.install("claude-code", "[1, 2]");
  const json all = json::parse(t.ok("mcp_connect_all"));
  EXPECT_EQ(all.at("connected"), json::array({"Cursor"}));
  EXPECT_EQ(all.at("not_installed").size(), 5u);
  ASSERT_EQ(all.at("failed").size(), 2u);
  // Failures are pairs of name and reason. Claude Code comes first though VS Code was installed
  // first, so the order isn't that of installation.
  EXPECT_EQ(
      all.at("failed")[0],
      json::array({"Claude Code", "Claude Code's config file isn't an object; TavenoDesk won't touch it."}));
  EXPECT_EQ(all.at("failed")[1][0], "VS Code");
  const std::string jsonc = all.at("failed")[1][1];
  // The parser's own wording stands between the brackets, so only the start and end of the message
  // are fixed.
  EXPECT_EQ(jsonc.rfind("VS Code's config file isn't valid JSON, so TavenoDesk won't touch it (", 0), 0u)
      << jsonc;
  EXPECT_TRUE(jsonc.ends_with("). Fix or delete " + client_config_path(client("vscode")).string() +
                              " and try again."));
  EXPECT_EQ(read_file(client_config_path(client("vscode"))), fixture("vscode_mcp.jsonc"));
  EXPECT_TRUE(ClientEnv::backups(client_config_path(client("vscode")).parent_path()).empty());
}

TEST(McpClients, RefusalsLeaveEveryFileAsItWas) {
  ClientsDesk t;
  EXPECT_EQ(t.fails("mcp_write_client_config", {{"client", "Cursor"}}),
            "TavenoDesk doesn't know a client called Cursor.");
  EXPECT_EQ(t.fails("mcp_write_client_config", {{"client", "cursor"}}),
            "Cursor doesn't seem to be installed on this computer, or has never been opened. Install it "
            "(cursor.com), "
            "open it once, then try again.");
  t.install("windsurf", R"({"mcpServers": ["not", "an", "object"]})");
  EXPECT_EQ(t.fails("mcp_write_client_config", {{"client", "windsurf"}}),
            "Windsurf's mcpServers entry isn't an object; TavenoDesk won't touch it.");
  // The brackets balance, so the text is JSON by the grammar, but 200 levels deep. The
  // invalid-JSON reply, rather than the one about not being an object, shows that it is turned
  // down while being read.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  t.install("antigravity", deep);
  EXPECT_NE(t.fails("mcp_write_client_config", {{"client", "antigravity"}}).find("isn't valid JSON"),
            std::string::npos);
  EXPECT_EQ(read_file(client_config_path(client("antigravity"))), deep);
  EXPECT_TRUE(ClientEnv::backups(client_config_path(client("windsurf")).parent_path()).empty());
}

TEST(McpClients, JsonEdgeCases) {
  ClientsDesk t;
  // An extra member makes the entry not current; connecting replaces it with the plain entry.
  json extra = {{"mcpServers", {{"tavenodesk", json_server_entry(t.exe)}}}};
  // Command and args still match, so this shows that the comparison covers the whole entry, not
  // just the members the desk writes.
  extra["mcpServers"]["tavenodesk"]["env"] = {{"A", "1"}};
  t.install("cursor", extra.dump());
  EXPECT_FALSE(client_config_is_current(client("cursor"), t.exe));
  t.ok("mcp_connect_all");
  EXPECT_EQ(json::parse(read_file(client_config_path(client("cursor")))),
            (json{{"mcpServers", {{"tavenodesk", json_server_entry(t.exe)}}}}));
  // Members sorted at every level with two-space indentation; white space alone is an empty object.
  t.install("claude-desktop", " \n\t ");
  t.ok("mcp_write_client_config", {{"client", "claude-desktop"}});
  EXPECT_EQ(
      read_file(client_config_path(client("claude-desktop"))),
      "{\n  \"mcpServers\": {\n    \"tavenodesk\": {\n      \"args\": [\n        \"--mcp-stdio\"\n      ],\n"
      "      \"command\": " +
          json(t.exe).dump() + "\n    }\n  }\n}");
  EXPECT_EQ(read_file(ClientEnv::backups(client_config_path(client("claude-desktop")).parent_path())[0]),
            " \n\t ");
  // A path with backslashes and quotes compares as current once written in either format.
  const std::string odd = "C:\\Program Files\\Taveno \"Desk\"\\tavenodesk.exe";
  write_file(client_config_path(client("cursor")),
             json{{"mcpServers", {{"tavenodesk", json_server_entry(odd)}}}}.dump());
  EXPECT_TRUE(client_config_is_current(client("cursor"), odd));
  EXPECT_EQ(
      toml_server_section(odd),
      "[mcp_servers.tavenodesk]\ncommand = \"C:\\\\Program Files\\\\Taveno \\\"Desk\\\"\\\\tavenodesk.exe\"\n"
      "args = [\"--mcp-stdio\"]\n");
  fs::create_directories(client_base_dir(ClientBase::CodexHome));
  std::string spaced = toml_server_section(odd);
  spaced.replace(spaced.find(" = "), 3, "   =  ");
  // 15 is the length of the args array as written. The added carriage return lands just before the
  // line feed and gives that line a CRLF ending, which, like the extra spaces and the indented
  // header, mustn't make the entry stale.
  spaced.replace(spaced.find("[\"--mcp-stdio\"]"), 15, "[ \"--mcp-stdio\" ]\r");
  write_file(client_config_path(client("codex")), "  " + spaced);
  EXPECT_TRUE(client_config_is_current(client("codex"), odd))
      << read_file(client_config_path(client("codex")));
}

TEST(McpClients, TomlTableIsEditedInPlaceByLines) {
  // Both writes fall in one second of a held clock, whatever the machine's pace.
  testkit::InstalledFakeClock clock;
  // Declared after the clock, so the desk is built and destroyed while the clock is held.
  ClientsDesk t;
  const std::string before = "# mine\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n\n";
  const std::string after = "[profiles.fast]\nmodel = \"gpt-4.1-mini\"\n";
  // The header is found despite the spaces before it and the tab after it. The old block runs up
  // to the next header, so its command, note and blank line all go, and the new section plus one
  // blank line take their place; docs above and profiles.fast below stay as they were.
  t.install("codex", before + "  [mcp_servers.tavenodesk]\t\ncommand = \"old\"\n# old note\n\n" + after);
  t.ok("mcp_write_client_config", {{"client", "codex"}});
  EXPECT_EQ(read_file(client_config_path(client("codex"))),
            before + toml_server_section(t.exe) + "\n" + after);
  // Two writes in one second share the backup name: the second copy replaces the first.
  t.ok("mcp_write_client_config", {{"client", "codex"}});
  EXPECT_EQ(ClientEnv::backups(client_config_path(client("codex")).parent_path()).size(), 1u);
}

TEST(McpClients, TomlTheDeskCannotEditSafelyIsRefusedUntouched) {
  struct Case {
    const char* what;
    std::string text;
    std::string starts;
  };
  // The rows with this text are valid TOML that names the desk's table in another way than the
  // plain header line the edit replaces. Spaces outside the brackets are accepted in the test
  // above; spaces inside them are refused.
  const std::string unsafe =
      "Codex CLI's config file already names tavenodesk in a form TavenoDesk can't edit safely, "
      "so TavenoDesk won't touch it. Fix or delete ";
  // In the last row the edit would stop at the env header, since a new header ends the old block,
  // and leave A = "1" inside the desk's entry. Reading the result back catches this before a
  // backup is made or the file is written.
  const Case cases[] = {
      {"spaces inside the brackets", "[ mcp_servers.tavenodesk ]\ncommand = \"x\"\n", unsafe},
      {"quoted key", "[mcp_servers.\"tavenodesk\"]\ncommand = \"x\"\n", unsafe},
      {"dotted keys", "mcp_servers.tavenodesk.command = \"x\"\n", unsafe},
      {"inline table", "mcp_servers = { tavenodesk = { command = \"x\" } }\n", unsafe},
      {"inline under the servers table", "[mcp_servers]\ntavenodesk = { command = \"x\" }\n", unsafe},
      {"not TOML", "model = \n[broken\n",
       "Codex CLI's config file isn't valid TOML, so TavenoDesk won't touch it ("},
      {"a sub-table the line edit would keep",
       "[mcp_servers.tavenodesk]\ncommand = \"x\"\n[mcp_servers.tavenodesk.env]\nA = \"1\"\n",
       "Codex CLI's config file would not read back with TavenoDesk's entry alone, so TavenoDesk won't touch "
       "it. Fix "
       "or delete "},
  };
  for (const Case& c : cases) {
    ClientsDesk t;
    t.install("codex", c.text);
    const fs::path path = client_config_path(client("codex"));
    const std::string error = t.fails("mcp_write_client_config", {{"client", "codex"}});
    EXPECT_EQ(error.rfind(c.starts, 0), 0u) << c.what << ": " << error;
    EXPECT_TRUE(error.ends_with(path.string() + " and try again.")) << c.what << ": " << error;
    EXPECT_EQ(read_file(path), c.text) << c.what;
    EXPECT_TRUE(ClientEnv::backups(path.parent_path()).empty()) << c.what;
  }
}

TEST(McpClients, AWriteThatFailsAfterTheTemporaryFileLeavesTheOriginalAndTheBackup) {
  ClientsDesk t;
  const std::string before = fixture("claude.json");
  t.install("claude-code", before);
  const fs::path path = client_config_path(client("claude-code"));
  // The new text is longer than the old: a file-size limit between the two lets the backup
  // through and stops the new file's bytes part way.
  std::signal(SIGXFSZ, SIG_IGN);
  // Past the limit the kernel sends SIGXFSZ, which by default ends the process; ignored, the write
  // fails with EFBIG instead, the "File too large" expected below. The limit holds for the whole
  // process, so the old one is kept to be restored.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. For a 1000-byte
  // file the limit is 1008: the 1000-byte backup fits, the longer new text doesn't.
  limit.rlim_cur = before.size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string error;
  // This direct call keeps desk.call out of the limit's reach. The error text is kept aside so
  // that the limit is restored before the checks run.
  try {
    write_client_mcp_config("claude-code");
  } catch (const core::AppError& e) {
    error = e.text();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(error, "could not write " + path.string() + ": File too large");
  EXPECT_EQ(read_file(path), before);
  const auto backups = ClientEnv::backups(path.parent_path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0]), before);
  // Nothing else may be left beside the configuration file, so the half-written temporary file
  // must be gone. The .claude folder is the one install made to mark the client as installed.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_TRUE(e.path() == path || e.path() == backups[0] || e.path().filename() == ".claude") << e.path();
}

TEST(McpClients, ASymbolicLinkIsWrittenThroughToItsTarget) {
  ClientsDesk t;
  t.install("cursor");
  const fs::path real = t.env.root / "dotfiles" / "cursor-mcp.json";
  write_file(real, "{}");
  fs::create_symlink(real, client_config_path(client("cursor")));
  t.ok("mcp_write_client_config", {{"client", "cursor"}});
  // Renaming a new file onto the link would replace the link itself, so the write has to resolve
  // it first and leave it in place.
  EXPECT_TRUE(fs::is_symlink(client_config_path(client("cursor"))));
  EXPECT_EQ(json::parse(read_file(real)).at("mcpServers").at("tavenodesk"), json_server_entry(t.exe));
}

TEST(McpClients, DetectionAndTheStatusRows) {
  ClientsDesk t;
  // Gemini counts as installed through its settings file or an executable on PATH.
  EXPECT_FALSE(client_is_installed(client("gemini")));
  write_file(t.env.bin / "gemini", "#!/bin/sh\n");
  fs::permissions(t.env.bin / "gemini", fs::perms::owner_all);
  EXPECT_TRUE(client_is_installed(client("gemini")));
  // Codex CLI's home follows CODEX_HOME when it is absolute.
  const fs::path codex_home = t.env.root / "codex-home";
  {
    // A relative value is ignored in favour of .codex under HOME. The block ends this guard before
    // the next one starts, so the next saves an unset variable.
    testing::ScopedEnv relative("CODEX_HOME", "relative/codex");
    EXPECT_EQ(client_config_path(client("codex")), t.env.home / ".codex" / "config.toml");
  }
  // Lives to the end of the test, so the Codex skill path checked near the end follows this folder
  // as well; it is undone before env restores its own value.
  testing::ScopedEnv absolute("CODEX_HOME", codex_home.string());
  EXPECT_EQ(client_config_path(client("codex")), codex_home / "config.toml");
  EXPECT_EQ(client_config_path(client("vscode")), t.env.home / ".config" / "Code" / "User" / "mcp.json");
  const json gemini = t.status_of("gemini");
  EXPECT_EQ(gemini.dump(), json(gemini).dump());
  // Kept as ordered_json because plain json would sort the keys and the order check below would
  // lose its point.
  const nlohmann::ordered_json row = client_status(client("gemini"), "/opt/taveno desk/tavenodesk");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "installed", "written", "config_path", "install_from",
                                      "command", "snippet", "skill_path", "skill_written"}));
  // The path has a space, so without the quotes a shell would split it into two arguments.
  EXPECT_EQ(row.at("command"),
            "gemini mcp add --scope user tavenodesk \"/opt/taveno desk/tavenodesk\" --mcp-stdio");
  EXPECT_EQ(row.at("snippet"),
            "{\n  \"mcpServers\": {\n    \"tavenodesk\": {\n      \"args\": [\n        \"--mcp-stdio\"\n"
            "      ],\n      \"command\": \"/opt/taveno desk/tavenodesk\"\n    }\n  }\n}");
  EXPECT_EQ(row.at("skill_path"), nullptr);
  EXPECT_EQ(row.at("skill_written"), false);
  const auto code = client_status(client("claude-code"), "/x");
  // The -- ends the claude command's own options, so --mcp-stdio is passed on to the desk.
  EXPECT_EQ(code.at("command"), "claude mcp add --scope user tavenodesk -- \"/x\" --mcp-stdio");
  EXPECT_EQ(code.at("skill_path"),
            (t.env.home / ".claude" / "skills" / "tavenodesk-voice" / "SKILL.md").string());
  const auto codex = client_status(client("codex"), "/x");
  EXPECT_EQ(codex.at("snippet"), toml_server_section("/x"));
  EXPECT_EQ(codex.at("skill_path"), (codex_home / "skills" / "tavenodesk-voice" / "SKILL.md").string());
  // Sorted members put type after command; type is what the typed entry adds.
  EXPECT_EQ(
      client_status(client("vscode"), "/x").at("snippet"),
      "{\n  \"servers\": {\n    \"tavenodesk\": {\n      \"args\": [\n        \"--mcp-stdio\"\n      ],\n"
      "      \"command\": \"/x\",\n      \"type\": \"stdio\"\n    }\n  }\n}");
}

}  // namespace
}  // namespace taveno::mcp
