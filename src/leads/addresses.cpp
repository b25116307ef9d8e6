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

bool is_plain_lead_address(std::string_view address) noexcept {
  const std::string_view text = core::trim_white_space(address);
  if (text.empty() || text.size() > 254 || !core::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(text, pos);
    const char32_t cp = ch.code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || core::is_white_space(cp)) return false;
    pos += ch.length;
  }
  if (text.find_first_of(",;\"<>:()[]\\") != std::string_view::npos) return false;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos) return false;
  return !domain.starts_with('.') && !domain.ends_with('.') && domain.find("..") == std::string_view::npos;
}

}  // namespace taveno::leads

namespace taveno::leads {

namespace {

// A byte that can belong to a domain label: letters (any script, so every non-ASCII byte),
// digits and "-".
bool is_label_byte(unsigned char c) noexcept {
  return core::is_ascii_alnum(c) || c == '-' || c >= 0x80;
}

// A byte that can belong to the local part of an address: letters, digits, the atext symbols
// and ".", and every non-ASCII byte.
bool is_local_part_byte(unsigned char c) noexcept {
  static constexpr std::string_view kSymbols = "!#$%&'*+-/=?^_`{|}~.";
  return core::is_ascii_alnum(c) || c >= 0x80 ||
         kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool mentions_address(std::string_view text, std::string_view address) noexcept {
  if (address.empty()) return false;
  for (std::size_t at = text.find(address); at != std::string_view::npos; at = text.find(address, at + 1)) {
    if (at > 0 && is_local_part_byte(static_cast<unsigned char>(text[at - 1]))) continue;
    const std::size_t end = at + address.size();
    if (end < text.size()) {
      const auto next = static_cast<unsigned char>(text[end]);
      if (is_label_byte(next)) continue;
      if (next == '.' && end + 1 < text.size() && is_label_byte(static_cast<unsigned char>(text[end + 1]))) {
        continue;
      }
    }
    return true;
  }
  return false;
}

}  // namespace taveno::leads
