#pragma once
// A lead's outreach sequence as a draft: written from the page's touches, listed with its
// touches, and one touch's copy edited.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/rows_leads.hpp"
#include "db/long_walks.hpp"

namespace taveno::leads {

// In one transaction: each earlier sequence of the lead loses its unsent touches and is kept as
// `stopped` while sent mail is left in it, or deleted; then a `draft` with `pending` touches is
// inserted and the lead set `in_sequence` unless its address bounced. Answers the new id.
std::int64_t create_sequence(db::Db& db, std::int64_t lead_id, const std::string& pathway,
                             const std::vector<db::TouchInput>& touches);
// Every sequence whose lead is stored, newest first (the higher id first within one second),
// each with its touches in ascending step: one list, read in slices of ascending sequence id.
// A sequence and its touches are read in the same slice.
std::vector<db::SequenceDto> list_sequences(db::Db& db, const db::StoreSlices& slices = {});
// Any touch, sent or not; for a sent one only the stored copy changes.
void update_touch(db::Db& db, std::int64_t id, const std::string& subject, const std::string& body);

nlohmann::ordered_json create_sequence_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_sequences_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json update_touch_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
