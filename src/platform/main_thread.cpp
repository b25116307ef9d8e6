#include "platform/main_thread.hpp"

#include <glib.h>

#include "core/fault_guard.hpp"

namespace taveno::platform {

void run_on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guard_main_thread("main loop task", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void guard_main_thread(std::string_view, const std::function<void()>& body) {
  core::run_on_main_guarded(body);
}

}  // namespace taveno::platform
