#include "outreach/touch_merge.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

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

namespace {

// Words that name a field of a letter rather than say anything: a writer's stand-in holds one.
// Compared lower-cased, in the languages the desk writes in.
constexpr std::array<std::string_view, 56> kFieldWords = {
    "name",        "names",        "firstname",    "lastname",
    "fullname",    "surname",      "company",      "companyname",
    "business",    "organisation", "organization", "brand",
    "calendar",    "calendarlink", "link",         "url",
    "website",     "booking",      "bookinglink",  "phone",
    "phonenumber", "telephone",    "mobile",       "number",
    "email",       "e-mail",       "address",      "date",
    "time",        "title",        "position",     "city",
    "sender",      "recipient",    "signature",    "product",
    "price",       "contact",      "placeholder",  "insert",
    "nom",         "pr\u00e9nom",  "prenom",       "soci\u00e9t\u00e9",
    "societe",     "entreprise",   "\u00e9quipe",  "equipe",
    "lien",        "vorname",      "nachname",     "firma",
    "nombre",      "empresa",      "enlace",       "azienda"};

bool is_field_word(std::string_view word) {
  const std::string lowered = core::unicode_lower(word);
  return std::find(kFieldWords.begin(), kFieldWords.end(), lowered) != kFieldWords.end();
}

// The stand-in a bracket pair holds: the words between `open` and the first `close` after it,
// when they are only letters (any character outside ASCII counts as one), blanks, "-", "'", "_"
// and "/", at most 60 bytes. `words` gets its words; false when the text is no such run.
bool stand_in_words(std::string_view text, std::size_t from, std::string_view close, std::size_t& end,
                    std::vector<std::string_view>& words, int& letters) {
  words.clear();
  letters = 0;
  std::size_t word = std::string_view::npos;
  for (std::size_t i = from; i < text.size() && i - from <= 60; ++i) {
    if (text.substr(i, close.size()) == close) {
      if (word != std::string_view::npos) words.push_back(text.substr(word, i - word));
      end = i + close.size();
      return letters >= 2;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const bool letter = core::is_ascii_alnum(c) ? !(c >= '0' && c <= '9') : c >= 0x80;
    if (letter) {
      if ((c & 0xC0) != 0x80) ++letters;  // one per character, not per byte
      if (word == std::string_view::npos) word = i;
      continue;
    }
    if (c != ' ' && c != '-' && c != '\'' && c != '_' && c != '/') return false;
    if (word != std::string_view::npos) words.push_back(text.substr(word, i - word));
    word = std::string_view::npos;
  }
  return false;
}

// An all-capital word of four letters at most: a currency or an abbreviation ("[EUR]", "[PDF]").
bool is_short_capitals(std::string_view word) {
  if (word.size() > 4) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::vector<std::string> placeholders_in(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    std::string_view open, close;
    if (c == '[') {
      open = "[";
      close = "]";
    } else if (c == '{' && text.substr(at, 2) != "{{" && (at == 0 || text[at - 1] != '{')) {
      open = "{";
      close = "}";
    } else if (c == '%') {
      open = "%";
      close = "%";
    } else if (text.substr(at, 2) == "<<") {
      open = "<<";
      close = ">>";
    } else {
      continue;
    }
    std::size_t end = 0;
    int letters = 0;
    if (!stand_in_words(text, at + open.size(), close, end, words, letters) || words.empty()) continue;
    // "first_name" and "Company-Name" are read by their parts.
    bool held = std::any_of(words.begin(), words.end(), is_field_word);
    // A square-bracketed title such as "[Your Industry]" is a stand-in too, unless it is an
    // abbreviation or points at a lettered part ("[EUR]", "[Appendix A]").
    if (!held && open == "[" && opens_with_capital(words.front()) &&
        !(words.size() == 1 && is_short_capitals(words.front())) &&
        std::none_of(words.begin(), words.end(), [](std::string_view w) {
          return std::count_if(w.begin(), w.end(),
                               [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }) == 1;
        })) {
      held = true;
    }
    if (!held) continue;
    out.push_back(std::string(text.substr(at, end - at)));
    at = end - 1;
  }
  return out;
}

std::string bracketed_placeholder(std::string_view text) {
  std::vector<std::string> all = placeholders_in(text);
  return all.empty() ? std::string() : std::move(all.front());
}

bool is_placeholder_name(std::string_view text) {
  const std::string lowered = core::unicode_lower(core::trim_white_space(text));
  for (const std::string_view placeholder : kPlaceholderNames) {
    if (lowered == placeholder) return true;
  }
  return false;
}

namespace {

// Forms of address written before a name; a greeting never consists of one alone.
constexpr std::array<std::string_view, 16> kTitles = {"dr",   "mr",  "mrs",  "ms",   "miss", "mx",
                                                      "prof", "sir", "dame", "herr", "frau", "mme",
                                                      "mlle", "sr",  "sra",  "dott"};

bool is_title(std::string_view word) {
  if (word.ends_with('.')) word.remove_suffix(1);
  const std::string lowered = core::ascii_lower(word);
  return std::find(kTitles.begin(), kTitles.end(), lowered) != kTitles.end();
}

}  // namespace

bool reads_as_name(std::string_view word) {
  if (word.empty() || !core::is_valid_utf8(word)) return false;
  bool first = true;
  for (std::size_t pos = 0; pos < word.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(word, pos);
    pos += ch.length;
    const auto cp = static_cast<UChar32>(ch.code_point);
    const bool letter = u_isalpha(cp) && !u_isdigit(cp);
    if (first && !letter) return false;
    first = false;
    if (letter) continue;
    const auto type = static_cast<UCharCategory>(u_charType(cp));
    if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK) continue;
    // O'Neill, D’Angelo, Anne-Marie.
    if (cp == '\'' || cp == 0x2019 || cp == '-' || cp == 0x2010) continue;
    return false;
  }
  return true;
}

std::string first_name_of(std::string_view name) {
  if (is_placeholder_name(name)) return {};
  const std::vector<std::string_view> words = core::split_white_space(name);
  std::size_t at = 0;
  while (at < words.size() && is_title(words[at])) ++at;
  if (at == words.size() || is_placeholder_name(words[at])) return {};
  // Imported columns hold whatever a spreadsheet held: markup, formulas, terminal codes,
  // numbers. None of it is a person to greet.
  if (!reads_as_name(words[at])) return {};
  return std::string(words[at]);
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
