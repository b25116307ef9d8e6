#pragma once
// The drafts open in compose windows on the person's screen, so that the AI's draft tools leave
// them alone: a window would save its own copy over any change made meanwhile. One set for the
// process, exactly the list the page sent last, behind a lock of its own that is held only to
// replace the set or to test one id. Callers may hold the store lock when they take it; this
// lock is never held while taking the store lock.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::mail::compose {

// Replaces the whole set (repeated ids count once). Throws AppError Other "poisoned lock:
// another task failed inside" and leaves the set as it is when the lock is poisoned.
void set_open_drafts(const std::vector<std::int64_t>& ids);

// True when the id is in the set, and for every id once the lock is poisoned: then the AI is
// refused rather than allowed.
bool is_draft_open(std::int64_t id);

nlohmann::ordered_json set_open_drafts_command(const core::Args& args, core::Ctx& ctx);

namespace testing {
// Poisons the set's lock, as a task failing inside it would.
void poison_open_drafts();
// Empties the set and clears the poison.
void reset_open_drafts();
}  // namespace testing

}  // namespace taveno::mail::compose
