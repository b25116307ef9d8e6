#pragma once
// The per-user data folder: the store, the debug log and mcp.json live together in it.
#include <filesystem>
#include <optional>
#include <string>

namespace taveno::core {

inline constexpr const char* kBundleIdentifier = "com.tavenolabs.tavenomail";

// The data folder, recomputed from the environment on every call:
//   $APPDATA when set, non-empty and absolute;
//   else $HOME/.config when HOME is set, non-empty and absolute;
//   else the password database's home folder (when absolute) joined with ".config";
//   else none.
// The result is that base joined with kBundleIdentifier. It never falls back to the current
// folder: a stdio bridge started in an arbitrary folder must not read an mcp.json planted there.
// Creates nothing.
std::optional<std::filesystem::path> app_data_dir();

// The password database's home folder of the current user, or none. Replaceable so that a test
// can stand in an account without a home entry.
using HomeLookup = std::optional<std::string> (*)();
std::optional<std::string> password_database_home();
// Installs `lookup` process-wide; nullptr restores password_database_home.
void set_home_lookup(HomeLookup lookup);

}  // namespace taveno::core
