#pragma once
// Mail that a mailbox wrote by itself: out-of-office notices, automatic replies and delivery
// failures, told apart from a person's answer by the subject line alone.
#include <string_view>

namespace taveno::mail {

// True when the subject, fully lower-cased, holds one of the fixed automatic-reply phrases in
// English, French, German, Italian, Spanish, Portuguese or Dutch, or a delivery-failure phrase.
bool looks_like_auto_reply(std::string_view subject);

}  // namespace taveno::mail
