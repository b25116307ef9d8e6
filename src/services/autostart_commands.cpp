/*
 * Two page commands read and switch the start-at-login entry, each looking it up in the
 * application's state registry first. A runtime_error thrown by the entry is turned into an
 * AppError with the same text.
 */
#include "services/autostart_commands.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "platform/autostart.hpp"

namespace taveno::services {

nlohmann::ordered_json autostart_enabled(const core::Args&, core::Ctx& ctx) {
  // The shared pointer keeps the entry alive until the call ends, even if the registry lets go of
  // it meanwhile.
  const std::shared_ptr<platform::Autostart> entry = ctx.app().state().get<platform::Autostart>();
  if (!entry) return false;
  try {
    return entry->is_enabled();
  } catch (const std::runtime_error& e) {
    throw core::AppError::other(e.what());
  }
}

nlohmann::ordered_json set_autostart(const core::Args& args, core::Ctx& ctx) {
  const bool on = args.boolean("on");
  const std::shared_ptr<platform::Autostart> entry = ctx.app().state().get<platform::Autostart>();
  if (!entry) throw core::AppError::other("Start at login isn't set up in this copy of TavenoDesk.");
  try {
    entry->set_enabled(on);
  } catch (const std::runtime_error& e) {
    throw core::AppError::other(e.what());
  }
  return nullptr;
}

}  // namespace taveno::services
