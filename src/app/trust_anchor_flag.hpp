#pragma once
// --trust-anchor=FILE of the desk's test build: the journeys' mail servers carry certificates of
// a private test CA, so the test build may add that CA's PEM to the process-wide trust anchors
// before anything connects. Verification stays on; the desk users run never reads the flag.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "net/trust.hpp"

namespace taveno::app {

// Adds the anchor of every --trust-anchor=FILE in argv when `kTestBuild`; answers the message
// that stops the start when a file cannot be read or holds no certificate, else nothing.
template <bool kTestBuild>
std::optional<std::string> apply_trust_anchor_flags(int argc, char** argv) {
  if constexpr (!kTestBuild) {
    return std::nullopt;
  } else {
    constexpr std::string_view kFlag = "--trust-anchor=";
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      if (arg.substr(0, kFlag.size()) != kFlag) continue;
      const std::string file(arg.substr(kFlag.size()));
      std::ifstream in(file, std::ios::binary);
      if (!in) return "cannot read the trust anchor " + file + ": " + std::strerror(errno);
      std::ostringstream pem;
      pem << in.rdbuf();
      try {
        net::add_trust_anchor_pem(pem.str());
      } catch (const core::AppError& e) {
        return "the trust anchor " + file + " was not used: " + e.text();
      }
    }
    return std::nullopt;
  }
}

}  // namespace taveno::app
