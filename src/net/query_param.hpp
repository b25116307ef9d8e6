#pragma once
// Reading one parameter from the query of a browser redirect's request target.
#include <optional>
#include <string>
#include <string_view>

namespace taveno::net {

// The decoded value of the first query parameter whose undecoded key equals `name` byte for
// byte, or none. Pieces without "=" never match. "+" is a blank, "%" with two hex digits that
// byte, any other "%" stays; the bytes are read as UTF-8 with invalid sequences as U+FFFD.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace taveno::net
