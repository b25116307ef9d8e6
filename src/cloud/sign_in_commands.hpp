#pragma once
// Signing in to and out of the vendor's two hosted backend projects, and which are signed in.
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"

namespace taveno::cloud {

// Signs in with the password, looks up the organisation for "engine", stores the sign-in and,
// for "agents", collects the relay credential (its failure is only logged). Answers the
// organisation id for "engine", the empty text otherwise. Nothing is stored when a step before
// the store fails; an address that is not https is refused before any request, since the
// password and tokens would travel in the clear.
std::string taveno_connect(const std::string& kind, const std::string& url, const std::string& anon_key,
                           const std::string& email, const std::string& password);

// The four fields engine, engine_email, agents, agents_email, in this order. Never fails.
nlohmann::ordered_json taveno_status();

nlohmann::ordered_json taveno_connect_command(const core::Args& args, core::Ctx& ctx);
// Removes the kind's sign-in; the relay credential stays. A missing entry is success.
nlohmann::ordered_json taveno_disconnect_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json taveno_status_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
