#pragma once
// Handing a sequence to the outreach engine and taking it away: starting a draft after the
// checks that keep mail from a dead address, a missing inbox or a buyer who already answered,
// resuming a stopped or paused one, and deleting one. No transaction: each command runs its
// statements under one hold of the store lock, so a failing write keeps the earlier ones.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"

namespace taveno::outreach {

// Gives the sequence's pending touches, in step order, the send times the page computed and
// makes it active. Refused with one sentence at the first check that fails.
void activate_sequence(db::Db& db, std::int64_t seq_id, const std::vector<std::int64_t>& send_ats);

// Makes any sequence but a bounced or finished one, or one whose lead's address is not one
// plain address, active again, its stopped, scheduled and failed touches due at their old time
// (now when they never had one), and its lead in_sequence.
void resume_sequence(db::Db& db, std::int64_t seq_id);

// A sequence that never sent anything and has no touch being sent is deleted with its touches
// and its lead goes back to `new`. One that sent mail, or is sending it now, keeps that record,
// which the daily caps, the bounce pause and the written-to checks count: a second-run draft
// loses only its new touches and one run, any other loses its unsent touches, becomes `done`,
// and its lead `stopped`.
void delete_sequence(db::Db& db, std::int64_t seq_id);

nlohmann::ordered_json activate_sequence_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json resume_sequence_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_sequence_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::outreach
