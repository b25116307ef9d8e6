#pragma once
// The reply sweep seen from the sequence commands: before they judge a lead by its stored state,
// re-planning and activation let the sweep book any reply that has arrived but not been marked.
// The sweep itself lives with reply detection; the desk installs it at start.
#include <cstdint>
#include <functional>

#include "db/sqlite.hpp"

namespace taveno::leads {

// Runs on the caller's connection while the caller holds the store lock, with `now` in Unix
// seconds. Failures stay inside the sweep: a command never fails because of it.
using ReplySweep = std::function<void(db::Connection&, std::int64_t now)>;

// Replaces the installed sweep; an empty function makes the sweep do nothing.
void install_reply_sweep(ReplySweep sweep);

// Runs the installed sweep, if any.
void run_reply_sweep(db::Connection& conn, std::int64_t now);

}  // namespace taveno::leads
