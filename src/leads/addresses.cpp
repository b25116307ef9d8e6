#include "leads/addresses.hpp"

#include "core/text.hpp"

namespace taveno::leads {

std::string normalise_address(std::string_view address) {
  return core::unicode_lower(core::trim_white_space(address));
}

bool looks_like_email(std::string_view address) noexcept {
  const std::string_view text = core::trim_white_space(address);
  if (text.empty() || text.size() > 254) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(text, pos);
    if (core::is_white_space(ch.code_point)) return false;
    pos += ch.length;
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (domain.find('@') != std::string_view::npos) return false;
  const std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = domain.substr(0, dot);
  const std::string_view rest = domain.substr(dot + 1);
  return !head.empty() && !rest.empty() && rest.front() != '.';
}

}  // namespace taveno::leads
