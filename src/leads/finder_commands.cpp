/*
 * Finds the newest inbox message that answers a lead, or that reports mail to an address as
 * bounced, and wraps both searches as commands that give the message id or JSON null. The reply
 * search tries the lead's own address first, then falls back to senders at the same domain whose
 * subject contains one already sent to the lead. Each search does all its queries inside one
 * lock_db call.
 */
#include "leads/finder_commands.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "leads/addresses.hpp"

namespace taveno::leads {

namespace {

// The text escaped for LIKE ... ESCAPE '\', without the surrounding "%" that
// escape_like_pattern adds for a containment search.
std::string like_literal(std::string_view text) {
  // Cuts the outer "%" from each end: "%acme.test%" becomes "acme.test", with the escapes inside
  // kept.
  const std::string pattern = core::escape_like_pattern(text);
  return pattern.substr(1, pattern.size() - 2);
}

// Takes only the first row, so the newest message comes from the query's own ORDER BY.
std::optional<std::int64_t> first_id(db::Statement& stmt) {
  if (!stmt.step()) return std::nullopt;
  return stmt.column_int(0);
}

nlohmann::ordered_json id_or_null(const std::optional<std::int64_t>& id) {
  if (!id) return nullptr;
  return *id;
}

}  // namespace

std::optional<std::int64_t> find_lead_reply(db::Db& db, const std::string& email) {
  const std::string address = normalise_address(email);
  if (address.empty()) return std::nullopt;
  return db::lock_db(db, [&](db::Connection& c) -> std::optional<std::int64_t> {
    db::Statement by_sender = c.prepare(
        "SELECT id FROM messages WHERE folder='INBOX' AND lower(COALESCE(from_addr,'')) LIKE ?1 ESCAPE '\\' "
        "ORDER BY date_ts DESC LIMIT 1");
    by_sender.bind_all(core::escape_like_pattern(address));
    if (std::optional<std::int64_t> id = first_id(by_sender)) return id;

    const std::size_t at = address.rfind('@');
    // Text without "@" is used whole as the domain.
    const std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    if (domain.empty()) return std::nullopt;

    const std::vector<std::string> subjects = db::query_sent_subjects(c, address);
    // The domain alone is no sign of a reply; without a sent subject to compare, the search ends
    // here.
    if (subjects.empty()) return std::nullopt;

    db::Statement by_domain = c.prepare(
        "SELECT m.id, lower(COALESCE(m.subject,'')) FROM messages m WHERE m.folder='INBOX' AND "
        "lower(COALESCE(m.from_addr,'')) LIKE ?1 ESCAPE '\\' ORDER BY m.date_ts DESC");
    by_domain.bind_all("%@" + like_literal(domain));
    while (by_domain.step()) {
      const std::string subject = by_domain.column_text(1);
      for (const std::string& sent : subjects) {
        // Containment allows for reply prefixes: a sent "pricing" is found in "re: pricing". Rows
        // run newest first, so the first hit is the newest.
        if (subject.find(sent) != std::string::npos) return by_domain.column_int(0);
      }
    }
    return std::nullopt;
  });
}

std::optional<std::int64_t> find_bounce_message(db::Db& db, const std::string& email, std::int64_t since) {
  // Trimmed but not lower-cased, since the SQL lowers both sides.
  const std::string_view address = core::trim_white_space(email);
  if (address.empty()) return std::nullopt;
  return db::lock_db(db, [&](db::Connection& c) {
    db::Statement stmt = c.prepare(
        "SELECT id FROM messages WHERE folder='INBOX' AND date_ts >= ?2 AND "
        "(lower(from_addr) LIKE '%mailer-daemon%' OR lower(from_addr) LIKE '%postmaster%') AND "
        "(lower(COALESCE(subject,'')) LIKE lower(?1) ESCAPE '\\' OR "
        "lower(COALESCE(snippet,'')) LIKE lower(?1) ESCAPE '\\' OR "
        "lower(COALESCE(body_text,'')) LIKE lower(?1) ESCAPE '\\') ORDER BY date_ts DESC LIMIT 1");
    // Binding follows the parameter numbers, not their place in the SQL: ?1 is the pattern, used
    // three times, and ?2 is `since`, which is inclusive.
    stmt.bind_all(core::escape_like_pattern(address), since);
    return first_id(stmt);
  });
}

nlohmann::ordered_json find_lead_reply_command(const core::Args& args, core::Ctx& ctx) {
  // `since` is accepted but does not bound the search: reply detection counts a reply from the
  // lead's address at any time, and the finder must agree with it.
  return id_or_null(find_lead_reply(ctx.db(), args.text("email")));
}

nlohmann::ordered_json find_bounce_message_command(const core::Args& args, core::Ctx& ctx) {
  // Here `since` does bound the search, so an older bounce is not reported.
  return id_or_null(find_bounce_message(ctx.db(), args.text("email"), args.integer("since")));
}

}  // namespace taveno::leads
