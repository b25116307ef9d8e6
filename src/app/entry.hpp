#pragma once
// The executable's entry: the choice between the stdio bridge and the desktop application, and
// the desktop start-up.
#include <functional>
#include <span>
#include <string_view>

#include "app/shell.hpp"

namespace taveno::app {

// True when an argument after the program path is exactly "--mcp-stdio" (case-sensitive; a
// longer argument or one with "=value" does not count). Arguments that are not valid UTF-8 are
// compared as bytes like any other.
bool wants_mcp_stdio(std::span<const std::string_view> args_after_program);

// The hooks of the desktop application that the shell's own code provides.
struct DesktopHooks {
  WindowEventHook hide_main_on_close;
  SetupHook setup_app;
};

// Starts the desktop application on `shell` and does not return while it runs: installs the
// fault handler, records the start time, logs "=== run() start ===", registers the shell services
// in order, installs the window-event hook, the setup hook and the command dispatcher, builds the
// context on an 8 MiB thread and hands the main thread to the shell. A setup error
// ("Failed to setup app: "), a shell that cannot be built or run ("error while running
// TavenoMail: ") and a fault on the main thread are logged and end the process with code 101.
// Returns the shell's exit code.
int run(Shell& shell, DesktopHooks hooks);

// Plugs reply detection into the sequence commands: re-planning sweeps for unbooked replies
// before it judges the lead. Called by run() before any command can arrive.
void install_outreach_rules();

// Lets the assistant collect the relay credential from the stored cloud sign-in when a relay
// call needs a fresh one. Called by run() before any command can arrive.
void install_relay_credential_collector();

// The stdio bridge: relays MCP messages between standard input/output and the running desk.
// The executable passes mcp::run_mcp_stdio; returns when standard input ends.
using StdioBridge = std::function<void()>;

// The process entry: the bridge when asked for (exit code 0 when it returns), else `desktop`.
// Nothing is set up before the choice: no log, no data folder, no store, no shell.
int main_entry(int argc, char** argv, const StdioBridge& bridge, const std::function<int()>& desktop);

}  // namespace taveno::app
