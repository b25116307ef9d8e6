#include "temp_data_dir.hpp"

#include <stdlib.h>

#include <system_error>

namespace taveno::testkit {

TempDataDir::TempDataDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "taveno-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  root_ = tmpl;
  if (const char* old = ::getenv("APPDATA")) old_appdata_ = old;
  ::setenv("APPDATA", root_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
  if (old_appdata_) {
    ::setenv("APPDATA", old_appdata_->c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
  std::error_code ec;
  // Tests narrow permissions on purpose (0700 folders, 0600 files, sometimes 0000 to force a
  // failure); give the owner access back so that removal does not stop half-way.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempDataDir::data_dir() const {
  return root_ / "com.tavenolabs.tavenomail";
}

}  // namespace taveno::testkit
