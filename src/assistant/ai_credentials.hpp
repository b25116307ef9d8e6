#pragma once
// The AI credentials in the credential store: service "TavenoMail-AI", one entry per provider
// name, the secret stored and returned exactly as given. The entry "relay" holds the credential
// of the vendor's language-model relay; every relay call reads that one entry.
//
// These calls block on the platform's store: never make them under the store lock. Secrets never
// enter a log line or an error text.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::assistant {

inline constexpr const char* kAiSecretService = "TavenoMail-AI";
inline constexpr const char* kRelayProvider = "relay";
// What a relay call meets when no collector of the relay credential is installed: a desk that
// has no cloud sign-in to collect it from.
inline constexpr const char* kSignInForAssistantText = "Sign in to TavenoDesk to use the assistant.";

// Whether the entry of `provider` can be read; a failing store reads as false. Never throws.
bool has_ai_key(const std::string& provider);

// The entry's secret. A store that cannot be reached is AppError Keyring; no entry is Llm
// "no credentials configured for " + provider.
std::string load_ai_credential(const std::string& provider);

// A non-empty value replaces the entry's secret; an empty one removes the entry (a missing entry
// counts as removed). Nothing is trimmed. A value holding CR, LF or NUL is refused with AppError
// Other kLineBreakCredentialText and nothing is stored: it goes out as a header value. Store
// failures are AppError Keyring.
inline constexpr const char* kLineBreakCredentialText =
    "refusing a credential that holds a line break — paste it again on one line";
void store_ai_credential(const std::string& provider, const std::string& value);

// The collector of a fresh relay credential (it stores it under "relay" itself), filled in by the
// application once the cloud sign-in is there. Replaces any earlier one; an empty function
// uninstalls.
void install_relay_credential_collector(std::function<void()> collector);

// Runs the installed collector; without one it throws AppError Other kSignInForAssistantText.
void collect_relay_credential();

nlohmann::ordered_json ai_has_key_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json ai_set_key_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
