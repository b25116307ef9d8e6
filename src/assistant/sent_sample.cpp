#include "assistant/sent_sample.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "assistant/json_rows.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/mail_account.hpp"
#include "mail/message/body_fetch.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::assistant {

namespace {

constexpr std::int64_t kMaxSample = 60;
constexpr std::size_t kMinBodyChars = 31;
constexpr std::size_t kBodyChars = 1000;

// Outreach touches carry the pathway's wording, not the user's own; their subjects are left
// out when long enough to be distinctive. Both texts are fixed: nothing outside enters the SQL.
constexpr const char* kSampleHead =
    "SELECT account_id, uid, COALESCE(to_addrs,''), COALESCE(subject,''), body_text FROM messages m WHERE "
    "m.folder='SENT' AND lower(trim(COALESCE(m.subject,''))) NOT IN ( SELECT "
    "lower(trim(COALESCE(t.subject,''))) "
    "FROM sequence_touches t WHERE t.status='sent' AND t.sent_at > 0 AND "
    "length(trim(COALESCE(t.subject,''))) "
    ">= 8 ) ORDER BY ";
constexpr const char* kNewestFirst = "COALESCE(date_ts,0) DESC";
constexpr const char* kRandomOrder = "RANDOM()";

struct SentRow {
  std::int64_t account_id = 0;
  std::int64_t uid = 0;
  std::string to_addrs;
  std::string subject;
  std::optional<std::string> body;
};

// The body as the server has it now, or nothing when the fetch fails: a missing message, a
// stopped server or a refused sign-in only cost this row.
std::optional<std::string> fetched_body(const mail::MailAccount& account, std::int64_t uid) {
  try {
    const mail::parse::ParsedBody parsed = mail::message::parse_message_body(account, "SENT", uid, true);
    if (!core::is_blank(parsed.body_text)) return parsed.body_text;
    if (parsed.body_html) return mail::parse::strip_html_tags(*parsed.body_html);
    return std::string();
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const SentSample& sample) {
  return {{"to_addr", sample.to_addr}, {"subject", sample.subject}, {"body", sample.body}};
}

std::vector<SentSample> moxel_sent_sample(db::Db& db, std::int64_t limit, bool random) {
  const std::int64_t rows_wanted = std::clamp<std::int64_t>(limit, 1, kMaxSample);
  const std::string sql = std::string(kSampleHead) + (random ? kRandomOrder : kNewestFirst) + " LIMIT ?1";
  const std::vector<SentRow> rows = db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(sql);
    stmt.bind(1, rows_wanted);
    std::vector<SentRow> out;
    while (stmt.step()) {
      out.push_back({stmt.column_int(0), stmt.column_int(1), stmt.column_text(2), stmt.column_text(3),
                     stmt.column_optional_text(4)});
    }
    return out;
  });

  std::vector<SentSample> samples;
  for (const SentRow& row : rows) {
    std::string body = row.body.value_or(std::string());
    if (core::is_blank(row.body)) {
      const mail::MailAccount account =
          db::lock_db(db, [&](db::Connection& c) { return mail::load_account(c, row.account_id); });
      body = fetched_body(account, row.uid).value_or(std::string());
      if (!core::trim_white_space(body).empty()) {
        db::lock_db(db, [&](db::Connection& c) {
          try {
            db::Statement update = c.prepare(
                "UPDATE messages SET body_text=?1 WHERE account_id=?2 AND folder='SENT' AND uid=?3");
            update.bind_all(body, row.account_id, row.uid);
            update.run();
          } catch (const core::AppError&) {
            // The sample still has the text; the row is only filled in by a later run.
          }
        });
      }
    }
    const std::string_view text = core::trim_white_space(body);
    if (core::count_chars(text) < kMinBodyChars) continue;
    samples.push_back({row.to_addrs, row.subject, std::string(core::cut_chars(text, kBodyChars))});
  }
  return samples;
}

nlohmann::ordered_json moxel_sent_sample_command(const core::Args& args, core::Ctx& ctx) {
  return json_rows(moxel_sent_sample(*mail::published_store(ctx), args.integer("limit"),
                                     args.opt_boolean("random").value_or(false)));
}

}  // namespace taveno::assistant
