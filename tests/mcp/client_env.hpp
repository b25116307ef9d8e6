/*
 * Points the process environment at a throwaway folder tree and puts it back at the end of a
 * scope. ClientEnv makes the tree and holds one ScopedEnv per variable; each saves the old value
 * when built and restores it when destroyed. The environment belongs to the whole process, so
 * overlapping guards on one variable must end in reverse order of creation.
 */
#pragma once
// A home of the test's own for the outside clients' files: HOME points at an empty folder,
// XDG_CONFIG_HOME and CODEX_HOME are unset and PATH names an empty folder, all restored after.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace taveno::mcp::testing {

class ScopedEnv {
 public:
  // The old value is copied before the change, since setenv may invalidate getenv's pointer.
  // nullopt unsets the variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct ClientEnv {
  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path bin;
  // Declared after the paths because members are built in declaration order and these read home
  // and bin.
  ScopedEnv h, x, c, p;

  explicit ClientEnv(const std::filesystem::path& base)
      : root(base / "clients-env"),
        home(root / "home"),
        bin(root / "bin"),
        h("HOME", home.string()),
        x("XDG_CONFIG_HOME", std::nullopt),
        c("CODEX_HOME", std::nullopt),
        p("PATH", bin.string()) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
  }
  ~ClientEnv() { std::filesystem::remove_all(root); }

  // Every file in `dir` whose name holds ".bak-".
  static std::vector<std::filesystem::path> backups(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With an error code a missing folder gives no entries instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().find(".bak-") != std::string::npos) out.push_back(e.path());
    return out;
  }
};

}  // namespace taveno::mcp::testing
