#include "leads/addresses.hpp"

#include "core/idna.hpp"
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

namespace {

bool all_ascii(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool has_hidden_or_look_alike(std::string_view address) noexcept {
  for (std::size_t pos = 0; pos < address.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(address, pos);
    if (ch.valid && core::is_hidden_or_look_alike(ch.code_point)) return true;
    pos += ch.length;
  }
  return false;
}

bool is_plain_lead_address(std::string_view address) noexcept {
  const std::string_view text = core::trim_white_space(address);
  if (text.empty() || text.size() > 254 || !core::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(text, pos);
    const char32_t cp = ch.code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || core::is_white_space(cp)) return false;
    if (core::is_hidden_or_look_alike(cp)) return false;
    pos += ch.length;
  }
  if (text.find_first_of(",;\"<>:()[]\\") != std::string_view::npos) return false;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos) return false;
  if (domain.starts_with('.') || domain.ends_with('.') || domain.find("..") != std::string_view::npos)
    return false;
  // A domain beyond ASCII goes out in its ASCII form, so it must have one.
  try {
    return all_ascii(domain) || core::domain_to_ascii(domain).has_value();
  } catch (...) {
    return false;
  }
}

std::string sendable_address(std::string_view address) {
  const std::string_view text = core::trim_white_space(address);
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view domain = text.substr(at + 1);
  if (all_ascii(domain)) return std::string(text);
  const std::optional<std::string> ascii = core::domain_to_ascii(domain);
  if (!ascii) return std::string(text);
  return std::string(text.substr(0, at + 1)) + *ascii;
}

}  // namespace taveno::leads

namespace taveno::leads {

namespace {

// A byte that can belong to a domain label: letters (any script, so every non-ASCII byte),
// digits and "-".
bool is_label_byte(unsigned char c) noexcept {
  return core::is_ascii_alnum(c) || c == '-' || c >= 0x80;
}

}  // namespace

bool address_may_start_at(std::string_view text, std::size_t pos) noexcept {
  if (pos == 0 || pos > text.size()) return pos == 0;
  const auto before = static_cast<unsigned char>(text[pos - 1]);
  // Letters, digits, and the marks real local parts are written with carry a longer address on:
  // "joann@" is not "ann@", nor is "jo.ann@" or "jo_ann@".
  if (core::is_ascii_alnum(before) || before >= 0x80) return false;
  if (before == '.' || before == '_' || before == '-' || before == '+') return false;
  // An apostrophe after a letter belongs to a name ("o'neill@"); anywhere else, like every other
  // mark, it is what a notice quotes or labels the address with: 'ann@', `ann@`, {ann@}, =ann@,
  // *ann@*, to=ann@.
  if (before == '\'' && pos >= 2) {
    const auto letter = static_cast<unsigned char>(text[pos - 2]);
    return !(core::is_ascii_alnum(letter) || letter >= 0x80);
  }
  return true;
}

bool address_may_end_at(std::string_view text, std::size_t end) noexcept {
  if (end >= text.size()) return true;
  const auto next = static_cast<unsigned char>(text[end]);
  if (is_label_byte(next)) return false;
  // "ann@acme.test.au" is another domain; "ann@acme.test." ends a sentence.
  return !(next == '.' && end + 1 < text.size() && is_label_byte(static_cast<unsigned char>(text[end + 1])));
}

bool mentions_address(std::string_view text, std::string_view address) noexcept {
  if (address.empty()) return false;
  for (std::size_t at = text.find(address); at != std::string_view::npos; at = text.find(address, at + 1)) {
    if (address_may_start_at(text, at) && address_may_end_at(text, at + address.size())) return true;
  }
  return false;
}

}  // namespace taveno::leads
