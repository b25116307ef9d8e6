#pragma once
// The server state file mcp.json: where this run's loopback server listens and the secret that
// opens it. Written at every start of the desk, read afresh by the stdio bridge for every line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::mcp {

inline constexpr const char* kServerStateFile = "mcp.json";

// The four members, written in this order as compact JSON and nothing else.
struct ServerState {
  std::uint16_t port = 0;
  std::string secret;  // 64 lowercase hex digits
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;  // Unix seconds
  bool operator==(const ServerState&) const = default;
};

std::string server_state_json(const ServerState& state);

// The state read strictly from `text`: every member present with its type. None otherwise.
std::optional<ServerState> parse_server_state(std::string_view text);

// <data folder>/mcp.json, or none when the data folder does not resolve.
std::optional<std::filesystem::path> server_state_path();

// Removes mcp.json when it still names the run whose secret is `secret`, so nothing after the
// desk has ended finds its port and secret; a file another run wrote is left alone. Failures
// are ignored: the bridge checks the file's process before it trusts it anyway.
void withdraw_server_state(const std::string& secret);

// Two random version-4 UUIDs from the system's random generator, each as 32 hex digits without
// hyphens, the first directly followed by the second. Throws std::runtime_error when the random
// generator fails.
std::string make_server_secret();

// Whether `presented` is exactly `secret`: the lengths first, then every byte compared in time
// that does not depend on where they differ.
bool secret_matches(std::string_view presented, std::string_view secret);

}  // namespace taveno::mcp
