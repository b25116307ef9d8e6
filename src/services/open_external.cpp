#include "services/open_external.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "platform/shell.hpp"

namespace taveno::services {

std::string link_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  // ASCII only: a locale-aware lower-casing could turn a look-alike letter into "http".
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

void open_external_url(platform::Opener& opener, const std::string& url) {
  const std::string scheme = link_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    core::append_debug_log("open_external refused a " + scheme + " url");
    throw core::AppError::other(kOpenExternalRefusal);
  }
  try {
    opener.open(url);
  } catch (const std::runtime_error& e) {
    throw core::AppError::other(e.what());
  }
}

void open_external_url(core::AppHandle& app, const std::string& url) {
  if (const std::shared_ptr<platform::Opener> published = app.state().get<platform::Opener>()) {
    open_external_url(*published, url);
    return;
  }
  // Stateless: GIO's default handler for the scheme, the same the window uses for link clicks.
  static platform::SystemOpener system_opener;
  open_external_url(system_opener, url);
}

nlohmann::ordered_json open_external(const core::Args& args, core::Ctx& ctx) {
  open_external_url(ctx.app(), args.text("url"));
  return nullptr;
}

}  // namespace taveno::services
