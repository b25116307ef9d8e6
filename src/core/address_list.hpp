#pragma once
// Reading Message-IDs and address lists the same way wherever the desk compares them: the
// engine link queue, local search and the people view.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taveno::core {

// Trimmed of white space, then of every leading "<" and trailing ">", then trimmed again.
std::string bare_message_id(std::string_view message_id);

struct NamedAddress {
  std::string name;     // display name, quotes removed, letter case kept; may be empty
  std::string address;  // lower-cased, always holds "@"
};

// Splits at every "," (quotes do not protect a comma); a piece with "<" gives the name before
// the first "<" and the address after it without trailing ">"; pieces without "@" are dropped.
std::vector<NamedAddress> split_address_list(std::string_view text);

}  // namespace taveno::core
