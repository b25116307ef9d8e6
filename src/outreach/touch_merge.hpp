#pragma once
// A touch's copy made personal just before it goes out: the merge tokens "{{first_name}}" and
// "{{company}}" filled from the lead, with whole greetings rewritten when there is no usable
// name, and the plain-text body turned into the mail's HTML part.
#include <string>
#include <string_view>
#include <vector>

namespace taveno::outreach {

// True when the text, trimmed and lower-cased, is a stand-in for a missing name ("unknown",
// "n/a", "tbd", "-", ...).
bool is_placeholder_name(std::string_view text);

// True when the word reads as a person's name: it starts with a letter, and the rest are
// letters, combining marks, apostrophes and hyphens. No digit, markup, formula or control
// character.
bool reads_as_name(std::string_view word);

// The first word of the lead's name after any titles (Dr., Mr., Mrs., Prof., ...), or "" when
// the name or that word is a stand-in, or the word does not read as a name.
std::string first_name_of(std::string_view name);

// The company as a person would say it: the part before a dashed description, without
// parenthesised parts, blanks collapsed, and one trailing legal form (", Inc.", ", Ltd", ...)
// dropped. Falls back to the trimmed text when that leaves nothing.
std::string clean_company_name(std::string_view company);

// Fills the tokens of a touch subject or body. Without a first name "Dear {{first_name}}," and
// "Hi/Hello/Hey {{first_name}}," become "Hello team," and any other name token "there"; without
// a company "{{company}}" becomes "your business". Other braces are left for the sender to refuse.
std::string fill_outreach_greeting(std::string_view text, std::string_view name, std::string_view company);

// The stand-ins a writer left in a text, in order, brackets included: the words between "[" and
// "]", "{" and "}", "%" and "%", or "<<" and ">>" (letters, blanks, "-", "'", "_", "/"; at
// least two letters; blanks inside allowed) that name a field of a letter in any case
// ("[calendar link]", "{first_name}", "%FIRSTNAME%", "<<Company>>", "[Prénom]"), and any
// square-bracketed words that open with a capital ("[Your Industry]"), except an abbreviation of
// up to four capitals ("[EUR]") and words with a lettered part ("[Appendix A]"). "[sic]", "[1]",
// "[Product 2]", "20% off, 30%" and "[Note: ...]" are ordinary text.
std::vector<std::string> placeholders_in(std::string_view text);

// The first of placeholders_in, or "" when the text holds none.
std::string bracketed_placeholder(std::string_view text);

// The body as HTML: "&", "<" and ">" escaped, line feeds as <br>, in one pre-wrap div.
std::string text_to_outreach_html(std::string_view text);

}  // namespace taveno::outreach
