// The fixed conversions between a message's text and HTML bodies, and the snippet. They are
// our own small routines rather than a general HTML engine: the stored results must be the
// same on every machine and for every library version.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "mail/parse/html_entities.hpp"
#include "mail/parse/parse_internal.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::mail::parse {

namespace {

bool is_ascii_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool is_html_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Position of `needle` (lower-case ASCII) in `hay` from `from`, ASCII case ignored; npos if none.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (core::ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The longest a reference between '&' and ';' may be: the longest HTML5 name has 31 letters,
// and a numeric one needs far fewer; anything longer is plain text.
constexpr std::size_t kMaxReferenceLength = 32;

// Decodes the character reference whose '&' is at `amp`. On success appends its text to `out`
// and returns the position after its ';'; an unknown or unfinished reference returns `amp`.
std::size_t decode_reference(std::string_view html, std::size_t amp, std::string& out) {
  const std::size_t limit = std::min(html.size(), amp + 1 + kMaxReferenceLength + 1);
  std::size_t semi = amp + 1;
  while (semi < limit && html[semi] != ';' && html[semi] != '&' && html[semi] != '<' &&
         !is_html_space(html[semi]))
    ++semi;
  if (semi >= limit || html[semi] != ';' || semi == amp + 1) return amp;
  const std::string_view body = html.substr(amp + 1, semi - amp - 1);
  if (body[0] == '#') {
    std::string_view digits = body.substr(1);
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    char32_t value = 0;
    bool valid = !digits.empty();
    for (const char c : digits) {
      int d = -1;
      if (is_ascii_digit(c))
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0) {
        valid = false;
        break;
      }
      value = value * static_cast<char32_t>(base) + static_cast<char32_t>(d);
      if (value > 0x10FFFF) {
        valid = false;
        break;
      }
    }
    if (value == 0) valid = false;
    // append_utf8 writes U+FFFD for surrogates; an invalid number gives it too.
    core::append_utf8(out, valid ? value : U'\uFFFD');
    return semi + 1;
  }
  const auto text = html_named_reference(body);
  if (!text) return amp;
  out += *text;
  return semi + 1;
}

}  // namespace

std::string text_to_html(std::string_view text) {
  const std::string clean = repair_utf8(text);
  std::string out = "<html><body>";
  out.reserve(clean.size() + 32);
  for (const char c : clean) {
    if (c == '\n')
      out += "<br/>";
    else if (c == '\r')
      continue;
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  out += "</body></html>";
  return out;
}

std::string strip_html_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      out += c;
    }
  }
  return out;
}

std::string html_to_text(std::string_view raw_html) {
  const std::string clean = repair_utf8(raw_html);
  const std::string_view html = clean;
  std::string out;
  out.reserve(html.size() / 2);
  bool in_head = false;
  bool pending_blank = false;

  auto line_feed = [&] {
    out += '\n';
    pending_blank = false;
  };
  auto before_word = [&] {
    if (pending_blank && !out.empty() && out.back() != '\n') out += ' ';
    pending_blank = false;
  };

  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<' && html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (c == '<' && i + 1 < html.size() &&
        (is_ascii_alpha(html[i + 1]) || html[i + 1] == '/' || html[i + 1] == '!' || html[i + 1] == '?')) {
      const std::size_t close = html.find('>', i + 1);
      if (close == std::string_view::npos) break;  // an unfinished tag hides the rest
      std::string_view inner = html.substr(i + 1, close - i - 1);
      i = close + 1;
      bool closing = false;
      if (!inner.empty() && inner[0] == '/') {
        closing = true;
        inner.remove_prefix(1);
      }
      std::size_t name_end = 0;
      while (name_end < inner.size() && (is_ascii_alpha(inner[name_end]) || is_ascii_digit(inner[name_end])))
        ++name_end;
      const std::string_view name = inner.substr(0, name_end);
      // A style sheet or a script is not the message's text: everything up to its end tag goes
      // (the rest of the text when it never ends), whatever it holds that looks like markup.
      if (!closing && (core::ascii_iequals(name, "style") || core::ascii_iequals(name, "script"))) {
        const std::string end_tag = core::ascii_iequals(name, "style") ? "</style" : "</script";
        const std::size_t end = ifind(html, end_tag, i);
        const std::size_t after = end == std::string_view::npos ? end : html.find('>', end);
        i = after == std::string_view::npos ? html.size() : after + 1;
        continue;
      }
      if (core::ascii_iequals(name, "head")) {
        in_head = !closing;
        continue;
      }
      if (in_head) continue;
      // Only a bare tag breaks the line: <br>, <br/> and </p>, not one with attributes.
      std::string_view rest = inner.substr(name_end);
      while (!rest.empty() && is_html_space(rest.back())) rest.remove_suffix(1);
      if (!closing && !rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      while (!rest.empty() && is_html_space(rest.back())) rest.remove_suffix(1);
      if (!rest.empty()) continue;
      if ((!closing && core::ascii_iequals(name, "br")) || (closing && core::ascii_iequals(name, "p")))
        line_feed();
      continue;
    }
    if (in_head) {
      ++i;
      continue;
    }
    if (is_html_space(c)) {
      if (!out.empty()) pending_blank = true;
      ++i;
      continue;
    }
    if (c == '&') {
      std::string decoded;
      const std::size_t next = decode_reference(html, i, decoded);
      before_word();
      if (next != i) {
        out += decoded;
        i = next;
      } else {
        out += '&';
        ++i;
      }
      continue;
    }
    before_word();
    out += c;
    ++i;
  }
  return out;
}

