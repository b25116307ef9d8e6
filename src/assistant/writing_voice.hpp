#pragma once
// The writing voice the page learned from the user's own sent mail, kept as one JSON document in
// the setting `moxel_profile`, and its rendering as the plain text that tells an outside AI
// client how the user writes. The backend only reads the profile; the page writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::db {
class Db;
}

namespace taveno::assistant {

// One real mail the user sent, as the profile keeps it.
struct VoiceExample {
  std::string subject;
  std::string body;
  bool operator==(const VoiceExample&) const = default;
};

// Every key of the stored document is optional; an absent one keeps the value here.
struct VoiceProfile {
  std::string style;
  std::string greeting;
  std::string sign_off;
  std::vector<std::string> guidelines;
  std::vector<VoiceExample> examples;
  std::int64_t count = 0;       // sent mails the voice was learned from
  std::int64_t trained_at = 0;  // Unix milliseconds of the learning run
  bool operator==(const VoiceProfile&) const = default;
};

// The text given while no voice has been learned (no line feed at its end).
inline constexpr std::string_view kVoiceNotLearnedText =
    "TavenoDesk has not learned this person's voice yet. It learns from their own sent mail, on their "
    "computer (Settings, Profile, Your voice). Until then, write plainly and briefly, and do not invent a "
    "signature.";

// Reads the stored document strictly: keys it does not name are skipped whatever they hold, but a
// key it names must have its kind (null, a number for a text, 12.0 or an out-of-range count, a key
// given twice, or anything after the closing brace refuse the whole text). Throws
// db::JsonReadError; there is no partial profile.
VoiceProfile read_voice_profile_json(std::string_view text);

// The stored profile, or nothing when the setting is absent, the store cannot be read or the
// text does not read. Takes the store lock only inside the settings read; never fails.
std::optional<VoiceProfile> load_voice_profile(db::Db& db);

// The voice as text for an outside AI client, built from the setting `full_name` and the stored
// profile; kVoiceNotLearnedText when there is no profile or it holds neither a style nor a rule.
// Never fails.
std::string render_writing_voice(db::Db& db);

// The rendering itself, for a name as stored (nothing when the setting is absent) and a profile.
std::string render_writing_voice(const std::optional<std::string>& full_name,
                                 const std::optional<VoiceProfile>& profile);

}  // namespace taveno::assistant
