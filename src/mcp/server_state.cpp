/*
 * Writes, reads and withdraws the small JSON record that tells where the desk's server listens,
 * and makes and compares the secret in it. The writer sets its keys by hand while the reader
 * follows the field table, so a new member has to be added to both.
 */
#include "mcp/server_state.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/data_dir.hpp"
#include "db/json_record.hpp"
#include "mcp/json_text.hpp"

namespace taveno::db {

template <>
struct JsonRecord<mcp::ServerState> {
  using S = mcp::ServerState;
  static constexpr std::string_view name = "ServerState";
  // With every field required, a file without a pid gives no state at all, not one with pid 0.
  static constexpr auto fields = std::make_tuple(
      json_field("port", &S::port, Presence::Required), json_field("secret", &S::secret, Presence::Required),
      json_field("pid", &S::pid, Presence::Required),
      json_field("started_at", &S::started_at, Presence::Required));
};

}  // namespace taveno::db

TAVENO_JSON_RECORD(taveno::mcp::ServerState);

namespace taveno::mcp {

std::string server_state_json(const ServerState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["port"] = state.port;
  out["secret"] = state.secret;
  out["pid"] = state.pid;
  out["started_at"] = state.started_at;
  return dump_compact(out);
}

std::optional<ServerState> parse_server_state(std::string_view text) {
  try {
    return db::read_json<ServerState>(text, db::ErrorPosition::Omitted);
  } catch (const db::JsonReadError&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> server_state_path() {
  const auto dir = core::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kServerStateFile;
}

void withdraw_server_state(const std::string& secret) {
  const auto path = server_state_path();
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::optional<ServerState> state = parse_server_state(text);
  // An unreadable file is left in place, as is one whose secret differs.
  if (!state || !secret_matches(state->secret, secret)) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

std::string make_server_secret() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 2; ++i) {
    std::array<unsigned char, 16> uuid{};
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1)
      throw std::runtime_error("the system's random generator failed");
    // Only the upper four bits change: 0xab becomes 0x4b. Below, the upper two do: 0xff becomes
    // 0xbf. That leaves 122 random bits in each UUID.
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    for (unsigned char b : uuid) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

bool secret_matches(std::string_view presented, std::string_view secret) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // Without the check for empty, two empty texts would match.
  if (presented.size() != secret.size() || secret.empty()) return false;
  return CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

}  // namespace taveno::mcp
