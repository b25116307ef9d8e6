/*
 * Resolves two folders the shell depends on: an unresolved data folder throws, while a missing
 * Desktop answers none.
 */
#include "platform/data_dirs.hpp"

#include <glib.h>

#include <system_error>

#include "core/app_error.hpp"
#include "core/data_dir.hpp"

namespace taveno::platform {

std::filesystem::path shell_data_dir() {
  auto dir = core::app_data_dir();
  if (!dir) throw core::AppError::other("unknown path");
  return *dir;
}

std::optional<std::filesystem::path> desktop_dir() {
  const gchar* named = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (!named || !*named) return std::nullopt;
  // With ec passed in, a path that cannot be examined answers none instead of throwing.
  std::error_code ec;
  const std::filesystem::path dir(named);
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace taveno::platform
