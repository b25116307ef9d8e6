#pragma once
// The log of the assistant's drafts beside the text the user finally sent: how much of the
// assistant's wording survives (the statistics of the assistant's settings panel) and the drafts
// the user changed, which feed the next learning of the writing voice.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "db/rows_accounts.hpp"
#include "db/rows_working.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::assistant {

// Jaccard index of the two texts' sets of lower-cased words (punctuation stays on its word);
// 1.0 when neither has a word.
double word_alignment(std::string_view draft, std::string_view final_text);

// 0 to 10 in steps of 0.1: how little of the first 1200 characters of the trimmed texts had to
// change, by the Levenshtein distance over characters; 10 when both are empty.
double edit_score(std::string_view draft, std::string_view final_text);

// The mean rounded to one decimal, halves away from zero; 0 for no values.
double mean_one_decimal(const std::vector<double>& values);

// The statistics of the finished drafts as the query gives them, newest first: the figures of
// `moxel_stats` in their key order.
nlohmann::ordered_json draft_statistics(const std::vector<db::DraftPairRow>& rows);

// The id of the new log row.
std::int64_t record_moxel_draft(db::Db& db, const db::MoxelDraftInput& input);
// Stores what went out with its quoted history removed and marks the draft sent; an unknown id
// changes nothing.
void finalize_moxel_draft(db::Db& db, std::int64_t id, std::string_view final_text, bool inserted);
nlohmann::ordered_json moxel_stats(db::Db& db);
// At most `limit` (cut to 1..30) of the newest finished drafts, fewer once the ones whose sent
// text, without its quoted history, is blank or the draft itself are left out.
std::vector<db::CorrectionDto> moxel_corrections(db::Db& db, std::int64_t limit);

nlohmann::ordered_json record_moxel_draft_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json finalize_moxel_draft_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json moxel_stats_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json moxel_corrections_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
