/*
 * Stores generated drafts with the text finally sent, and measures how much of each draft
 * survived. The row id returned on insert is what finalize_moxel_draft needs later to fill in the
 * sent text; statistics and corrections then work on such pairs. Two measures are used: word
 * overlap on whole texts, from 0 to 1, and character edit distance on shortened texts, from 0 to
 * 10. Quoted history is stripped on writing and again on reading.
 */
#include "assistant/draft_log.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "assistant/json_rows.hpp"
#include "core/mail_text.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::assistant {

namespace {

// Together with kScoredDrafts this bounds the edit-distance work, which grows with the product of
// both lengths: 1200 by 1200 is 1.44 million cells a pair, so 72 million for 50 pairs.
constexpr std::size_t kScoredChars = 1200;
constexpr std::size_t kScoredDrafts = 50;
constexpr std::size_t kRecentDrafts = 10;
// An end index, not a length: scores 0 to 9 are the recent window and 10 to 19 the previous one,
// so changing kRecentDrafts moves the border of both.
constexpr std::size_t kPreviousEnd = 20;
// With 20 distinct words and one replaced by a new one, the alignment is 19/21, about 0.90, and
// counts as edited; with 100 words it is 99/101, about 0.98, and does not.
constexpr double kEditedBelow = 0.97;
constexpr double kTargetScore = 6.0;
constexpr std::int64_t kMaxCorrections = 30;

// Word order and repetitions are lost, so a draft that was only rearranged still aligns fully.
std::unordered_set<std::string> word_set(std::string_view text) {
  std::unordered_set<std::string> words;
  for (std::string_view word : core::split_white_space(text)) words.insert(core::unicode_lower(word));
  return words;
}

std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  const std::u32string& shorter = a.size() <= b.size() ? a : b;
  const std::u32string& longer = a.size() <= b.size() ? b : a;
  // One row over the longer text: row[j] is the distance between the prefix of `shorter` read so
  // far and the first j characters of `longer`.
  std::vector<std::size_t> row(longer.size() + 1);
  // The starting row stands for an empty prefix of `shorter`: reaching j characters takes j
  // insertions.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= shorter.size(); ++i) {
    // Holds the previous row's value at j - 1, which the row itself has already overwritten by the
    // time the substitution needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= longer.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (shorter[i - 1] == longer[j - 1] ? 0 : 1);
      // For "ab" and "abc" the row goes from 0 1 2 3 to 1 0 1 2 and then 2 1 0 1, so the distance
      // is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[longer.size()];
}

double round_one_decimal(double value) {
  return std::round(value * 10.0) / 10.0;
}

