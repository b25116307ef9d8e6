#pragma once
// Changing a sequence after it was written: pausing, running on and stopping it, and appending a
// second run of touches to a cadence that ended without an answer. No transaction: each
// statement stands alone under one hold of the store lock, so a failure keeps what came before.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"

namespace taveno::leads {

// Why the lead of sequence `seq_id` must not be written to again, as the fragment that follows
// "Not ... this one — ": an outcome of won, not interested or archived, then (when
// `parked_counts`) not now, then a reply, then a bounce. Nothing when none applies or the lead
// cannot be read. The caller holds the store lock.
std::optional<std::string> lead_closed_reason(db::Connection& conn, std::int64_t seq_id, bool parked_counts);

// "paused" pauses an active sequence, "active" lets a paused one run on, "stopped" stops the
// sequence, its scheduled and sending touches and its lead (a bounced lead stays bounced, so
// the bounce guards keep it from being mailed again). Anything else is refused.
// True when the lead of sequence `seq_id` has one plain address (is_plain_lead_address); false
// when it has none, the sequence or lead is missing or the read fails. The caller holds the lock.
bool sequence_address_is_plain(db::Connection& conn, std::int64_t seq_id);

void set_sequence_status(db::Db& db, std::int64_t seq_id, const std::string& status);

// Appends `touches` as a new run numbered after the highest step: scheduled at `send_ats` and
// the sequence active when `start`, otherwise pending in a draft. Only a done or stopped
// sequence of a lead that never answered is re-planned; the reply sweep runs first.
void replan_sequence(db::Db& db, std::int64_t seq_id, const std::vector<db::TouchInput>& touches,
                     const std::vector<std::int64_t>& send_ats, bool start);

nlohmann::ordered_json set_sequence_status_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json replan_sequence_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
