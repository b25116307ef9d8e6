#pragma once
// A command line as main() receives it, built from words, for code that reads argc and argv.
#include <string>
#include <utility>
#include <vector>

namespace taveno::testkit {

struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) ptrs.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
};

}  // namespace taveno::testkit
