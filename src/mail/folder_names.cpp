#include "mail/folder_names.hpp"

#include <string>

#include "core/text.hpp"

namespace taveno::mail {

bool is_sent_folder_name(std::string_view name) {
  const std::string folder = core::ascii_lower(core::trim_white_space(name));
  const std::string_view f(folder);
  if (f == "sent" || f == "sent items" || f == "gesendet") return true;
  return f.ends_with("/sent mail") || f.ends_with("/sent") || f.ends_with(".sent");
}

}  // namespace taveno::mail
