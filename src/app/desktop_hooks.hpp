#pragma once
// The desk's own hooks for the GTK shell: closing `main` hides it to the tray, and the setup
// hook runs setup_app over the running shell's services.
#include <functional>
#include <memory>
#include <vector>

#include "app/entry.hpp"
#include "app/setup_hook.hpp"
#include "core/state_registry.hpp"
#include "outreach/scheduler.hpp"
#include "platform/shell.hpp"
#include "services/backup_restore.hpp"
#include "services/maintenance.hpp"

namespace taveno::app {

class DeskApp;

// The hooks for run(). `starters` is the background work the setup hook starts; `shell` must be
// the GTK desktop of make_gtk_desktop.
DesktopHooks make_desktop_hooks(Shell& shell, StarterTable starters = {});

// The send path's hooks of a running desk, published in its state registry: the account from
// the store, Sent copies kept until filed, the answered mail marked, the Sent-folder sync, and
// sent mail queued for TavenoEngine whenever the desk holds the engine grant.
void publish_send_hooks(const std::shared_ptr<DeskApp>& desk);

// The shell's notifier and tray, and what a notification click does, as the notify and badge
// commands reach them through `state`.
void publish_desktop_services(core::StateRegistry& state, platform::Notifier& notifier, platform::Tray& tray,
                              std::function<void()> on_notice_activated);

// The maintenance task's wiring on a running desk: the store published in `app`, the data
// folder, and the outreach reply sweep.
services::MaintenanceDeps maintenance_deps(std::weak_ptr<core::AppHandle> app);

// The scheduler's steps on a running desk: the mailbox syncs, fills, outbox, bounce scan and
// batch step of the scheduler, with the outreach engine's pass in its engine step.
outreach::SchedulerSteps desk_scheduler_steps();

// The triggers and views the desk creates itself (the search index's), as a store keeps them.
std::vector<services::SchemaCode> desk_schema_code();

}  // namespace taveno::app
