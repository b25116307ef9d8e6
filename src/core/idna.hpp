#pragma once
// Domain names as mail servers take them: internationalised names in their ASCII form, and the
// characters that make an address look like another or hide inside it.
#include <optional>
#include <string>
#include <string_view>

namespace taveno::core {

// The domain in ASCII (each label that is not ASCII as its "xn--" form, by the UTS #46 rules,
// lower-cased); nothing when the name cannot be one.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// True for a character no one types into an address on purpose: an invisible format character
// (zero-width space and joiners, direction marks and overrides, the byte-order mark, the soft
// hyphen) or a full-width or half-width form of a letter, digit or mark, which looks like the
// ordinary one and is another character to every mail server.
bool is_hidden_or_look_alike(char32_t code_point) noexcept;

}  // namespace taveno::core
