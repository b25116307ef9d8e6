/*
 * Gives the AI one message in full, a conversation, or the person's writing voice. For a message,
 * the stored row is loaded, a download is tried if it has neither text nor HTML, and the summary,
 * body and bracketed notes are joined into one text. For a conversation, rows are gathered by
 * account and thread key, repeats are dropped, and each remaining message is checked for a later
 * sent one. Row reads take the store lock for a short time each, and the download is started
 * without it being held here.
 */
#include "mcp/tools/reading_tools.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "assistant/writing_voice.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "docs/attachment_text.hpp"
#include "mail/message/body_fetch.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp::tools {

using nlohmann::json;

namespace {

// Counted in characters, not bytes. The truncation note repeats the number in words.
constexpr std::size_t kBodyChars = 20'000;

constexpr const char* kTruncatedNote = "\n\n[TavenoDesk: message truncated at 20,000 characters]";
constexpr const char* kNoTextNote = "\n\n[TavenoDesk: this message has no readable text.]";
constexpr const char* kBusyNote =
    "\n\n[TavenoDesk: this message's text is not on this computer yet, and another download is running. Ask "
    "again in a few seconds.]";
constexpr const char* kOverLimitNote =
    "\n\n[TavenoDesk: this message's text is not on this computer yet, and the hourly allowance for "
    "downloading mail for an AI (30) is used up. Ask again later, or open it in TavenoDesk.]";
constexpr const char* kFailedNote =
    "\n\n[TavenoDesk: this message's text is not on this computer yet, and downloading it from the mail "
    "server failed. Opening it in TavenoDesk tries again.]";

// The read-state history lines of one message, newest first, at most five.
std::string read_history(db::Db& db, const db::MessageDto& row) {
  // The search text carries a comma at both ends, so it matches whole entries. For account 2,
  // INBOX and uid 15 it is ",2|INBOX|15,", which is not found in the entry of account 12 or of uid
  // 150. This relies on the stored list beginning and ending with a comma.
  const std::string ref =
      "," + std::to_string(row.account_id) + "|" + row.folder + "|" + std::to_string(row.uid) + ",";
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(
        "SELECT at, source, reason, seen, undone_at FROM read_changes WHERE instr(refs, ?1) > 0 ORDER BY at "
        "DESC LIMIT 5");
    stmt.bind(1, ref);
    std::string out;
    while (stmt.step()) {
      // The heading comes with the first line, so a message without history adds nothing to the
      // answer.
      if (out.empty()) out = "\n\n[TavenoDesk: read-state history]";
      // Any source other than "ai" is described as the desk's own marking after a reply.
      const std::string who =
          stmt.column_text(1, kReading) == "ai" ? "an AI" : "TavenoDesk, when a reply was sent";
      out += "\n- " + core::unix_to_rfc3339(stmt.column_int(0)) + ": marked " +
             (stmt.column_int(3) != 0 ? "read" : "unread") + " by " + who + ": " +
             stmt.column_text(2, kReading) + (stmt.column_optional_int(4) ? " (undone)" : "");
    }
    return out;
  });
}

}  // namespace

ToolOutcome read_message(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "id");
  if (!id) return ToolOutcome::refusal("read_message needs an id");
  // An unknown id throws ToolRefusal here, which passes through this function uncaught.
  db::MessageDto row = load_message_row(call.db, *id);

  std::string download_note;
  // One readable form is enough: a message that has just HTML is not downloaded again.
  if (core::is_blank(row.body_text) && core::is_blank(row.body_html)) {
    const mail::message::AiReadOutcome fetched = mail::message::fetch_message_body(call.db, *id);
    switch (fetched.kind) {
      case mail::message::AiReadOutcome::Kind::Fetched:
        // The row in hand dates from before the download, so it is read again to pick up the text.
        row = load_message_row(call.db, *id);
        break;
      case mail::message::AiReadOutcome::Kind::Busy:
        download_note = kBusyNote;
        break;
      case mail::message::AiReadOutcome::Kind::OverLimit:
        download_note = kOverLimitNote;
        break;
      case mail::message::AiReadOutcome::Kind::Failed:
        // The details of the failure go to the debug log, while the AI gets a fixed sentence.
        core::append_debug_log("ai read: could not fetch the text of message " + std::to_string(*id) + ": " +
                               fetched.text);
        download_note = kFailedNote;
        break;
    }
  }

  std::string body;
  // Plain text wins, and HTML is converted just when the plain text is blank.
  if (!core::is_blank(row.body_text))
    body = *row.body_text;
  else if (row.body_html)
    body = docs::html_to_text(*row.body_html);
  std::string notes;
  // A body of exactly 20,000 characters passes whole and gets no note.
  if (core::count_chars(body) > kBodyChars) {
    body = std::string(core::cut_chars(body, kBodyChars));
    notes += kTruncatedNote;
  }
  // The body can be blank even without a failed download, for instance when the HTML holds nothing
  // but markup. The general note covers that case, and a download note, if there is one, takes its
  // place.
  if (core::trim_white_space(body).empty()) notes += download_note.empty() ? kNoTextNote : download_note;
  if (row.has_attach) {
    notes += "\n\n[TavenoDesk: this message has attachments. Call read_attachments with id " +
             std::to_string(*id) + " to read them as text.]";
  }
  notes += read_history(call.db, row);

  std::string text = dump_pretty_ordered(summary_ordered_json(build_mail_summary(row)));
  text += "\n\n--- body ---\n";
  text += body;
  text += notes;
  return ToolOutcome::answer(std::move(text));
}

