#pragma once
// Where Thunderbird keeps its profiles on this computer.
#include <filesystem>
#include <vector>

namespace taveno::platform {

// The folders whose entries are Thunderbird profiles, in the order they are searched: the
// packaged install's ~/.thunderbird, then the Flatpak's and the Snap's. Empty without HOME.
// Folders that do not exist are listed all the same; the caller's scan finds nothing in them.
std::vector<std::filesystem::path> thunderbird_profile_roots();

}  // namespace taveno::platform
