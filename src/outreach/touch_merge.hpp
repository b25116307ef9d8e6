#pragma once
// A touch's copy made personal just before it goes out: the merge tokens "{{first_name}}" and
// "{{company}}" filled from the lead, with whole greetings rewritten when there is no usable
// name, and the plain-text body turned into the mail's HTML part.
#include <string>
#include <string_view>

namespace taveno::outreach {

// True when the text, trimmed and lower-cased, is a stand-in for a missing name ("unknown",
// "n/a", "tbd", "-", ...).
bool is_placeholder_name(std::string_view text);

// The first word of the lead's name as stored, or "" when the name or that word is a stand-in.
std::string first_name_of(std::string_view name);

// The company as a person would say it: the part before a dashed description, without
// parenthesised parts, blanks collapsed, and one trailing legal form (", Inc.", ", Ltd", ...)
// dropped. Falls back to the trimmed text when that leaves nothing.
std::string clean_company_name(std::string_view company);

// Fills the tokens of a touch subject or body. Without a first name "Dear {{first_name}}," and
// "Hi/Hello/Hey {{first_name}}," become "Hello team," and any other name token "there"; without
// a company "{{company}}" becomes "your business". Other braces are left for the sender to refuse.
std::string fill_outreach_greeting(std::string_view text, std::string_view name, std::string_view company);

// The first square-bracketed stand-in a writer left in a text, brackets included: "[Calendar
// Link]", "[Your Name]", "[Company Name]". Its first character is a capital (A to Z, À to Þ);
// the rest are letters (any character outside ASCII counts as one), blanks, "-", "'", "_" or "/";
// it holds at least two letters. "[sic]", "[1]" and "[Note: ...]" are ordinary text. Empty when
// the text holds none.
std::string bracketed_placeholder(std::string_view text);

// The body as HTML: "&", "<" and ">" escaped, line feeds as <br>, in one pre-wrap div.
std::string text_to_outreach_html(std::string_view text);

}  // namespace taveno::outreach
