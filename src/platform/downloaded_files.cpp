#include "platform/downloaded_files.hpp"

#include <glib.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <string>

namespace taveno::platform {

std::filesystem::path system_temp_dir() {
  return std::filesystem::path(g_get_tmp_dir());
}

std::optional<std::filesystem::path> downloads_dir() {
  const gchar* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (configured && *configured) return std::filesystem::path(configured);
  // GLib would fall back to the password database; a session without HOME has no folder of
  // its own to save into, so the user is told rather than files landing somewhere unexpected.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  gchar* uri = ec ? nullptr : g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return {};  // the opener refuses an empty URI with the system's own words
  std::string out(uri);
  g_free(uri);
  return out;
}

void mark_file_from_internet(const std::filesystem::path& path) noexcept {
  const std::string attribute(kOriginAttribute);
  // The result is deliberately dropped: a missing mark must never keep the user from the file.
  (void)lsetxattr(path.c_str(), attribute.c_str(), kInternetOrigin.data(), kInternetOrigin.size(), 0);
}

}  // namespace taveno::platform
