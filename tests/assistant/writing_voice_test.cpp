// The stored writing voice read back and rendered for outside AI clients, from a real store's
// settings.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "assistant/writing_voice.hpp"
#include "db/db.hpp"
#include "db/json_reader.hpp"
#include "leads/leads_desk.hpp"

namespace taveno::assistant {
namespace {

using leads::testing::LeadsDesk;

// Checks how a stored voice profile turns into the text that describes a person's writing. A test
// writes the profile as JSON under one settings key, renders it and compares the whole text, so a
// change of wording, order or blank lines shows up. Reading and rendering are separate steps: a
// profile can be readable and still count as not learned. The closing paragraph below ends a
// learned text and brings its own blank line in front.
const std::string kClosing =
    "\nWrite the way this describes. Never claim facts about their business that are not in the mail you "
    "have "
    "read.\n";

struct VoiceDesk : LeadsDesk {
  // Replaces the row for the key, so a second call wins. An empty optional is stored as SQL NULL,
  // which is a different state from having no row.
  void setting(const std::string& key, const std::optional<std::string>& value) {
    db::lock_db(*desk.store, [&](db::Connection& c) {
      db::Statement s = c.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
      s.bind_all(key, value);
      s.run();
    });
  }
  std::string render() { return render_writing_voice(*desk.store); }
};

TEST(WritingVoice, TheTenLineText) {
  VoiceDesk t;
  // Style and sign_off lose their outer blanks, and the reader passes over recipient and
  // corrections, whatever they hold. The count of 4 prints nothing because trained_at is 0.
  t.setting("moxel_profile",
            R"({"style":"  Short and warm. ","greeting":"Hi {name},","sign_off":" Cheers, Ana ",)"
            R"("guidelines":["No exclamation marks"],"examples":[],"count":4,"trained_at":0,)"
            R"("recipient":"skipped","corrections":[1,{"x":null}]})");
  const std::string expect =
      "HOW THIS PERSON WRITES EMAIL\n"
      "\n"
      "Style: Short and warm.\n"
      "Opens with: Hi {name},\n"
      "Closes with: Cheers, Ana\n"
      "\n"
      "Rules they follow:\n"
      "- No exclamation marks\n" +
      kClosing;
  EXPECT_EQ(t.render(), expect);
}

TEST(WritingVoice, NotLearnedForEveryMissingOrUnreadableProfile) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // nothing: no setting row at all
    // Whether load_voice_profile returns a value. Valid JSON with nothing to show is readable, yet
    // it renders the same text as a broken profile.
    bool readable = false;
  };
  // A greeting, a sign-off and a real example do not make a voice without a style or a rule.
  // Numbers are strict: 12.0 is refused though whole, and 9223372036854775808 is one more than a
  // signed 64-bit integer holds.
  const Case cases[] = {
      {"no setting", std::nullopt},
      {"empty object", "{}", true},
      {"blank style, no rules, examples",
       R"({"style":" \n","guidelines":[],"greeting":"Hi","sign_off":"Bye",)"
       R"("examples":[{"subject":"s","body":"A real body"}]})",
       true},
      {"invalid JSON", "{\"style\": \"x\""},
      {"fractional count", R"({"style":"x","count":12.0})"},
      {"count out of range", R"({"style":"x","count":9223372036854775808})"},
      {"null style", R"({"style":null})"},
      {"number for a text", R"({"style":5})"},
      {"a rule of another kind", R"({"style":"x","guidelines":["a",1]})"},
      {"trailing garbage", R"({"style":"x"} x)"},
      {"a key twice", R"({"style":"x","style":"y"})"},
  };
  for (const Case& c : cases) {
    VoiceDesk t;
    if (c.stored) t.setting("moxel_profile", *c.stored);
    EXPECT_EQ(t.render(), std::string(kVoiceNotLearnedText)) << c.what;
    EXPECT_EQ(load_voice_profile(*t.desk.store).has_value(), c.readable) << c.what;
  }
  VoiceDesk null_value;
  null_value.setting("moxel_profile", std::nullopt);
  EXPECT_FALSE(load_voice_profile(*null_value.desk.store).has_value());
}