namespace {

// Removes every block from an opening `open` ("<style") to the end of the next `close`
// ("</style>"), letter case ignored; an opening without a close removes the rest.
std::string remove_blocks(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = ifind(text, open, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    const std::size_t end = ifind(text, close, start + open.size());
    if (end == std::string_view::npos) break;
    pos = end + close.size();
  }
  return out;
}

using core::replace_all;

constexpr std::size_t kSnippetChars = 200;

}  // namespace

std::string body_html_to_text(const std::optional<std::string>& body_text,
                              const std::optional<std::string>& body_html) {
  std::string source;
  const std::string_view text = body_text ? core::trim_white_space(*body_text) : std::string_view{};
  if (!text.empty()) {
    source = repair_utf8(text);
  } else {
    const std::string_view html = body_html ? core::trim_white_space(*body_html) : std::string_view{};
    if (html.empty()) return {};
    source = strip_html_tags(
        remove_blocks(remove_blocks(repair_utf8(html), "<style", "</style>"), "<script", "</script>"));
  }
  if (source.find('&') != std::string::npos) {
    replace_all(source, "&nbsp;", " ");
    replace_all(source, "&zwnj;", "");
    replace_all(source, "&#8203;", "");
    replace_all(source, "&quot;", "\"");
    replace_all(source, "&#39;", "'");
    replace_all(source, "&apos;", "'");
    replace_all(source, "&lt;", "<");
    replace_all(source, "&gt;", ">");
    replace_all(source, "&amp;", "&");
  }
  std::string snippet;
  snippet.reserve(kSnippetChars + 8);
  std::size_t chars = 0;
  std::size_t pos = 0;
  const std::string_view view = source;
  while (chars < kSnippetChars) {
    // The next word: skip white space, then take characters up to the next white space.
    while (pos < view.size()) {
      const auto ch = core::decode_utf8_char(view, pos);
      if (!core::is_white_space(ch.code_point)) break;
      pos += ch.length;
    }
    if (pos >= view.size()) break;
    const std::size_t start = pos;
    std::size_t word_chars = 0;
    while (pos < view.size()) {
      const auto ch = core::decode_utf8_char(view, pos);
      if (core::is_white_space(ch.code_point)) break;
      pos += ch.length;
      ++word_chars;
    }
    if (!snippet.empty()) {
      snippet += ' ';
      ++chars;
    }
    snippet.append(view.substr(start, pos - start));
    chars += word_chars;
  }
  return std::string(core::trim_white_space(core::cut_chars(snippet, kSnippetChars)));
}

}  // namespace taveno::mail::parse
