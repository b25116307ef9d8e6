#pragma once
// The lead records as the page lists, adds, imports and edits them. The listing and the import
// walk the store in slices (db/long_walks.hpp); every other command takes the store lock once for
// all its statements. None touches the network or emits an event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "db/rows_leads.hpp"
#include "db/long_walks.hpp"

namespace taveno::leads {

inline constexpr const char* kNotAnAddressText = "That doesn't look like an email address.";
inline constexpr const char* kBadFollowUpText = "follow-up date is not valid";

struct NewLead {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> company;
  std::optional<std::string> pathway;  // "general" when absent
  std::optional<std::string> source;   // "manual" when absent
  std::optional<std::string> notes;
};

// Every lead, newest first, of leads stored in the same second the higher id first: one list,
// read in slices of ascending id. Each lead is as it stood when its slice was read.
std::vector<db::LeadDto> list_leads(db::Db& db, const db::StoreSlices& slices = {});

// Inserts the lead, or for an address already stored fills in a name or company that is given
// and not blank; nothing else of a stored lead changes. Answers the lead's id. An implausible
// address is refused with kNotAnAddressText and nothing is written.
std::int64_t add_lead(db::Db& db, const NewLead& lead);

// Inserts every row whose address is plausible and not stored yet (an earlier row of the same
// import counts as stored) and answers how many it inserted. An agent id of blanks stores NULL;
// any other is stored as given. The rows are written in order, in slices of one transaction
// each; a slice is committed also when a row fails: the rows before it stay and the row's store
// error is thrown. A lead another command stores between two slices counts as stored.
std::int64_t import_leads(db::Db& db, const std::vector<db::LeadInput>& rows,
                          const std::optional<std::string>& pathway, const std::optional<std::string>& source,
                          const std::optional<std::string>& agent_id, const db::StoreSlices& slices = {});

// The next three store the value as given; an id that names no lead changes nothing.
void set_lead_pathway(db::Db& db, std::int64_t id, const std::string& pathway);
void set_lead_status(db::Db& db, std::int64_t id, const std::string& status);
// The agent id trimmed of white space; absent or blank stores NULL.
void set_lead_agent(db::Db& db, std::int64_t id, const std::optional<std::string>& agent_id);
// Sets the follow-up reminder, or clears it when `at` is absent. An `at` of 0 or less is refused
// with kBadFollowUpText.
void set_lead_followup(db::Db& db, std::int64_t lead_id, const std::optional<std::int64_t>& at);

nlohmann::ordered_json list_leads_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json add_lead_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json import_leads_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json set_lead_pathway_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json set_lead_status_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json set_lead_agent_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json set_lead_followup_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
