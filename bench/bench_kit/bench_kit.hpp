#pragma once
// What the store benchmarks share: milliseconds since a steady-clock reading, a generator's
// filler text of trade words, and the reading of `--name N` count options.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace taveno::bench {

using Steady = std::chrono::steady_clock;

inline double millis_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Words of the trade, picked by `rng` until the text is at least `size` bytes long.
inline std::string words(std::mt19937& rng, std::size_t size) {
  static const char* pool[] = {"order",  "cases", "delivery", "invoice", "tasting", "menu",   "wine",
                               "cheese", "price", "list",     "spring",  "summer",  "pallet", "thanks"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::string text;
  while (text.size() < size) {
    text += pool[pick(rng)];
    text += ' ';
  }
  return text;
}

struct CountOption {
  const char* name;  // "--messages"
  int* value;
};

// Sets each named count from the command line; an unknown option or one without its number
// is refused.
inline void read_count_options(int argc, char** argv, std::initializer_list<CountOption> options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto option =
        std::find_if(options.begin(), options.end(), [&](const CountOption& o) { return a == o.name; });
    if (option == options.end()) throw std::invalid_argument("unknown option " + a);
    if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
    *option->value = std::stoi(argv[++i]);
  }
}

}  // namespace taveno::bench
