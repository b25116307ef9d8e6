/*
 * Reduces Message-IDs and address lists to a plain form in which they can be compared. Both
 * functions narrow views over the caller's text and copy into strings at the end, so results do
 * not depend on the input staying alive.
 */
#include "core/address_list.hpp"

#include "core/text.hpp"

namespace taveno::core {

std::string bare_message_id(std::string_view message_id) {
  std::string_view id = trim_white_space(message_id);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  // The second trim catches space inside the brackets: "< a@b >" is " a@b " by now.
  return std::string(trim_white_space(id));
}

std::vector<NamedAddress> split_address_list(std::string_view text) {
  std::vector<NamedAddress> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = trim_white_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      NamedAddress pair;
      std::size_t lt = piece.find('<');
      if (lt != std::string_view::npos) {
        std::string_view name = trim_white_space(piece.substr(0, lt));
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        std::string_view address = piece.substr(lt + 1);
        while (!address.empty() && address.back() == '>') address.remove_suffix(1);
        pair.name = std::string(name);
        pair.address = ascii_lower(trim_white_space(address));
      } else {
        pair.address = ascii_lower(piece);
      }
      if (pair.address.find('@') != std::string::npos) out.push_back(std::move(pair));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace taveno::core
