#pragma once
// The desk's own hooks for the GTK shell: closing `main` hides it to the tray, and the setup
// hook runs setup_app over the running shell's services.
#include <functional>

#include "app/entry.hpp"
#include "app/setup_hook.hpp"

namespace taveno::app {

// The hooks for run(). `starters` is the background work the setup hook starts; `shell` must be
// the GTK desktop of make_gtk_desktop.
DesktopHooks make_desktop_hooks(Shell& shell, StarterTable starters = {});

}  // namespace taveno::app
