#pragma once
// The desk's own hooks for the GTK shell: closing `main` hides it to the tray, and the setup
// hook runs setup_app over the running shell's services.
#include <functional>
#include <memory>
#include <vector>

#include "app/entry.hpp"
#include "app/setup_hook.hpp"
#include "services/backup_restore.hpp"
#include "services/maintenance.hpp"

namespace taveno::app {

// The hooks for run(). `starters` is the background work the setup hook starts; `shell` must be
// the GTK desktop of make_gtk_desktop.
DesktopHooks make_desktop_hooks(Shell& shell, StarterTable starters = {});

// The maintenance task's wiring on a running desk: the store published in `app`, the data
// folder, and the outreach reply sweep.
services::MaintenanceDeps maintenance_deps(std::weak_ptr<core::AppHandle> app);

// The triggers and views the desk creates itself (the search index's), as a store keeps them.
std::vector<services::SchemaCode> desk_schema_code();

}  // namespace taveno::app
