/*
 * Resolves the per-user data folder from a chain of sources, where a relative path counts as no
 * answer and moves on to the next one. The last source goes through a process-wide atomic function
 * pointer, with null standing for the real password database query.
 */
#include "core/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace taveno::core {
namespace {

std::atomic<HomeLookup> installed_lookup{nullptr};

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::string> password_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no definite limit, so the size is only a first guess.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: 4096 bytes become 8192 and so on. From 1048576 bytes up,
    // ERANGE falls through to the failure return, which bounds the loop.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    // pw_dir points into buf, so the text is copied out before buf is destroyed.
    return std::string(found->pw_dir);
  }
}

void set_home_lookup(HomeLookup lookup) {
  installed_lookup.store(lookup, std::memory_order_release);
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto base = absolute_env("APPDATA")) return *base / kBundleIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".config" / kBundleIdentifier;
  const HomeLookup lookup = installed_lookup.load(std::memory_order_acquire);
  const std::optional<std::string> pw_home = lookup ? lookup() : password_database_home();
  if (pw_home && std::filesystem::path(*pw_home).is_absolute())
    return std::filesystem::path(*pw_home) / ".config" / kBundleIdentifier;
  return std::nullopt;
}

}  // namespace taveno::core
