/*
 * Searches a lower-cased subject for each phrase of a fixed list and stops at the first hit.
 */
#include "mail/auto_reply.hpp"

#include <array>
#include <string>

#include "core/text.hpp"

namespace taveno::mail {

namespace {

// Only the subject is lowered, so an entry must be written in lower case to match at all. Accents
// are compared as they stand, hence pairs such as "réponse" and "reponse". Adding a phrase means
// raising the array size too.
constexpr std::array<std::string_view, 37> kAutoReplyPhrases = {
    "out of office",
    "out-of-office",
    "automatic reply",
    "auto-reply",
    "auto reply",
    "autoreply",
    "away from my desk",
    "réponse automatique",
    "reponse automatique",
    "absence du bureau",
    "message d'absence",
    "je suis absent",
    "actuellement absent",
    "abwesenheit",
    "automatische antwort",
    "abwesenheitsnotiz",
    "nicht im büro",
    "nicht im buero",
    "außer haus",
    "ausser haus",
    "risposta automatica",
    "fuori sede",
    "assente dall'ufficio",
    "sono fuori ufficio",
    "respuesta automática",
    "respuesta automatica",
    "fuera de la oficina",
    "ausente de la oficina",
    "resposta automática",
    "resposta automatica",
    "ausente do escritório",
    "fora do escritório",
    "automatisch antwoord",
    "afwezig",
    "niet op kantoor",
    "undeliverable",
    "delivery status notification",
};

}  // namespace

bool looks_like_auto_reply(std::string_view subject) {
  const std::string lowered = core::unicode_lower(subject);
  for (const std::string_view phrase : kAutoReplyPhrases) {
    // The phrase may stand anywhere, even inside a longer word: "RE: Automatic reply: offer"
    // counts through "automatic reply".
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace taveno::mail