std::vector<db::MessageDto> keep_first_message_id(std::vector<db::MessageDto> rows) {
  std::unordered_set<std::string> seen;
  std::vector<db::MessageDto> kept;
  for (db::MessageDto& row : rows) {
    // A blank id is tested first and never enters the set, otherwise the second message without an
    // id would be taken for a repeat. Blankness is judged on the trimmed id, but ids are compared
    // exactly as stored.
    if (!core::trim_white_space(row.message_id).empty() && !seen.insert(row.message_id).second) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

std::vector<std::int64_t> next_sent_date(const std::vector<db::MessageDto>& rows) {
  std::vector<std::int64_t> dates;
  for (const db::MessageDto& row : rows) {
    if (row.folder == "SENT") dates.push_back(row.date_ts);
  }
  return dates;
}

ToolOutcome get_thread(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "id");
  if (!id) return ToolOutcome::refusal("get_thread needs a message id");
  // An empty optional means the starting message could not be read, and becomes the refusal below.
  // Errors of the second query are not turned into it and go on as store failures.
  std::optional<std::vector<db::MessageDto>> rows =
      db::lock_db(call.db, [&](db::Connection& conn) -> std::optional<std::vector<db::MessageDto>> {
        std::int64_t account_id = 0;
        std::optional<std::string> key;
        try {
          db::Statement stmt = conn.prepare("SELECT account_id, thread_key FROM messages WHERE id = ?1");
          stmt.bind(1, *id);
          if (!stmt.step()) return std::nullopt;
          account_id = stmt.column_int(0);
          key = stmt.column_optional_text(1, kReading);
        } catch (const core::AppError&) {
          // Caught inside the lock's callback, so that an unreadable starting row does not leave
          // the hold as an exception.
          return std::nullopt;
        }
        // Without a thread key the message stands alone. Searching for a blank key would instead
        // bring together unrelated messages that also have one.
        const std::string trimmed = key ? std::string(core::trim_white_space(*key)) : std::string();
        db::Statement stmt =
            conn.prepare(trimmed.empty() ? "SELECT " + db::message_columns() + " FROM messages WHERE id = ?1"
                                         : "SELECT " + db::message_columns() +
                                               " FROM messages WHERE account_id = ?1 AND thread_key = ?2 "
                                               "ORDER BY date_ts ASC LIMIT 100");
        if (trimmed.empty())
          stmt.bind(1, *id);
        else
          stmt.bind_all(account_id, trimmed);
        std::vector<db::MessageDto> out;
        while (stmt.step()) out.push_back(db::read_message_row(stmt, 0, kReading));
        return out;
      });
  if (!rows) return ToolOutcome::refusal(no_message_text(*id));

  // Repeats go after the query's limit of 100 rows, so the count in the answer can be lower. Rows
  // come oldest first, so the oldest copy is the one kept.
  const std::vector<db::MessageDto> kept = keep_first_message_id(std::move(*rows));
  const std::vector<std::int64_t> sent_dates = next_sent_date(kept);
  json entries = json::array();
  for (const db::MessageDto& row : kept) {
    json entry = summary_json(build_mail_summary(row));
    const bool sent = row.folder == "SENT";
    entry["sent_by_you"] = sent;
    // True for a message not in SENT when some sent one has a strictly later date. With mail
    // received at 100 and 300 and sent at 200, the first is true and the second false. The sent
    // message itself is false.
    entry["replied_after"] = !sent && std::any_of(sent_dates.begin(), sent_dates.end(),
                                                  [&](std::int64_t d) { return d > row.date_ts; });
    entries.push_back(std::move(entry));
  }
  json out = json::object();
  // Must be read before the move on the next line.
  out["count"] = entries.size();
  out["messages"] = std::move(entries);
  return ToolOutcome::answer(dump_pretty(out));
}

ToolOutcome get_writing_voice(const ToolCall& call) {
  return ToolOutcome::answer(assistant::render_writing_voice(call.db));
}

}  // namespace taveno::mcp::tools
