#pragma once
// The shell's view of the data folder.
#include <filesystem>
#include <optional>

#include "core/data_dir.hpp"

namespace taveno::platform {

// The data folder as the MCP server and the stdio bridge compute it from the environment (the
// computation lives in core, below the debug log that needs it).
inline std::optional<std::filesystem::path> app_data_dir() {
  return core::app_data_dir();
}

// The folder that holds the store and a staged restore. On Linux there is no separate
// known-folder service, so this is core::app_data_dir(): the store, the debug log and mcp.json
// stay together and the start-up mismatch check stays quiet. Throws AppError Other "unknown path"
// when the folder does not resolve. Creates nothing.
std::filesystem::path shell_data_dir();

// The user's Desktop (the desktop's own setting in user-dirs.dirs, else $HOME/Desktop) when it
// is an existing folder. GLib names a Desktop even where none was ever made, so a name without
// a folder behind it counts as no Desktop.
std::optional<std::filesystem::path> desktop_dir();

}  // namespace taveno::platform
