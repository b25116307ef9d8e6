#pragma once
// Handing work to the GTK main loop, and the fault boundary around every GTK/WebKit callback.
#include <functional>
#include <string_view>

namespace taveno::platform {

// Runs `fn` on the default main context: at once when called on the thread that owns it,
// otherwise queued for the main loop. Callable from any thread.
void run_on_main_thread(std::function<void()> fn);

// Runs a callback body that GTK or WebKit called, behind the desk's main-thread fault guard: a
// fault escaping it is logged and ends the process with exit code 101, since unwinding through
// GLib's C frames would leave the main loop in an unknown state. `where` names the callback.
void guard_main_thread(std::string_view where, const std::function<void()>& body);

}  // namespace taveno::platform
