#pragma once
// The entry of the fuzz targets over the bounded reader: the first byte of an input picks one of
// the target's readers, the rest is the text it reads. A reader may give what it read or throw
// JsonReadError with a reason; anything else ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/json_reader.hpp"

namespace taveno::fuzz {

using Reader = void (*)(std::string_view);

template <std::size_t N>
int run_picked_reader(const Reader (&readers)[N], const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    readers[data[0] % N](text);
  } catch (const db::JsonReadError& e) {
    if (e.reason().empty()) std::abort();
  }
  return 0;
}

}  // namespace taveno::fuzz
