#pragma once
// Starting a research run of one agent now: the cloud looks for buyers for it and says whether a
// run had already taken place, how many buyers it found and whether research is still going on.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"

namespace taveno::cloud {

struct DiscoverResult {
  bool already_ran = false;
  std::int64_t found = 0;
  bool research_pending = false;
  bool operator==(const DiscoverResult&) const = default;
};

// already_ran, found, research_pending.
nlohmann::ordered_json write_discover_result(const DiscoverResult& result);

// The cloud's answer to a run: an object of four optional members, `already` also under
// `alreadyRan` and `research_pending` also under `researchPending`. A body that is not such an
// object (a member given twice, under either name, included) says nothing: false, 0, false.
DiscoverResult read_discover_reply(std::string_view body);

// Asks the cloud to run the agent's research, waiting up to 330 s for it to finish.
DiscoverResult taveno_discover(const std::string& agent_id);

nlohmann::ordered_json taveno_discover_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
