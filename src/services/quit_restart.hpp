#pragma once
// Quitting and restarting from inside the desk. Both first end every other running copy that
// serves this data folder, stdio bridges of outside AI clients among them, so none keeps the old
// store open; a desk of another home folder or profile goes on.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/command_args.hpp"
#include "platform/processes.hpp"

namespace taveno::platform {
class ProcessControl;
}

namespace taveno::services {

// Ends the other copies of `image` that serve this data folder and logs the outcome under
// `caller` ("quit", "restart", "update"). Never fails.
void stop_other_instances(std::string_view caller, std::string_view image = platform::kExecutableName);

// The bodies of the commands over a process control; `image` names the copies to end.
void quit_desk(platform::ProcessControl& process, std::string_view image = platform::kExecutableName);
// Answers only when the restart could not go ahead, with the text for the page.
[[nodiscard]] std::string restart_desk(platform::ProcessControl& process,
                                       std::string_view image = platform::kExecutableName);

// The executable name whose other copies quit and restart end, when a run of the desk names
// another one in its registry (tests do, so they never end a desk the developer runs).
struct CopyImage {
  std::string name;
};

// The executable name whose copies are ended: the published CopyImage, else the desk's own.
std::string copy_image(core::Ctx& ctx);

// The process control published in the application's registry; AppError Other when none is.
platform::ProcessControl& published_process_control(core::Ctx& ctx);

nlohmann::ordered_json taveno_quit(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json taveno_restart(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
