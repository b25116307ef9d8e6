/*
 * Works out from stored sends whether a mailbox is held, and lets the user restart its count. The
 * list command walks the mailboxes with recent touches through next_paused_mailbox, which puts
 * them one at a time to check_mailbox_bounce_pause. The resume command writes a time into
 * settings, which that check reads back through resumed_at.
 */
#include "outreach/bounce_pause.hpp"

#include <algorithm>
#include <charconv>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_working.hpp"

namespace taveno::outreach {

namespace {

constexpr std::int64_t kWindowSeconds = 2'592'000;  // 30 days
constexpr std::int64_t kMinConversations = 30;
constexpr double kMaxBouncedShare = 0.03;
// The query in resumed_at spells this prefix out as a literal, so the two must change together, or
// a resume is written where the check does not look.
constexpr std::string_view kResumedKey = "bounce_pause_resumed:";

std::string mailbox_key(std::string_view mailbox) {
  return core::unicode_lower(core::trim_white_space(mailbox));
}

// A whole signed decimal number, a leading "+" allowed; 0 for anything else.
std::int64_t read_seconds(std::string_view text) {
  text = core::trim_white_space(text);
  // std::from_chars accepts a minus sign but no plus, so "+1700" parses only once the plus is
  // gone.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// Gives 0 for a missing, null or unreadable time. The caller takes the later of this and the
// 30-day start, so 0 leaves the full window in force.
std::int64_t resumed_at(db::Connection& conn, const std::string& mailbox) {
  try {
    db::Statement read = conn.prepare("SELECT value FROM settings WHERE key = 'bounce_pause_resumed:' || ?1");
    read.bind_all(mailbox);
    if (!read.step()) return 0;
    const std::optional<std::string> value = read.column_optional_text(0);
    return value ? read_seconds(*value) : 0;
  } catch (const core::AppError&) {
    return 0;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const BouncePause& pause) {
  nlohmann::ordered_json out;
  out["address"] = pause.address;
  out["conversations"] = pause.conversations;
  out["bounced"] = pause.bounced;
  return out;
}

std::optional<BounceCounts> check_mailbox_bounce_pause(db::Connection& conn, std::string_view mailbox,
                                                       std::int64_t now) {
  const std::string key = mailbox_key(mailbox);
  // An empty key would match the touches without a recorded sender, because the query turns a null
  // sent_from into ''.
  if (key.empty()) return std::nullopt;
  const std::int64_t since = std::max(now - kWindowSeconds, resumed_at(conn, key));
  BounceCounts counts;
  try {
    // Counts conversations, not touches: a sequence with three sent touches in the window adds 1.
    // A bounce of another kind than hard or unknown raises only the total.
    db::Statement count = conn.prepare(
        "SELECT COUNT(DISTINCT s.id) + (SELECT COUNT(DISTINCT r.conversation) FROM removed_sends r WHERE "
        "r.sent_at >= ?2 AND lower(COALESCE(r.sent_from,'')) = ?1), COUNT(DISTINCT CASE WHEN s.bounce_kind "
        "IN ('hard','unknown') THEN s.id END) + (SELECT COUNT(DISTINCT CASE WHEN r.bounce_kind IN "
        "('hard','unknown') THEN r.conversation END) FROM removed_sends r WHERE r.sent_at >= ?2 AND "
        "lower(COALESCE(r.sent_from,'')) = ?1) FROM sequences s JOIN sequence_touches t ON t.sequence_id = "
        "s.id WHERE t.status = 'sent' AND t.sent_at >= ?2 AND lower(COALESCE(t.sent_from,'')) = ?1");
    count.bind_all(key, since);
    if (!count.step()) return std::nullopt;
    counts = {count.column_int(0), count.column_int(1)};
  } catch (const core::AppError&) {
    return std::nullopt;
  }
  // The share must be exceeded: at 100 conversations 3 bounces still send and 4 pause. At the
  // minimum of 30 the limit is 0.9, so a single bounce pauses; at 29 none does.
  const bool paused =
      counts.conversations >= kMinConversations &&
      static_cast<double>(counts.bounced) > static_cast<double>(counts.conversations) * kMaxBouncedShare;
  if (!paused) return std::nullopt;
  return counts;
}

std::optional<BouncePause> next_paused_mailbox(db::Connection& conn,
                                               const std::vector<std::string>& mailboxes, std::size_t& pos,
                                               std::int64_t now) {
  while (pos < mailboxes.size()) {
    // The position moves on before the check, so the next call starts behind the entry just
    // returned.
    const std::string& mailbox = mailboxes[pos++];
    if (const std::optional<BounceCounts> counts = check_mailbox_bounce_pause(conn, mailbox, now)) {
      return BouncePause{mailbox, counts->conversations, counts->bounced};
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json mailbox_bounce_pauses_command(const core::Args&, core::Ctx& ctx) {
  return db::lock_db(ctx.db(), [](db::Connection& c) {
    // One clock reading serves the listing and the checks, so the mailboxes are all judged at the
    // same moment.
    const std::int64_t now = core::unix_seconds_now();
    const std::vector<std::string> mailboxes = db::query_touch_mailboxes_since(c, now - kWindowSeconds);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    std::size_t pos = 0;
    while (const std::optional<BouncePause> pause = next_paused_mailbox(c, mailboxes, pos, now)) {
      out.push_back(to_json(*pause));
    }
    return out;
  });
}

nlohmann::ordered_json resume_mailbox_after_bounces_command(const core::Args& args, core::Ctx& ctx) {
  const std::string key = std::string(kResumedKey) + mailbox_key(args.text("address"));
  db::lock_db(ctx.db(), [&](db::Connection& c) {
    db::Statement upsert = c.prepare(
        "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    upsert.bind_all(key, std::to_string(core::unix_seconds_now()));
    upsert.run();
  });
  return nullptr;
}

}  // namespace taveno::outreach
