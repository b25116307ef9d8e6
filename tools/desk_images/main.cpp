// Draws the desk's notification logo and its ten taskbar badges and writes them as PNG byte
// arrays into a C++ source file, so the program carries its own art and no image file is kept.
//   desk_images <out.cpp>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Image {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;  // w * h * 4, rows top to bottom
  Image(int width, int height) : w(width), h(height), rgba(static_cast<std::size_t>(width * height * 4), 0) {}
  std::uint8_t* at(int x, int y) { return &rgba[static_cast<std::size_t>((y * w + x) * 4)]; }
};

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kGreen{0x1f, 0x7a, 0x4d};  // the desk's own colour, as in the window icon
constexpr Rgb kRed{0xD6, 0x26, 0x3F};    // the badge disc
constexpr Rgb kWhite{255, 255, 255};

// Coverage of the pixel (x, y) by the disc of radius r around (cx, cy), from 4 x 4 samples, so
// the edge is smooth and the corners stay fully transparent.
double disc_coverage(int x, int y, double cx, double cy, double r) {
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      const double px = x + (sx + 0.5) / 4.0, py = y + (sy + 0.5) / 4.0;
      if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r) ++inside;
    }
  return inside / 16.0;
}

void fill_disc(Image& img, Rgb c, double margin) {
  const double cx = img.w / 2.0, cy = img.h / 2.0, r = img.w / 2.0 - margin;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const double a = disc_coverage(x, y, cx, cy, r);
      if (a <= 0) continue;
      std::uint8_t* p = img.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
}

void paint(Image& img, int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
  std::uint8_t* p = img.at(x, y);
  if (p[3] == 0) return;  // only on the disc
  p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

// A 5 x 7 font of the digits and "+", one row a string.
const std::array<std::array<const char*, 7>, 11> kGlyphs = {{
    {"01110", "10001", "10011", "10101", "11001", "10001", "01110"},  // 0
    {"00100", "01100", "00100", "00100", "00100", "00100", "01110"},  // 1
    {"01110", "10001", "00001", "00010", "00100", "01000", "11111"},  // 2
    {"11111", "00010", "00100", "00010", "00001", "10001", "01110"},  // 3
    {"00010", "00110", "01010", "10010", "11111", "00010", "00010"},  // 4
    {"11111", "10000", "11110", "00001", "00001", "10001", "01110"},  // 5
    {"00110", "01000", "10000", "11110", "10001", "10001", "01110"},  // 6
    {"11111", "00001", "00010", "00100", "01000", "01000", "01000"},  // 7
    {"01110", "10001", "10001", "01110", "10001", "10001", "01110"},  // 8
    {"01110", "10001", "10001", "01111", "00001", "00010", "01100"},  // 9
    {"00000", "00100", "00100", "11111", "00100", "00100", "00000"},  // +
}};

void draw_text(Image& img, const std::vector<int>& glyphs, int scale) {
  const int gap = scale;
  const int width = static_cast<int>(glyphs.size()) * 5 * scale + (static_cast<int>(glyphs.size()) - 1) * gap;
  int x0 = (img.w - width) / 2;
  const int y0 = (img.h - 7 * scale) / 2;
  for (int g : glyphs) {
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (kGlyphs[static_cast<std::size_t>(g)][static_cast<std::size_t>(row)][col] == '1')
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
              paint(img, x0 + col * scale + dx, y0 + row * scale + dy, kWhite);
    x0 += 5 * scale + gap;
  }
}

// The logo: the window icon's green disc with a white envelope, at 128 x 128.
Image logo() {
  Image img(128, 128);
  fill_disc(img, kGreen, 0.5);
  const int left = 32, right = 95, top = 40, bottom = 87, stroke = 6;
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) {
      const bool edge = x < left + stroke || x > right - stroke || y < top + stroke || y > bottom - stroke;
      // The flap: two strokes from the top corners to the middle.
      const double t = static_cast<double>(x - left) / (right - left);
      const double flap_y = top + (t <= 0.5 ? t : 1 - t) * 2 * (bottom - top) * 0.55;
      const bool flap = std::fabs(y - flap_y) < stroke * 0.6;
      if (edge || flap) paint(img, x, y, kWhite);
    }
  return img;
}

// ---- PNG with stored deflate blocks --------------------------------------------------------

std::uint32_t crc32(const std::string& data) {
  static std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, crc32(body));
}

std::string zlib_stored(const std::string& raw) {
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);
  return z;
}

std::string encode_png(const Image& img) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(img.w));
  put32(ihdr, static_cast<std::uint32_t>(img.h));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", ihdr);
  std::string raw;
  for (int y = 0; y < img.h; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(&img.rgba[static_cast<std::size_t>(y * img.w * 4)]),
               static_cast<std::size_t>(img.w * 4));
  }
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

void write_array(std::ofstream& out, const std::string& name, const std::string& bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << " " << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desk_images <out.cpp>\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated by tools/desk_images; do not edit.\n#include \"services/desk_images.hpp\"\n\n"
         "namespace taveno::services {\nnamespace {\n";
  write_array(out, "kLogo", encode_png(logo()));
  for (int i = 0; i < 10; ++i) {
    Image badge(32, 32);
    fill_disc(badge, kRed, 0.5);
    draw_text(badge, i < 9 ? std::vector<int>{i + 1} : std::vector<int>{9, 10}, 2);
    write_array(out, "kBadge" + std::to_string(i), encode_png(badge));
  }
  out << "\ntemplate <std::size_t N>\nstd::string_view view(const unsigned char (&a)[N]) {\n"
         "  return {reinterpret_cast<const char*>(a), N};\n}\n\n}  // namespace\n\n"
         "std::string_view desk_logo_png() {\n  return view(kLogo);\n}\n\n"
         "std::string_view badge_png(std::uint32_t count) {\n  switch (count) {\n";
  for (int i = 0; i < 9; ++i) out << "    case " << i + 1 << ":\n      return view(kBadge" << i << ");\n";
  out << "    default:\n      return view(kBadge9);\n  }\n}\n\n}  // namespace taveno::services\n";
  out.close();
  return out ? 0 : 1;
}
