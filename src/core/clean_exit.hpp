#pragma once
// What the desk does on its way out when it ends on purpose (quit from the tray or the page, the
// end of its main loop), before the process is gone: a part that leaves something behind for
// other programs, such as the MCP server's state file, registers a step here. A fault, a kill or
// a restart in place skips them.
#include <functional>

namespace taveno::core {

// Adds a step; safe from any thread.
void at_clean_exit(std::function<void()> step);

// Runs every step registered so far, newest first, each once; a step that throws is logged and
// the next one still runs.
void run_clean_exit_steps() noexcept;

}  // namespace taveno::core
