#include "platform/local_zone.hpp"

#include <cstdlib>
#include <exception>
#include <string_view>

#include <date/tz.h>

namespace taveno::platform {

const date::time_zone* local_time_zone() {
  // date::current_zone() reads /etc/localtime only, while the rest of the system honours TZ.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) {
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        // Not a zone name (a POSIX rule or a typo): fall through to the system's setting.
      }
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  return date::locate_zone("UTC");
}

}  // namespace taveno::platform
