#pragma once
// The desk's own art as PNG bytes, drawn by tools/desk_images at build time: the 128 x 128 logo
// that notifications show, and the 32 x 32 taskbar badges (a red disc with a white count).
#include <cstdint>
#include <string_view>

namespace taveno::services {

std::string_view desk_logo_png();

// The badge for `count`: "1" to "9", and "9+" for 10 and more. `count` must not be 0.
std::string_view badge_png(std::uint32_t count);

}  // namespace taveno::services
