#include "outreach/touch_merge.hpp"

#include <array>

#include "core/text.hpp"

namespace taveno::outreach {

namespace {

constexpr std::array<std::string_view, 14> kPlaceholderNames = {
    "unknown", "n/a",     "na",      "none",      "null",          "undefined", "-",
    "--",      "unnamed", "no name", "not known", "not available", "tbd",       "?",
};
constexpr std::array<std::string_view, 3> kCompanySeparators = {" — ", " – ", " - "};
constexpr std::array<std::string_view, 8> kLegalSuffixes = {", llc", ", inc.",    ", inc", ", ltd.",
                                                            ", ltd", ", limited", ", co.", ", co"};
constexpr std::array<std::string_view, 3> kGreetingWords = {"Hi", "Hello", "Hey"};
constexpr std::string_view kFirstNameToken = "{{first_name}}";
constexpr std::string_view kCompanyToken = "{{company}}";

std::string without_parentheses(std::string_view text) {
  std::string out;
  int depth = 0;
  for (const char c : text) {
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

bool opens_with_capital(std::string_view text) {
  if (text.empty()) return false;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c >= 'A' && c <= 'Z') return true;
  // U+00C0 to U+00DE without U+00D7 (the multiplication sign): C3 80 to C3 9E in UTF-8.
  if (c != 0xC3 || text.size() < 2) return false;
  const auto next = static_cast<unsigned char>(text[1]);
  return next >= 0x80 && next <= 0x9E && next != 0x97;
}

}  // namespace

std::string bracketed_placeholder(std::string_view text) {
  std::size_t at = text.find('[');
  while (at != std::string_view::npos) {
    std::size_t i = at + 1;
    int letters = 0;
    bool words_only = true;
    for (; i < text.size() && text[i] != ']'; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        ++letters;
      } else if (c >= 0x80) {
        if ((c & 0xC0) != 0x80) ++letters;  // one per character, not per byte
      } else if (c != ' ' && c != '-' && c != '\'' && c != '_' && c != '/') {
        words_only = false;
        break;
      }
    }
    if (words_only && i < text.size() && letters >= 2 && opens_with_capital(text.substr(at + 1)))
      return std::string(text.substr(at, i + 1 - at));
    // No "[" can sit inside the part just read, so each character is looked at once.
    at = text.find('[', i);
  }
  return {};
}

bool is_placeholder_name(std::string_view text) {
  const std::string lowered = core::unicode_lower(core::trim_white_space(text));
  for (const std::string_view placeholder : kPlaceholderNames) {
    if (lowered == placeholder) return true;
  }
  return false;
}

std::string first_name_of(std::string_view name) {
  if (is_placeholder_name(name)) return {};
  const std::vector<std::string_view> words = core::split_white_space(name);
  if (words.empty() || is_placeholder_name(words.front())) return {};
  return std::string(words.front());
}

std::string clean_company_name(std::string_view company) {
  const std::string_view trimmed = core::trim_white_space(company);
  std::string_view head = trimmed;
  for (const std::string_view separator : kCompanySeparators) {
    const std::size_t at = head.find(separator);
    if (at != std::string_view::npos) head = head.substr(0, at);
  }
  std::string cleaned = core::collapse_white_space(without_parentheses(head));
  // The legal forms are ASCII, so the tail is compared with its ASCII letters lowered.
  const std::string lowered = core::ascii_lower(cleaned);
  for (const std::string_view suffix : kLegalSuffixes) {
    if (std::string_view(lowered).ends_with(suffix)) {
      cleaned.resize(cleaned.size() - suffix.size());
      break;
    }
  }
  std::string result(core::trim_white_space(cleaned));
  if (result.empty()) return std::string(trimmed);
  return result;
}

std::string fill_outreach_greeting(std::string_view text, std::string_view name, std::string_view company) {
  const std::string first = first_name_of(name);
  std::string out(text);
  core::replace_all(out, "Dear {{first_name}},", first.empty() ? "Hello team," : "Dear " + first + ",");
  for (const std::string_view word : kGreetingWords) {
    const std::string greeting = std::string(word) + " ";
    core::replace_all(out, greeting + std::string(kFirstNameToken) + ",",
                      first.empty() ? "Hello team," : greeting + first + ",");
  }
  core::replace_all(out, kFirstNameToken, first.empty() ? "there" : first);
  const std::string cleaned = clean_company_name(company);
  core::replace_all(out, kCompanyToken, cleaned.empty() ? "your business" : cleaned);
  return out;
}

std::string text_to_outreach_html(std::string_view text) {
  std::string body(text);
  core::replace_all(body, "&", "&amp;");
  core::replace_all(body, "<", "&lt;");
  core::replace_all(body, ">", "&gt;");
  core::replace_all(body, "\n", "<br>");
  return "<div style=\"white-space:pre-wrap\">" + body + "</div>";
}

}  // namespace taveno::outreach
