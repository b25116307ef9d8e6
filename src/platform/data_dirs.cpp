#include "platform/data_dirs.hpp"

#include "core/app_error.hpp"
#include "core/data_dir.hpp"

namespace taveno::platform {

std::filesystem::path shell_data_dir() {
  auto dir = core::app_data_dir();
  if (!dir) throw core::AppError::other("unknown path");
  return *dir;
}

}  // namespace taveno::platform
