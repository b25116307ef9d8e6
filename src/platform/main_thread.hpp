#pragma once
// Handing work to the GTK main loop, and the fault boundary around every GTK/WebKit callback.
#include <functional>
#include <string_view>

namespace taveno::platform {

// Runs `fn` on the default main context: at once when called on the thread that owns it,
// otherwise queued for the main loop. Callable from any thread. When no thread owns the context
// (no main loop runs), GLib runs `fn` at once on the calling thread.
void run_on_main_thread(std::function<void()> fn);

// Queues `fn` for the main loop, for a caller that will wait for what it does: false, with `fn`
// dropped unrun, when no main loop is running to run it, or when the caller is the main loop's
// own thread and would wait on itself. Never runs `fn` on the calling thread.
bool queue_on_main_loop(std::function<void()> fn);

// Drops every task queue_on_main_loop queued that has not run, so whoever waits on one learns
// that no answer will come. The shell calls it once its main loop has returned.
void drop_unrun_main_loop_tasks();

// Runs a callback body that GTK or WebKit called, behind the desk's main-thread fault guard: a
// fault escaping it is logged and ends the process with exit code 101, since unwinding through
// GLib's C frames would leave the main loop in an unknown state. `where` names the callback.
void guard_main_thread(std::string_view where, const std::function<void()>& body);

}  // namespace taveno::platform
