#pragma once
// The user's research agents as the agents screen shows them: one card per unarchived agent of
// the "agents" project, with its brief, the tallies of the buyers it found, its research counts
// and whether a run is under way. Nothing is kept between calls: every call reads the cloud anew.
#include <nlohmann/json.hpp>

#include "core/command_args.hpp"

namespace taveno::cloud {

// The cards as a JSON array, newest agent first: four reads of the project one after the other (agents, their
// buyers, their counts, the runs under way), each after its own session refresh. A failure of
// the first two fails the whole; the counts and the runs are only logged when they cannot be
// read, and the cards come without them.
nlohmann::ordered_json load_agents();

nlohmann::ordered_json taveno_agents_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
