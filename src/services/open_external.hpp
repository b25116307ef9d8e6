#pragma once
// Opening links from mail and from the app with the system's handler: only web links, e-mail
// addresses and phone numbers; every other kind of link (script, file, a bare host name) is
// refused, so a link in a message can never start a program or open a local file.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/command_args.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::platform {
class Opener;
}

namespace taveno::services {

inline constexpr const char* kOpenExternalRefusal =
    "TavenoDesk only opens web links, email addresses and phone numbers.";

// The text before the link's first ":", lower-cased in ASCII; empty when there is no ":".
std::string link_scheme(std::string_view url);

// Hands `url`, exactly as given, to `opener` when its scheme is http, https, mailto or tel.
// Any other scheme logs "open_external refused a <scheme> url" and throws AppError Other with
// the refusal sentence; the opener is not called. An opener failure becomes AppError Other
// with the opener's text. May block while the system starts the handler; takes no lock.
void open_external_url(platform::Opener& opener, const std::string& url);

// The same through the opener published in the application's registry (a platform::Opener),
// or the system's default handler when none is published.
void open_external_url(core::AppHandle& app, const std::string& url);

// Command `open_external`: `url` (text), the application handle; answers null.
nlohmann::ordered_json open_external(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
