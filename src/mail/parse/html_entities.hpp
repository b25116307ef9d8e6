#pragma once
// The HTML5 table of named character references.
#include <optional>
#include <string_view>

namespace taveno::mail::parse {

// The UTF-8 text of the named reference `name` (written without "&" and ";"), such as
// "amp" -> "&"; nothing for a name the table does not hold. Names are case-sensitive.
std::optional<std::string_view> html_named_reference(std::string_view name);

}  // namespace taveno::mail::parse
