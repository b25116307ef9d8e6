#pragma once
// A fresh temporary folder that APPDATA names while the object lives, so that app_data_dir()
// and everything stored under it (store, debug log, mcp.json) land in a folder of the test's own.
// The previous APPDATA (or its absence) is restored and the folder removed on destruction.
// APPDATA is process-wide: use one TempDataDir at a time per process (ctest runs each case
// as its own process).
#include <filesystem>
#include <optional>
#include <string>

namespace taveno::testkit {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  // The temporary folder itself, the value of APPDATA.
  const std::filesystem::path& root() const { return root_; }
  // <root>/com.tavenolabs.tavenomail: the desk's data folder. Not created here; the code under
  // test creates it as it would on a fresh account.
  std::filesystem::path data_dir() const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_appdata_;
};

}  // namespace taveno::testkit
