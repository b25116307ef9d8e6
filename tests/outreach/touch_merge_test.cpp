// Merge tokens filled from the lead's name and company, the writers' bracketed stand-ins, and the
// body's HTML part.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "outreach/touch_merge.hpp"

namespace taveno::outreach {
namespace {

// The opening and later tokens fall back differently. With the name UNKNOWN, "Dear {{first_name}},
// at {{first_name}}" gives "Hello team, at there": the greeting is replaced whole, while the later
// token becomes "there". The rows with "dear" in lower case and "Good morning" keep their own
// words and take "there" even at the start.
TEST(FillOutreachGreeting, NamesCompaniesAndTheirFallbacks) {
  struct Case {
    std::string text;
    std::string name;
    std::string company;
    std::string expect;
  };
  // In the company rows a leading bracketed part, doubled spaces and the text from a dash on are
  // removed. One ending after a comma goes too, so "Bakers Co, Ltd" gives "Bakers Co", yet "S.L."
  // stays. "(Acme)" is kept whole, since dropping its brackets would leave no name. Token names
  // are case-sensitive, so {{Company}} passes through unfilled.
  const std::vector<Case> cases = {
      {"Dear {{first_name}}, at {{first_name}}", "UNKNOWN", "Acme", "Hello team, at there"},
      {"Dear {{first_name}},", "N/A", "Acme", "Hello team,"},
      {"Dear {{first_name}},", " TBD ", "Acme", "Hello team,"},
      {"Dear {{first_name}},", "Anne-Marie Dupont", "", "Dear Anne-Marie,"},
      {"Hi {{first_name}},", "   ", "", "Hello team,"},
      {"Hi {{first_name}},", "- Dupont", "", "Hello team,"},
      {"Hi {{first_name}}, and Hey {{first_name}},", "Ann Lee", "", "Hi Ann, and Hey Ann,"},
      {"Hello {{first_name}},\nbody", "", "", "Hello team,\nbody"},
      {"Good morning {{first_name}}", "", "", "Good morning there"},
      {"dear {{first_name}},", "", "", "dear there,"},
      {"For {{company}}", "", "(x) Foods,  S.L.", "For Foods, S.L."},
      {"For {{company}}", "", "Bakers, Co.", "For Bakers"},
      {"For {{company}}", "", "Bakers Co, Ltd", "For Bakers Co"},
      {"For {{company}}", "", "Acme Inc — organic bakery", "For Acme Inc"},
      {"For {{company}}", "", " (Acme) ", "For (Acme)"},
      {"For {{company}}", "", "  ", "For your business"},
      {"For {{Company}} {{last_name}}", "Ann", "Acme", "For {{Company}} {{last_name}}"},
      {"No tokens at all", "Ann", "Acme", "No tokens at all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_outreach_greeting(c.text, c.name, c.company), c.expect)
        << c.text << " / " << c.name << " / " << c.company;
  }
}

// Names as imported sheets hold them: only a word that reads as a name is greeted; markup,
// formulas, terminal codes, digits and a title alone fall back to the team greeting.
TEST(FillOutreachGreeting, AGreetingNamesAPersonOrNoOne) {
  // Titles are skipped one after another, so "Prof. Dr. Jürgen Weiß" reaches "Jürgen", and "Dr."
  // alone has no word left to greet. "Drew Barr" guards against matching "Dr" as a mere prefix.
  // Titles match in any case ("MR."), but the name keeps its own spelling, as "o'neill" shows. The
  // accented, Greek and combining-mark rows fail if letters are tested as ASCII.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<img src=x onerror=alert(1)>", "Hello team,"},
      {"=HYPERLINK(\"http://evil.test\")", "Hello team,"},
      {"+cmd|' /C calc'!A0", "Hello team,"},
      {"-2+3", "Hello team,"},
      {"@SUM(A1)", "Hello team,"},
      {"Nul\x1b[31mName", "Hello team,"},
      {"Ann\x07", "Hello team,"},
      {"R2D2", "Hello team,"},
      {"12345", "Hello team,"},
      {"Dr.", "Hello team,"},
      {"Mrs", "Hello team,"},
      {"Dr. Anna Ruiz", "Dear Anna,"},
      {"Prof. Dr. Jürgen Weiß", "Dear Jürgen,"},
      {"MR. o'neill", "Dear o'neill,"},
      {"D\u2019Angelo", "Dear D\u2019Angelo,"},
      {"Zoe\u0301", "Dear Zoe\u0301,"},
      {"Ανδρέας Π.", "Dear Ανδρέας,"},
      {"Drew Barr", "Dear Drew,"},
  };
  for (const auto& [name, greeting] : cases)
    EXPECT_EQ(fill_outreach_greeting("Dear {{first_name}},", name, ""), greeting) << name;
}

// The same cases as the page's draft check, which holds these touches before they start.
TEST(BracketedPlaceholder, FindsTheWritersStandInsAndLeavesOrdinaryBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Book a time: [Calendar Link]", "[Calendar Link]"},
      {"Best,\n[Your Name]", "[Your Name]"},
      {"[Company Name] sells oil", "[Company Name]"},
      {"Best,\n[Your name]", "[Your name]"},
      {"Bonjour [Pr\u00e9nom],", "[Pr\u00e9nom]"},
      {"Bien \u00e0 vous, [\u00c9quipe Ventes]", "[\u00c9quipe Ventes]"},
      {"On [Date/Time] or [First_Name]", "[Date/Time]"},
      {"[sic] and then [Booking-Link]", "[Booking-Link]"},
      {"[[Calendar Link]]", "[Calendar Link]"},
      {"He wrote [sic] twice", ""},
      {"See [1] and [2024]", ""},
      {"[A] or [X]", ""},
      {"[ Calendar Link ]", "[ Calendar Link ]"},
      {"Book here: [calendar link]", "[calendar link]"},
      {"Hi {first_name}, from {Company Name}", "{first_name}"},
      {"Dear %FIRSTNAME%,", "%FIRSTNAME%"},
      {"<<Company>> makes oil", "<<Company>>"},
      {"[Your Industry] buyers", "[Your Industry]"},
      {"Prices in [EUR], see [Appendix A] and [1]", ""},
      {"20% off, then 30% more", ""},
      {"{{first_name}} and {{company}}", ""},
      {"[Note: call first]", ""},
      {"[Product 2]", ""},
      {"[Calendar Link", ""},
      {"[\u00d7 Times]", ""},
      {"", ""},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(bracketed_placeholder(text), expect) << text;
  // The list form returns the matches in text order across bracket styles, and leaves out [EUR] by
  // the same rule as the single search.
  EXPECT_EQ(placeholders_in("Call [phone number] or book [Calendar Link], {first_name}; [EUR]"),
            (std::vector<std::string>{"[phone number]", "[Calendar Link]", "{first_name}"}));
}

// The input is taken as plain text, so an ampersand that already begins "&amp;" is escaped again
// and the reader sees what was typed. Quotes can stay as they are because the text lands in
// element content, not in an attribute. The newline becomes a br tag, while the carriage return is
// passed through.
TEST(TextToOutreachHtml, EscapesOnceAndBreaksLines) {
  EXPECT_EQ(text_to_outreach_html("a < b & c\nd &amp; \"e\"\r"),
            "<div style=\"white-space:pre-wrap\">a &lt; b &amp; c<br>d &amp;amp; \"e\"\r</div>");
}

}  // namespace
}  // namespace taveno::outreach
