#pragma once
// The language-model relay credential, collected from the stored "agents" sign-in, and the
// account's relay channel that the same reply names. The credential lives only in the credential
// store (service "TavenoMail-AI", user "relay"); the channel waits in one process-wide slot until
// the relay supervisor takes it and saves it.
#include <optional>
#include <string>

namespace taveno::cloud {

// Refreshes the "agents" sign-in, asks the app API for a relay token and stores it as the relay
// credential, replacing the old one; on failure the old one stays. Collects every time it is
// called: the callers decide when. Other "Sign in to TavenoDesk to use the assistant." without a
// stored sign-in, before any request.
void relay_credential();

// Asks the app API for a relay token with a fresh "agents" access token and answers it as
// received. A reply naming a relay channel puts it in the slot, replacing any name waiting there.
// Refused for a 4xx status (the account's own trouble), Other for the rest.
std::string relay_channel_token(const std::string& access_token);

// The relay channel waiting in the slot, which is left empty; none when nothing waits.
std::optional<std::string> take_pending_relay_channel();

}  // namespace taveno::cloud
