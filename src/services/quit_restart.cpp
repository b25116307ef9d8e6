#include "services/quit_restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "platform/shell.hpp"

namespace taveno::services {

void stop_other_instances(std::string_view caller, std::string_view image) {
  const std::optional<std::filesystem::path> data_dir = core::app_data_dir();
  if (!data_dir) {
    core::append_debug_log(std::string(caller) +
                           ": could not scan for other TavenoDesk processes \u2014 unknown path");
    return;
  }
  const platform::StopOutcome out = platform::stop_copies_serving(*data_dir, image, ::getpid());
  if (out.error) {
    core::append_debug_log(std::string(caller) + ": could not scan for other TavenoDesk processes \u2014 " +
                           *out.error);
    return;
  }
  core::append_debug_log(std::string(caller) + ": force-stopped other TavenoDesk processes (" +
                         std::to_string(out.ended) + " ended)");
}

void quit_desk(platform::ProcessControl& process, std::string_view image) {
  core::append_debug_log("quit: requested from inside the app");
  process.hide_main();
  stop_other_instances("quit", image);
  process.exit(0);
}

std::string restart_desk(platform::ProcessControl& process, std::string_view image) {
  core::append_debug_log("restart: requested from inside the app");
  std::filesystem::path exe;
  try {
    exe = process.executable_path();
  } catch (const std::exception& e) {
    return std::string("Couldn't find TavenoDesk to restart it: ") + e.what();
  }
  // Checked before anything is stopped, so a restart that cannot start leaves the desk as it was.
  if (::access(exe.c_str(), X_OK) != 0)
    return std::string("Couldn't start the relauncher: ") + std::strerror(errno);
  core::append_debug_log("restart: relauncher armed, waiting on this pid");
  process.hide_main();
  stop_other_instances("restart", image);
  return "Couldn't start the relauncher: " + process.restart(false);
}

platform::ProcessControl& published_process_control(core::Ctx& ctx) {
  const std::shared_ptr<platform::ProcessControl> control = ctx.app().state().get<platform::ProcessControl>();
  if (!control) throw core::AppError::other("this desk cannot restart itself here");
  return *control;
}

std::string copy_image(core::Ctx& ctx) {
  const std::shared_ptr<CopyImage> named = ctx.app().state().get<CopyImage>();
  return named ? named->name : std::string(platform::kExecutableName);
}

nlohmann::ordered_json taveno_quit(const core::Args&, core::Ctx& ctx) {
  quit_desk(published_process_control(ctx), copy_image(ctx));
  return nullptr;
}

nlohmann::ordered_json taveno_restart(const core::Args&, core::Ctx& ctx) {
  throw core::AppError::other(restart_desk(published_process_control(ctx), copy_image(ctx)));
}

}  // namespace taveno::services
