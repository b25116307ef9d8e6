#pragma once
// The reply sweep seen from the sequence commands: before they judge a lead by its stored state,
// re-planning and activation let the sweep book any reply that has arrived but not been marked.
// The sweep itself lives with reply detection; the desk installs it at start.
#include <cstdint>
#include <functional>

namespace taveno::db {
class Db;
}

namespace taveno::leads {

// Runs with `now` in Unix seconds while the caller does not hold the store lock: the sweep reads
// and books in slices of its own. Failures stay inside the sweep: a command never fails because
// of it.
using ReplySweep = std::function<void(db::Db&, std::int64_t now)>;

// Replaces the installed sweep; an empty function makes the sweep do nothing.
void install_reply_sweep(ReplySweep sweep);

// Runs the installed sweep, if any.
void run_reply_sweep(db::Db& db, std::int64_t now);

}  // namespace taveno::leads