// Needs from < to, since an empty range would divide by zero; draft_statistics tests n first.
double mean_of(const std::vector<double>& values, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

std::vector<double> slice(const std::vector<double>& values, std::size_t from, std::size_t to) {
  return {values.begin() + static_cast<std::ptrdiff_t>(from),
          values.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

double word_alignment(std::string_view draft, std::string_view final_text) {
  const std::unordered_set<std::string> a = word_set(draft);
  const std::unordered_set<std::string> b = word_set(final_text);
  // Two empty texts would give 0/0 below. With just one empty, the result is 0.
  if (a.empty() && b.empty()) return 1.0;
  std::size_t common = 0;
  for (const std::string& word : a) common += b.count(word);
  // Shared words over the words of either text: "a b c" against "a b d" shares 2 of 4 and gives
  // 0.5.
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

double edit_score(std::string_view draft, std::string_view final_text) {
  // Trimming comes before the cut so that leading blanks do not use up the allowance, and decoding
  // makes an accented letter stored as one code point cost one edit rather than several bytes.
  const std::u32string a = core::decode_utf8(core::cut_chars(core::trim_white_space(draft), kScoredChars));
  const std::u32string b =
      core::decode_utf8(core::cut_chars(core::trim_white_space(final_text), kScoredChars));
  const std::size_t longest = std::max(a.size(), b.size());
  if (longest == 0) return 10.0;
  const double kept = 1.0 - static_cast<double>(levenshtein(a, b)) / static_cast<double>(longest);
  // Scales the kept share to 0 to 10 with one decimal: one change in three characters keeps 0.667,
  // which becomes 67 and then 6.7.
  return std::round(std::clamp(kept, 0.0, 1.0) * 100.0) / 10.0;
}

double mean_one_decimal(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0;
  for (double v : values) sum += v;
  return round_one_decimal(sum / static_cast<double>(values.size()));
}

nlohmann::ordered_json draft_statistics(const std::vector<db::DraftPairRow>& rows) {
  std::vector<db::DraftPairRow> kept;
  for (const db::DraftPairRow& row : rows) {
    // A reply whose sent text was nothing but the quoted thread says nothing about the draft.
    std::string final_text = core::strip_quoted_history(row.final_text);
    if (!final_text.empty()) kept.push_back({row.draft_text, std::move(final_text)});
  }
  const std::size_t n = kept.size();
  std::vector<double> alignments, scores;
  for (const db::DraftPairRow& p : kept) alignments.push_back(word_alignment(p.draft_text, p.final_text));
  // Scores cover at most the first 50 kept pairs in query order, whereas alignments cover them
  // all.
  for (std::size_t i = 0; i < std::min(n, kScoredDrafts); ++i) {
    scores.push_back(edit_score(kept[i].draft_text, kept[i].final_text));
  }
  const std::size_t k = scores.size();
  const std::size_t recent = std::min(n, kRecentDrafts);
  const auto edited = static_cast<std::uint64_t>(
      std::count_if(alignments.begin(), alignments.end(), [](double a) { return a < kEditedBelow; }));

  nlohmann::ordered_json out;
  out["drafts"] = static_cast<std::uint64_t>(n);
  out["edited"] = edited;
  out["avg_alignment"] = n == 0 ? 0.0 : mean_of(alignments, 0, n);
  out["recent_alignment"] = n == 0 ? 0.0 : mean_of(alignments, 0, recent);
  out["recent_score"] = mean_one_decimal(slice(scores, 0, std::min(k, kRecentDrafts)));
  // With 14 scores this averages indexes 10 to 13. The guard is needed because with fewer than 10
  // the slice would start past its end; 0.0 then means there is no earlier window.
  out["prev_score"] =
      k <= kRecentDrafts ? 0.0 : mean_one_decimal(slice(scores, kRecentDrafts, std::min(k, kPreviousEnd)));
  out["avg_score"] = mean_one_decimal(scores);
  out["target_score"] = kTargetScore;
  return out;
}

std::int64_t record_moxel_draft(db::Db& db, const db::MoxelDraftInput& input) {
  return db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(
        "INSERT INTO moxel_drafts (account_id, kind, provider, model, prompt, thread_text, draft_text) "
        "VALUES "
        "(?1,?2,?3,?4,?5,?6,?7)");
    stmt.bind_all(input.account_id, input.kind, input.provider, input.model, input.prompt, input.thread_text,
                  input.draft_text);
    stmt.run();
    // Read under the same lock as the insert, so no other insert made through lock_db can change
    // the id in between.
    return c.last_insert_rowid();
  });
}

void finalize_moxel_draft(db::Db& db, std::int64_t id, std::string_view final_text, bool inserted) {
  const std::string stripped = core::strip_quoted_history(final_text);
  db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(
        "UPDATE moxel_drafts SET final_text=?1, inserted=?2, sent=1, sent_at=strftime('%s','now') WHERE "
        "id=?3");
    // An id without a row makes the UPDATE match nothing, which SQLite does not report as an
    // error.
    stmt.bind_all(stripped, std::int64_t{inserted ? 1 : 0}, id);
    stmt.run();
  });
}

nlohmann::ordered_json moxel_stats(db::Db& db) {
  // The rows are read under the lock and compared after it: the comparison of 50 texts of 1200
  // characters must not hold every other command up.
  const std::vector<db::DraftPairRow> rows =
      db::lock_db(db, [](db::Connection& c) { return db::query_draft_pairs(c); });
  return draft_statistics(rows);
}

std::vector<db::CorrectionDto> moxel_corrections(db::Db& db, std::int64_t limit) {
  // A limit of 0 or less becomes 1, and 500 becomes 30.
  const std::int64_t wanted = std::clamp<std::int64_t>(limit, 1, kMaxCorrections);
  const std::vector<db::CorrectionDto> rows =
      db::lock_db(db, [&](db::Connection& c) { return db::query_corrections(c, wanted); });
  std::vector<db::CorrectionDto> out;
  for (const db::CorrectionDto& row : rows) {
    std::string final_text = core::strip_quoted_history(row.final_text);
    const std::string_view sent = core::trim_white_space(final_text);
    // Pairs sent unchanged or empty are dropped after the query applied its limit, so fewer rows
    // than asked for may come back. `sent` is a view into final_text and must not be used after
    // the move below.
    if (sent.empty() || sent == core::trim_white_space(row.draft)) continue;
    out.push_back({row.kind, row.prompt, row.draft, std::move(final_text)});
  }
  return out;
}

nlohmann::ordered_json record_moxel_draft_command(const core::Args& args, core::Ctx& ctx) {
  return record_moxel_draft(ctx.db(), args.record<db::MoxelDraftInput>("input"));
}

nlohmann::ordered_json finalize_moxel_draft_command(const core::Args& args, core::Ctx& ctx) {
  finalize_moxel_draft(ctx.db(), args.integer("id"), args.text("finalText"), args.boolean("inserted"));
  return nullptr;
}

nlohmann::ordered_json moxel_stats_command(const core::Args&, core::Ctx& ctx) {
  return moxel_stats(ctx.db());
}

nlohmann::ordered_json moxel_corrections_command(const core::Args& args, core::Ctx& ctx) {
  return json_rows(moxel_corrections(ctx.db(), args.integer("limit")));
}

}  // namespace taveno::assistant
