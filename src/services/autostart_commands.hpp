#pragma once
// Start at login as the page switches it: the XDG autostart entry that the desk's setup
// published in the application's registry (a platform::Autostart).
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::services {

// Command `autostart_enabled`: the application handle; answers true or false. Without a
// published entry (a desk whose setup did not run) it answers false. A failure to read the
// entry becomes AppError Other with its text.
nlohmann::ordered_json autostart_enabled(const core::Args& args, core::Ctx& ctx);

// Command `set_autostart`: `on` (boolean), the application handle; writes the entry (on) or
// marks it Hidden=true (off) and answers null. A failure to write becomes AppError Other with
// its text, as does a desk without a published entry.
nlohmann::ordered_json set_autostart(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
