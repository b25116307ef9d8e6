/*
 * Recognises Sent folders by name, once in C++ and once as SQL; a name added to one test belongs
 * in the other too.
 */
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

// `column` goes into the statement unquoted, so it must be a column name.
std::string sent_folder_sql(std::string_view column) {
  const std::string lowered = "LOWER(" + std::string(column) + ")";
  return "(" + lowered + " IN ('sent','sent items','gesendet') OR " + lowered + " LIKE '%/sent mail' OR " +
         lowered + " LIKE '%/sent' OR " + lowered + " LIKE '%.sent')";
}

}  // namespace taveno::mail
