#pragma once
// The outside AI clients the desk registers itself with, by writing a server entry named
// tavenodesk into each client's own MCP configuration file. The entry starts this executable with
// --mcp-stdio, whose bridge then talks to the running desk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"

namespace taveno::mcp {

// Where a client's paths start: the XDG configuration folder, the home folder, or Codex CLI's own
// home ($CODEX_HOME when absolute, else .codex in the home folder).
enum class ClientBase { Config, Home, CodexHome };

enum class ClientFormat { McpServers, Servers, Toml };

struct ClientPath {
  ClientBase base;
  std::string_view relative;  // empty: the base folder itself
};

struct McpClient {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> cli_command;  // "{exe}" stands for the executable's path
  std::string_view install_from;
  std::vector<ClientPath> detect_paths;
  std::optional<std::string_view> detect_on_path;  // an executable of this name on $PATH also counts
  ClientPath config_path;
  ClientFormat format;
};

// The eight clients, in the order of every list the commands return.
const std::vector<McpClient>& mcp_clients();

std::filesystem::path client_base_dir(ClientBase base);
std::filesystem::path client_path(const ClientPath& path);
bool client_is_installed(const McpClient& client);
std::filesystem::path client_config_path(const McpClient& client);
// Whether the client's file already holds exactly the entry that would be written now. Never fails.
bool client_config_is_current(const McpClient& client, const std::string& exe);

// The running executable's path as client configurations name it.
std::string own_exe_path();

nlohmann::json json_server_entry(const std::string& exe);
nlohmann::json json_server_entry_typed(const std::string& exe);
std::string toml_server_section(const std::string& exe);
// The byte range of the desk's TOML table in `text`: from its header line to the next line that
// opens any table, or to the end.
std::optional<std::pair<std::size_t, std::size_t>> find_toml_server_section(std::string_view text);

// Adds or replaces the entry in the client's file (backing an existing file up first) and returns
// the file's path. Throws core::AppError (Other) with a sentence for the person; every file is then
// left as it was.
std::filesystem::path write_client_mcp_config(std::string_view id);

// One client's status: installed, current, paths, command, snippet and skill file.
nlohmann::ordered_json client_status(const McpClient& client, const std::string& exe);

// No arguments: every installed client brought up to date; {connected, not_installed, failed}.
nlohmann::ordered_json mcp_connect_all(const core::Args& args, core::Ctx& ctx);
// `client`: writes that client's entry even when it is current; the path written.
nlohmann::ordered_json mcp_write_client_config(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mcp
