/*
 * Lists, reads and deletes the drafts an AI client wrote, and supplies the checks and refusal
 * texts shared with the tools that create and update them. Each tool parses its arguments first,
 * then does its database work inside refusable_under_lock, where the drafts table is made sure of
 * before it is read. The author column decides what may be shown: a row by another author is left
 * out of the list, reduced to a stub or refused. An id with no row in drafts is looked up among
 * the departed drafts, so the answer can say what became of it.
 */
#include "mcp/tools/draft_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/trusted_json.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/compose/open_drafts.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp::tools {

using mail::compose::kAiDraftAuthor;
using nlohmann::json;

namespace {

// The page size of list_drafts, and also its test for offering a further cursor.
constexpr std::int64_t kDraftPage = 50;
// How much of a body the list previews; get_draft gives the whole text.
constexpr std::size_t kStartChars = 200;

// An absent number becomes JSON null, so its key still appears in the answer.
json optional_int(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// The filenames of a stored attachment list, in stored order; none for a list that does not read.
json attachment_names(const std::string& attachments_json) {
  json names = json::array();
  for (const json& member : stored_attachment_list(attachments_json)) {
    // Members without a text filename are passed over, so fewer names can come back here than
    // list_drafts counts, which goes by the length of the list.
    if (!member.is_object()) continue;
    const auto it = member.find("filename");
    if (it != member.end() && it->is_string()) names.push_back(*it);
  }
  return names;
}

// The person's draft, shown as nothing more than that it exists.
std::string person_draft_answer(std::int64_t id) {
  json out = json::object();
  out["author"] = "person";
  out["draft_id"] = id;
  out["status"] = "draft";
  out["status_text"] =
      "Draft " + std::to_string(id) + " is the person's own draft, not yours to read or change.";
  return dump_pretty(out);
}

// A draft that left Drafts: its fate, and whether the mail it answered has been read.
std::optional<std::string> gone_draft_answer(db::Connection& conn, std::int64_t id) {
  db::Statement gone = conn.prepare("SELECT outcome, message_id, at FROM drafts_gone WHERE id = ?1");
  gone.bind_all(id);
  // No record either: the caller then gives its own refusal.
  if (!gone.step()) return std::nullopt;
  const std::string outcome = gone.column_text(0);
  const std::optional<std::string> message_id = gone.column_optional_text(1);
  const std::int64_t at = gone.column_int(2);
  // Both stay null when the answered message can't be traced, so null means unknown while false
  // means found and unread.
  json answered_id = nullptr, answered_read = nullptr;
  if (message_id) {
    try {
      // Goes from the sent message, by its Message-ID, to the one it replied to; ids are compared
      // trimmed and without regard to case. One mail can be stored in several folders, so the
      // INBOX copy is taken first.
      db::Statement answered = conn.prepare(
          "SELECT o.id, o.seen FROM messages s JOIN messages o ON lower(trim(o.message_id)) = "
          "lower(trim(s.in_reply_to)) WHERE s.message_id = ?1 AND COALESCE(s.in_reply_to,'') <> '' ORDER BY "
          "(o.folder = 'INBOX') DESC LIMIT 1");
      answered.bind_all(*message_id);
      if (answered.step()) {
        answered_id = answered.column_int(0);
        // A row with no seen value counts as unread.
        answered_read = answered.column_optional_int(1).value_or(0) != 0;
      }
    } catch (const core::AppError&) {
      // No answered message found; the fate stands on its own.
    }
  }
  const std::optional<std::string> fate = mail::compose::draft_fate(conn, id);
  json out = json::object();
  out["answered_message_id"] = answered_id;
  out["answered_message_read"] = answered_read;
  out["at"] = core::unix_to_rfc3339(at);
  out["draft_id"] = id;
  out["message_id"] = message_id ? json(*message_id) : json(nullptr);
  out["status"] = outcome;
  out["status_text"] = fate ? json(*fate) : json(nullptr);
  return dump_pretty(out);
}

}  // namespace

json stored_attachment_list(std::string_view text) {
  std::optional<json> list = core::read_trusted_json(text);
  return list && list->is_array() ? std::move(*list) : json::array();
}

bool stored_attachment_list_reads(std::string_view text) {
  // Blank text is no JSON list, yet it passes here because a draft without files loses nothing
  // when saved again.
  if (core::trim_white_space(text).empty()) return true;
  const std::optional<json> list = core::read_trusted_json(text);
  return list && list->is_array();
}

std::string open_draft_refusal(std::int64_t draft_id) {
  return "Draft " + std::to_string(draft_id) +
         " is open on the person's screen right now, so it was not changed: their window would save its own "
         "copy over yours. Nothing was saved. Ask them to close it, or try again in a minute.";
}

std::string claimed_draft_refusal(std::int64_t draft_id) {
  return "Draft " + std::to_string(draft_id) +
         " is waiting for the person's confirmation on their screen right now, so it was not changed. "
         "Nothing "
         "was saved.";
}

DraftForChange load_ai_draft_for_change(db::Connection& conn, std::int64_t draft_id) {
  std::optional<DraftForChange> draft;
  try {
    db::Statement stmt = conn.prepare(
        "SELECT to_addrs, cc, bcc, subject, body, html, attachments_json, author FROM drafts WHERE id = ?1");
    stmt.bind_all(draft_id);
    if (stmt.step()) {
      DraftForChange d;
      d.to_addrs = stmt.column_text(0);
      d.cc = stmt.column_optional_text(1);
      d.bcc = stmt.column_optional_text(2);
      d.subject = stmt.column_text(3);
      d.body = stmt.column_text(4);
      d.html = stmt.column_optional_text(5);
      d.attachments_json = stmt.column_text(6);
      d.author = stmt.column_optional_text(7);
      draft = std::move(d);
    }
  } catch (const core::AppError& e) {
    // Other database errors leave the draft empty and end in the refusal below, as if there were
    // no row. A poisoned lock, or an error that is not from the database, goes on to the caller.
    if (e.kind() != core::ErrorKind::Db || e.reason() == core::ErrorReason::PoisonedLock) throw;
  }
  if (!draft)
    throw ToolRefusal(
        mail::compose::draft_gone_text(conn, draft_id, "list_drafts shows the ones you saved."));
  // A row with no author at all also differs from kAiDraftAuthor, so it is treated as the
  // person's.
  if (draft->author != kAiDraftAuthor)
    throw ToolRefusal("Draft " + std::to_string(draft_id) +
                      " was written by the person, not by you, so it is not yours to change or delete. Write "
                      "your own with create_draft.");
  return std::move(*draft);
}

ToolOutcome list_drafts(const ToolCall& call) {
  std::int64_t offset = 0;
  // The cursor carries the number of drafts to skip; without one the list starts at the newest.
  if (const auto cursor = cursor_argument(call.arguments)) offset = parse_search_cursor(*cursor);
  return refusable_under_lock(call.db, [&](db::Connection& conn) {
    mail::compose::ensure_drafts_table(conn);
    // Counts over all pages, so the answer can set the number shown against the total.
    db::Statement count = conn.prepare("SELECT COUNT(*) FROM drafts WHERE author = ?1");
    count.bind_all(kAiDraftAuthor);
    count.step();
    const std::int64_t total = count.column_int(0);
    // The LEFT JOIN keeps drafts whose account is missing, with an empty sender. json_valid comes
    // first because json_array_length raises an error on malformed JSON, and one bad row would
    // fail the whole list. The id settles the order of drafts updated in the same second, which
    // keeps pages from overlapping.
    db::Statement rows = conn.prepare(
        "SELECT d.id, d.account_id, COALESCE(a.email,''), d.to_addrs, COALESCE(d.cc,''), COALESCE(d.bcc,''), "
        "d.subject, d.body, COALESCE(d.in_reply_to,''), CASE WHEN json_valid(d.attachments_json) THEN "
        "json_array_length(d.attachments_json) ELSE 0 END, d.updated_at FROM drafts d LEFT JOIN accounts a "
        "ON a.id = d.account_id WHERE d.author = ?1 ORDER BY d.updated_at DESC, d.id DESC LIMIT ?2 OFFSET "
        "?3");
    rows.bind_all(kAiDraftAuthor, kDraftPage, offset);
    json entries = json::array();
    while (rows.step()) {
      json entry = json::object();
      entry["draft_id"] = rows.column_int(0);
      entry["account_id"] = optional_int(rows.column_optional_int(1));
      entry["from"] = rows.column_text(2);
      entry["to"] = rows.column_text(3);
      entry["cc"] = rows.column_text(4);
      entry["bcc"] = rows.column_text(5);
      entry["subject"] = rows.column_text(6);
      entry["start"] = std::string(core::cut_chars(rows.column_text(7), kStartChars));
      entry["replies_to_message_id"] = rows.column_text(8);
      entry["attachments"] = rows.column_int(9);
      entry["updated"] = core::unix_to_rfc3339(rows.column_int(10));
      entry["status"] = "draft";
      entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
      // An empty first page means there are no drafts at all; an empty later page only means the
      // cursor has passed the end.
      if (offset <= 0)
        return ToolOutcome::answer(
            "You have no drafts in TavenoDesk. (The person's own drafts are not listed: they are not yours "
            "to "
            "change.)");
      return ToolOutcome::answer("No more drafts past that cursor.");
    }
    // Taken before the entries are moved into the answer.
    const auto shown = static_cast<std::int64_t>(entries.size());
    std::optional<std::string> next;
    // A full page gets a cursor even if it was the last one. With exactly 50 drafts the first call
    // returns "s:50", and the call with that cursor answers that there are no more.
    if (shown >= kDraftPage) next = "s:" + std::to_string(offset + shown);
    return ToolOutcome::answer(page_answer("drafts", std::move(entries), shown, total, next));
  });
}

ToolOutcome get_draft(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "draft_id");
  if (!id) return ToolOutcome::refusal("get_draft needs a draft_id");
  return refusable_under_lock(call.db, [&](db::Connection& conn) {
    mail::compose::ensure_drafts_table(conn);
    // The query does not filter by author, so that a person's draft can be told apart from an id
    // that has no draft.
    db::Statement stmt = conn.prepare(
        "SELECT d.account_id, COALESCE(a.email,''), d.to_addrs, COALESCE(d.cc,''), COALESCE(d.bcc,''), "
        "d.subject, d.body, COALESCE(d.in_reply_to,''), d.attachments_json, d.updated_at, d.author FROM "
        "drafts "
        "d LEFT JOIN accounts a ON a.id = d.account_id WHERE d.id = ?1");
    stmt.bind_all(*id);
    if (stmt.step()) {
      if (stmt.column_optional_text(10) != kAiDraftAuthor)
        return ToolOutcome::answer(person_draft_answer(*id));
      json out = json::object();
      out["account_id"] = optional_int(stmt.column_optional_int(0));
      out["from"] = stmt.column_text(1);
      out["to"] = stmt.column_text(2);
      out["cc"] = stmt.column_text(3);
      out["bcc"] = stmt.column_text(4);
      out["subject"] = stmt.column_text(5);
      out["body"] = stmt.column_text(6);
      out["replies_to_message_id"] = stmt.column_text(7);
      // Only the names go out, not the file contents.
      out["attachments"] = attachment_names(stmt.column_text(8));
      out["updated"] = core::unix_to_rfc3339(stmt.column_int(9));
      out["author"] = "you";
      out["draft_id"] = *id;
      // While this is true, update_draft refuses to change the draft.
      out["open_on_screen"] = mail::compose::is_draft_open(*id);
      out["status"] = "draft";
      return ToolOutcome::answer(dump_pretty(out));
    }
    // Reached only when the row is absent, so a draft still in Drafts is never reported as gone.
    if (auto gone = gone_draft_answer(conn, *id)) return ToolOutcome::answer(std::move(*gone));
    return ToolOutcome::refusal("There is no draft " + std::to_string(*id) +
                                " in TavenoDesk and no record of one. list_drafts shows yours.");
  });
}

