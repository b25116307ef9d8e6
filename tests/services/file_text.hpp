#pragma once
// Small helpers of the service tests: a file's bytes, writing one, and a reply's text.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/dispatch_harness.hpp"

namespace taveno::testkit {

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The plain text of a reply that is a JSON string (an error text or a path).
inline std::string text_of(const Outcome& out) {
  return nlohmann::json::parse(out.text).get<std::string>();
}

}  // namespace taveno::testkit
