#pragma once
// What the tests of attachment files share: Base64 of some bytes, contents of the kinds the desk
// names by content, and a file's bytes.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace taveno::mail::message::testing {

inline std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline const std::string kPdf = "%PDF-1.4\n%fake\n";
inline const std::string kPng("\x89PNG\r\n\x1A\n....", 12);
inline const std::string kJpeg = "\xFF\xD8\xFF\xE0....";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace taveno::mail::message::testing