TEST(WritingVoice, ReaderKeepsDefaultsAndRefusesWrongKinds) {
  const VoiceProfile p =
      read_voice_profile_json(R"( {"examples":[{"body":"b","to":"x@y"}],"count":-3,"trained_at":5} )");
  // Missing fields keep their defaults, and the unknown key "to" is skipped. A key that is present
  // must have the right kind, so a null subject throws where a missing one becomes an empty
  // string.
  EXPECT_EQ(p, (VoiceProfile{"", "", "", {}, {{"", "b"}}, -3, 5}));
  EXPECT_THROW(read_voice_profile_json(R"({"examples":[{"subject":null}]})"), db::JsonReadError);
  EXPECT_THROW(read_voice_profile_json(""), db::JsonReadError);
}

TEST(WritingVoice, SectionsFollowTheProfile) {
  // 2000 characters: 2 blanks, 1990 x and 8 y. The cut keeps 600 of them, the 2 blanks and 598 x,
  // and trimming then leaves 598; trimming first would have kept 600 x.
  const std::string long_body = "  " + std::string(1990, 'x') + "yyyyyyyy";
  struct Case {
    const char* what;
    std::string profile;
    std::string expect;
  };
  // One blank rule is enough to count as a learned voice, and it prints as a bare dash. trained_at
  // is in milliseconds: 1765000000123 becomes 1765000000 seconds, and the 123 is dropped.
  const Case cases[] = {
      {"a single blank rule", R"({"style":" ","guidelines":["  "]})",
       "HOW THIS PERSON WRITES EMAIL\n\nRules they follow:\n- \n" + kClosing},
      {"examples whose bodies are all blank",
       R"({"style":"S","examples":[{"subject":"a","body":" \n "},{}]})",
       "HOW THIS PERSON WRITES EMAIL\n\nStyle: S\n" + kClosing},
      {"the first three non-blank examples; a blank one takes no slot",
       R"({"style":"S","examples":[{"subject":"blank","body":"  "},{"subject":" one ","body":" 1 "},)"
       R"({"subject":"two","body":"2"},{"subject":"three","body":"3\n"},{"subject":"four","body":"4"}]})",
       "HOW THIS PERSON WRITES EMAIL\n\nStyle: S\n\nReal examples they sent:\n"
       "\n--- Subject: one\n1\n\n--- Subject: two\n2\n\n--- Subject: three\n3\n" +
           kClosing},
      {"a long body cut to 600 characters, then trimmed",
       R"({"style":"S","examples":[{"subject":"","body":")" + long_body + R"("}]})",
       "HOW THIS PERSON WRITES EMAIL\n\nStyle: S\n\nReal examples they sent:\n\n--- Subject: \n" +
           std::string(598, 'x') + "\n" + kClosing},
      {"learned line from whole seconds of trained_at, a negative count",
       R"({"style":"S","count":-3,"trained_at":1765000000123})",
       "HOW THIS PERSON WRITES EMAIL\nLearned by TavenoDesk from -3 of their sent emails; last updated "
       "2025-12-06T05:46:40Z.\n\nStyle: S\n" +
           kClosing},
      {"no learned line for trained_at 0", R"({"style":"S","count":9,"trained_at":0})",
       "HOW THIS PERSON WRITES EMAIL\n\nStyle: S\n" + kClosing},
      {"no learned line for a negative trained_at", R"({"style":"S","count":9,"trained_at":-1000})",
       "HOW THIS PERSON WRITES EMAIL\n\nStyle: S\n" + kClosing},
  };
  for (const Case& c : cases) {
    VoiceDesk t;
    t.setting("moxel_profile", c.profile);
    EXPECT_EQ(t.render(), c.expect) << c.what;
  }
}

TEST(WritingVoice, TheNameInCapitals) {
  struct Case {
    const char* what;
    std::optional<std::string> full_name;
    std::string header;
  };
  // The sharp s turns into two letters, so the name in capitals can be longer than the stored one.
  // A name of three blanks, with the header's own blank on either side, gives five in a row.
  const Case cases[] = {
      {"full upper case", "straße", "HOW STRASSE WRITES EMAIL\n"},
      {"blanks count as a name", "   ", "HOW     WRITES EMAIL\n"},
      {"empty name", "", "HOW THIS PERSON WRITES EMAIL\n"},
      {"no name", std::nullopt, "HOW THIS PERSON WRITES EMAIL\n"},
  };
  for (const Case& c : cases) {
    VoiceDesk t;
    t.setting("moxel_profile", R"({"style":"S"})");
    if (c.full_name) t.setting("full_name", *c.full_name);
    EXPECT_EQ(t.render(), c.header + "\nStyle: S\n" + kClosing) << c.what;
  }
}

}  // namespace
}  // namespace taveno::assistant
