/*
 * Reads the learned voice profile from its setting and turns it into plain text. The JsonRecord
 * tables tie JSON keys to struct members, read_voice_profile_json applies them strictly, and
 * load_voice_profile turns a refusal into "no profile". The renderer then builds the text from top
 * to bottom, leaving out each optional section that has nothing to show, and falls back to one
 * fixed text when there is no usable voice.
 */
#include "assistant/writing_voice.hpp"

#include <exception>

#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"
#include "db/json_record.hpp"

namespace taveno::db {

// Presence::Defaulted lets a key be absent, in which case the member keeps its initial value.
template <>
struct JsonRecord<assistant::VoiceExample> {
  static constexpr std::string_view name = "VoiceExample";
  static constexpr auto fields =
      std::make_tuple(json_field("subject", &assistant::VoiceExample::subject, Presence::Defaulted),
                      json_field("body", &assistant::VoiceExample::body, Presence::Defaulted));
};

template <>
struct JsonRecord<assistant::VoiceProfile> {
  using P = assistant::VoiceProfile;
  static constexpr std::string_view name = "VoiceProfile";
  // The quoted names are the keys of documents already stored. Renaming one would make the old key
  // an unknown one, which is skipped, so the field would come back empty without an error.
  static constexpr auto fields =
      std::make_tuple(json_field("style", &P::style, Presence::Defaulted),
                      json_field("greeting", &P::greeting, Presence::Defaulted),
                      json_field("sign_off", &P::sign_off, Presence::Defaulted),
                      json_field("guidelines", &P::guidelines, Presence::Defaulted),
                      json_field("examples", &P::examples, Presence::Defaulted),
                      json_field("count", &P::count, Presence::Defaulted),
                      json_field("trained_at", &P::trained_at, Presence::Defaulted));
};

}  // namespace taveno::db

TAVENO_JSON_RECORD(taveno::assistant::VoiceExample);
TAVENO_JSON_RECORD(taveno::assistant::VoiceProfile);

namespace taveno::assistant {

namespace {

constexpr std::size_t kExamplesShown = 3;
constexpr std::size_t kExampleBodyChars = 600;

}  // namespace

VoiceProfile read_voice_profile_json(std::string_view text) {
  return db::read_json<VoiceProfile>(text, db::ErrorPosition::Appended);
}

std::optional<VoiceProfile> load_voice_profile(db::Db& db) {
  const std::optional<std::string> stored = db::read_setting(db, "moxel_profile");
  if (!stored) return std::nullopt;
  try {
    return read_voice_profile_json(*stored);
  } catch (const std::exception&) {
    // An unreadable document is the same as none: the page relearns and replaces it.
    return std::nullopt;
  }
}

std::string render_writing_voice(const std::optional<std::string>& full_name,
                                 const std::optional<VoiceProfile>& profile) {
  if (!profile) return std::string(kVoiceNotLearnedText);
  const VoiceProfile& p = *profile;
  const std::string style = core::trimmed(p.style);
  // A style or at least one rule is what makes a voice; a greeting, a sign-off or examples alone
  // do not. The style is trimmed first, so one of blanks counts as missing.
  if (style.empty() && p.guidelines.empty()) return std::string(kVoiceNotLearnedText);

  // A name of blanks is still the user's own entry and is written as it stands.
  const std::string name = full_name && !full_name->empty() ? *full_name : std::string("this person");
  std::string out = "HOW " + core::unicode_upper(name) + " WRITES EMAIL\n";
  // Zero means no learning time is known, and the whole line is left out, the mail count included.
  // The stored time is in milliseconds, so 1700000000999 is divided down to second 1700000000.
  if (p.trained_at > 0) {
    out += "Learned by TavenoDesk from " + std::to_string(p.count) + " of their sent emails; last updated " +
           core::unix_to_rfc3339(p.trained_at / 1000) + ".\n";
  }
  if (!style.empty()) out += "\nStyle: " + style + "\n";
  if (const std::string greeting = core::trimmed(p.greeting); !greeting.empty())
    out += "Opens with: " + greeting + "\n";
  if (const std::string sign_off = core::trimmed(p.sign_off); !sign_off.empty())
    out += "Closes with: " + sign_off + "\n";
  if (!p.guidelines.empty()) {
    out += "\nRules they follow:\n";
    for (const std::string& rule : p.guidelines) out += "- " + core::trimmed(rule) + "\n";
  }
  // Holds pointers into the profile's own examples to avoid copying bodies; they stay valid
  // because the profile is not changed while rendering.
  std::vector<const VoiceExample*> picked;
  for (const VoiceExample& e : p.examples) {
    // The bound counts picked examples, not visited ones. With five examples and a blank second
    // body, the first, third and fourth are shown.
    if (picked.size() == kExamplesShown) break;
    if (!core::trim_white_space(e.body).empty()) picked.push_back(&e);
  }
  if (!picked.empty()) {
    out += "\nReal examples they sent:\n";
    for (const VoiceExample* e : picked) {
      // The body is cut first and trimmed afterwards, which removes blanks the cut leaves at the
      // end. Leading blanks therefore use up part of the 600 characters.
      out += "\n--- Subject: " + core::trimmed(e->subject) + "\n" +
             core::trimmed(core::cut_chars(e->body, kExampleBodyChars)) + "\n";
    }
  }
  out +=
      "\nWrite the way this describes. Never claim facts about their business that are not in the mail you "
      "have read.\n";
  return out;
}

// The name and the profile come from two separate settings reads, so a change between them can
// pair a new name with an older profile.
std::string render_writing_voice(db::Db& db) {
  return render_writing_voice(db::read_setting(db, "full_name"), load_voice_profile(db));
}

}  // namespace taveno::assistant
