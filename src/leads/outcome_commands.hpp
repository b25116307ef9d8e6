#pragma once
// The user's verdict on a lead and the do-not-contact list. A final verdict closes the lead's
// outreach at once; removing a lead with a reason records who must never be written to again.
// Each command runs its statements one by one under one hold of the store lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_pathways.hpp"

namespace taveno::leads {

// Sets the trimmed outcome, which must be one of "interested", "not_now", "not_interested",
// "archived", "won" and "lost" exactly ("unknown lead outcome '<text>'" otherwise, nothing
// written); absent or blank clears it and changes nothing else. Every outcome but "interested"
// closes the lead's open sequences as "replied" and stops their unsent touches; the four final
// ones also clear the follow-up time. The lead's status never changes.
void set_lead_outcome(db::Db& db, std::int64_t lead_id, const std::optional<std::string>& outcome);

// With a non-blank reason, first records the lead on the do-not-contact list (its company
// domain too, unless the address is at a free-mail service or the reason is "bounced"); then
// deletes the lead's touches, its sequences and the lead. A lead that does not exist gets no
// entry and the deletes change nothing. When the lead is there but cannot be read, the command
// fails with the store's error before anything is deleted, so the request is never lost.
void delete_lead(db::Db& db, std::int64_t id, const std::optional<std::string>& reason,
                 const std::optional<std::string>& note);

// Removes one entry of the list; an unknown id changes nothing.
void undo_lead_rejection(db::Db& db, std::int64_t id);

// The 500 newest entries.
std::vector<db::RejectionDto> list_lead_rejections(db::Db& db);

nlohmann::ordered_json set_lead_outcome_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_lead_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json undo_lead_rejection_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_lead_rejections_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
