/*
 * Converts bytes of other charsets to UTF-8, Latin-1 by plain arithmetic and the rest through an
 * iconv converter that the caller has opened and still has to close. Both iconv functions loop
 * over a fixed buffer, so output of any length is gathered piece by piece.
 */
#include "core/charset.hpp"

#include <array>
#include <cerrno>

namespace taveno::core {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // 0xE9 becomes the two bytes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> iconv_exact(iconv_t cd, std::string_view bytes) {
  std::string out;
  std::string in(bytes);
  char* inp = in.data();
  std::size_t inleft = in.size();
  std::array<char, 1024> buf{};
  while (inleft > 0) {
    char* outp = buf.data();
    std::size_t outleft = buf.size();
    const std::size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf.data(), buf.size() - outleft);
    // E2BIG only means the buffer filled up; inp and inleft have already advanced, so the next
    // round carries on from there.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) return std::nullopt;
  }
  return out;
}

std::string iconv_replacing(iconv_t cd, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  std::string chunk(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Output is kept before the result is checked, because iconv may have converted good text
    // ahead of the byte that stopped it.
    out.append(chunk.data(), chunk.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EILSEQ) {
      // Stepping over just one byte lets conversion pick up again at the very next position.
      ++in;
      --in_left;
      continue;
    }
    break;  // EINVAL: the bytes end inside a character
  }
  // Flush any shift state the converter still holds.
  char* dst = chunk.data();
  std::size_t dst_left = chunk.size();
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(chunk.data(), chunk.size() - dst_left);
  return out;
}

}  // namespace taveno::core
