/*
 * Builds the candidate paths from HOME without touching the disk; an unset and an empty HOME both
 * give an empty list.
 */
#include "platform/thunderbird_profiles.hpp"

#include <cstdlib>

namespace taveno::platform {

std::vector<std::filesystem::path> thunderbird_profile_roots() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::filesystem::path base(home);
  return {base / ".thunderbird", base / ".var/app/org.mozilla.Thunderbird/.thunderbird",
          base / "snap/thunderbird/common/.thunderbird"};
}

}  // namespace taveno::platform
