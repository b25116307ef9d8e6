#pragma once
// PNG images as RGBA pixels, through GdkPixbuf (no display needed).
#include <cstdint>
#include <string_view>
#include <vector>

namespace taveno::platform {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom, not premultiplied
  const std::uint8_t* at(int x, int y) const { return &rgba[static_cast<std::size_t>((y * width + x) * 4)]; }
};

// Decodes PNG bytes. Throws std::runtime_error with the decoder's text when they are no PNG.
RgbaImage decode_png(std::string_view png);

}  // namespace taveno::platform