ToolOutcome delete_draft(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "draft_id");
  if (!id) return ToolOutcome::refusal("delete_draft needs the draft_id that create_draft returned");
  return refusable_under_lock(call.db, [&](db::Connection& conn) {
    mail::compose::ensure_drafts_table(conn);
    // Called for its checks alone: it throws for a missing draft or one by another author, and the
    // loaded copy is not needed.
    load_ai_draft_for_change(conn, *id);
    // The send waiting on screen would otherwise find its draft gone after the person said yes.
    if (mail::compose::is_draft_claimed(*id)) return ToolOutcome::refusal(claimed_draft_refusal(*id));
    // Noted as a deletion by the AI, so that a later question about this id can be answered with
    // its fate.
    mail::compose::record_draft_gone(conn, *id, "deleted_by_ai", std::nullopt);
    // The author is tested again in the statement itself, so the delete cannot touch a person's
    // row.
    db::Statement remove = conn.prepare("DELETE FROM drafts WHERE id = ?1 AND author = ?2");
    remove.bind_all(*id, kAiDraftAuthor);
    remove.run();
    return ToolOutcome::answer("Draft " + std::to_string(*id) +
                               " deleted from TavenoDesk's Drafts. No email was touched.");
  });
}

}  // namespace taveno::mcp::tools
