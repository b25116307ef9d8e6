/*
 * Lets the AI ask for a batch of its own drafts to be sent, and report on one later; nothing is
 * sent from here. request_batch_send checks the arguments, then checks every draft and writes the
 * batch under one store lock, in the state "awaiting". get_batch reads the stored batch back and
 * words it for the AI. The batch tables link the two: the id that the first returns is what the
 * second needs.
 */
#include "mcp/tools/batch_tools.hpp"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/event_sink.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mail/compose/drafts.hpp"
#include "mcp/tools/routines.hpp"
#include "outreach/batch_store.hpp"

namespace taveno::mcp::tools {

using mail::compose::kAiDraftAuthor;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxDraftIds = 500;
constexpr std::int64_t kMaxPerDay = 50;
constexpr std::int64_t kDefaultPerDay = 30;

// What the batch row keeps of a draft that passed. The written_at value is the draft's updated_at
// as it stood at the check.
struct NewItem {
  std::int64_t draft_id = 0;
  std::string recipient;
  std::string subject;
  std::int64_t written_at = 0;
};

// start_at: none for absent or null; Unix seconds, an RFC 3339 date-time or a plain date.
std::optional<std::int64_t> start_at_argument(const json& arguments) {
  const json* value = argument(arguments, "start_at");
  if (!value || value->is_null()) return std::nullopt;
  if (const auto seconds = int_value(*value)) return seconds;
  if (value->is_string()) {
    const std::string text(core::trim_white_space(value->get_ref<const std::string&>()));
    if (!text.empty()) {
      // A plain date fails the first parse and is tried again as midnight UTC of that day. Blank
      // text, a fraction or any other kind of value falls through to the refusal below.
      if (const auto instant = parse_rfc3339(text)) return instant;
      if (const auto midnight = parse_rfc3339(text + "T00:00:00Z")) return midnight;
    }
  }
  throw ToolRefusal("start_at must be an RFC 3339 date-time or a plain date.");
}

// The addresses of a To text, as the batch sender reads them.
std::vector<std::string> recipients(const std::string& to) {
  // Splits at each comma or semicolon, so "A; B" gives "A" and " B", and an empty text gives one
  // empty piece. Quotes are not looked at, so a comma inside a display name also starts a new
  // piece.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = to.find_first_of(",;", start);
    pieces.push_back(to.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto address = outreach::first_recipient_address(pieces, pos)) out.push_back(std::move(*address));
  return out;
}

// The first rule a draft fails, or its item.
std::variant<std::string, NewItem> check_draft(db::Connection& conn, std::int64_t id) {
  // Runs on a connection the caller has already locked. The rules are tried in order and the first
  // that fails is the one reported, so a draft adds at most one line to the refusal.
  const std::string draft = "Draft " + std::to_string(id);
  db::Statement stmt = conn.prepare("SELECT to_addrs, subject, author, updated_at FROM drafts WHERE id = ?1");
  stmt.bind_all(id);
  if (!stmt.step()) {
    // A draft that is gone may have a recorded fate, which tells the AI more than that it does not
    // exist.
    if (auto fate = mail::compose::draft_fate(conn, id)) return *fate;
    return draft + " does not exist.";
  }
  const std::string to = stmt.column_text(0);
  const std::string subject = stmt.column_text(1);
  const std::optional<std::string> author = stmt.column_optional_text(2);
  const std::int64_t updated_at = stmt.column_int(3);
  // A draft with no author stored also fails here, since none is not equal to the AI's mark.
  if (author != kAiDraftAuthor)
    return draft + " was written by the person, not by you; only your own drafts can be in a batch.";
  const std::vector<std::string> to_list = recipients(to);
  if (to_list.size() != 1 || to_list.front().find('@') == std::string::npos)
    return draft + " must have exactly one recipient to be in a batch.";
  if (core::trim_white_space(subject).empty()) return draft + " has no subject.";
  if (const std::optional<std::int64_t> open = outreach::open_batch_holding(conn, id))
    return draft + " is already in batch " + std::to_string(*open) + ".";
  // A send waiting on screen would go out once more from the batch.
  if (mail::compose::is_draft_claimed(id))
    return draft + " is waiting for the person's confirmation on their screen.";
  return NewItem{id, to_list.front(), subject, updated_at};
}

// Any state not named here reads as "finished", so a new batch state needs its own line or the AI
// will be told the batch is over.
std::string state_text(const std::string& state) {
  if (state == "awaiting") return "waiting for the person to approve it in TavenoDesk; nothing has been sent";
  if (state == "approved") return "approved and sending";
  if (state == "paused") return "paused by the person";
  if (state == "cancelled") return "cancelled by the person; unsent drafts are still in Drafts";
  return "finished";
}

}  // namespace

ToolOutcome request_batch_send(const ToolCall& call) {
  const json& args = call.arguments;
  // Must be exactly "1", so a store where the switch was never set refuses too.
  if (db::read_setting(call.db, "mcp_send_enabled") != "1")
    return ToolOutcome::refusal(
        "Sending is switched off in TavenoDesk, so no batch can be created. The person can switch it on "
        "under "
        "Settings, MCP.");
  const json* list = argument(args, "draft_ids");
  std::vector<std::int64_t> ids = list ? integer_items(*list) : std::vector<std::int64_t>{};
  const json* label_value = argument(args, "label");
  // A label that is missing or not a string becomes empty and is refused below, together with one
  // that is only white space.
  const std::string label_raw =
      label_value && label_value->is_string() ? label_value->get<std::string>() : "";
  const std::optional<std::int64_t> max_given = int_argument(args, "max_per_day");
  // Throws on a bad value, so a wrong start_at is reported ahead of a missing label or bad draft
  // ids.
  const std::optional<std::int64_t> start_at = start_at_argument(args);
  const std::string requested_by = db::read_setting(call.db, "mcp_last_client").value_or("your AI");
  const std::string label(core::trim_white_space(label_raw));
  if (label.empty())
    return ToolOutcome::refusal("request_batch_send needs a label, for example \"SIAL Paris 23 Oct\".");
  // The limit applies to the list before duplicates are dropped below. A missing draft_ids member
  // gives an empty list and ends here as well.
  if (ids.empty() || ids.size() > kMaxDraftIds)
    return ToolOutcome::refusal("request_batch_send takes 1 to " + std::to_string(kMaxDraftIds) +
                                " draft ids.");
  const std::int64_t max_per_day = max_given.value_or(kDefaultPerDay);
  if (max_per_day < 1 || max_per_day > kMaxPerDay)
    return ToolOutcome::refusal("max_per_day must be between 1 and " + std::to_string(kMaxPerDay) + ".");

  // Sorting brings equal ids together so that unique can drop them: 7, 3, 7 becomes 3, 7. A
  // repeated id would pass check_draft twice, because this batch is not stored yet, and the draft
  // would get two items.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> problems;
  // Checks and inserts share one lock, so no other holder of the store can edit or batch a draft
  // between its check and its insert. No value comes back exactly when problems has entries.
  const std::optional<std::int64_t> batch_id =
      db::lock_db(call.db, [&](db::Connection& conn) -> std::optional<std::int64_t> {
        // The tables must exist before check_draft queries them, which may be the first time the
        // store sees a batch.
        mail::compose::ensure_drafts_table(conn);
        outreach::ensure_batch_tables(conn);
        std::vector<NewItem> items;
        for (std::int64_t id : ids) {
          auto checked = check_draft(conn, id);
          if (auto* problem = std::get_if<std::string>(&checked))
            problems.push_back(std::move(*problem));
          else
            items.push_back(std::get<NewItem>(std::move(checked)));
        }
        // Every draft has been checked by now, so the AI learns of all the problems at once and
        // can fix them in one go.
        if (!problems.empty()) return std::nullopt;
        // All or nothing: a batch the person can approve holds every draft that was asked for.
        db::Transaction tx(conn);
        const std::int64_t now = core::unix_seconds_now();
        // The time bound as ?5 fills both created_at and updated_at, so six values serve seven
        // columns.
        db::Statement batch = conn.prepare(
            "INSERT INTO send_batches (label, state, max_per_day, start_at, created_at, requested_by, "
            "updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5)");
        batch.bind_all(label, "awaiting", max_per_day, start_at, now, requested_by);
        batch.run();
        // Must be read before the items go in, because each of those inserts changes the last row
        // id.
        const std::int64_t id = conn.last_insert_rowid();
        db::Statement insert = conn.prepare(
            "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, subject, written_at) VALUES "
            "(?1, "
            "?2, ?3, ?4, ?5, ?6)");
        for (const NewItem& item : items) {
          // One prepared statement serves all items, and SQLite refuses new bindings on a
          // statement that has run until it is reset.
          insert.reset();
          insert.bind_all(id, item.draft_id, "pending", item.recipient, item.subject, item.written_at);
          insert.run();
        }
        tx.commit();
        return id;
      });
  if (!batch_id) {
    std::string text = "No batch was created. Fix these and ask again (nothing was sent):";
    for (const std::string& problem : problems) text += "\n- " + problem;
    return ToolOutcome::refusal(text);
  }
  // With no problems left, each id became one item, so this is the number of drafts after
  // duplicates were dropped.
  const std::string n = std::to_string(ids.size());
  const std::string id = std::to_string(*batch_id);
  const std::string per_day = std::to_string(max_per_day);
  core::append_debug_log("batch: " + id + " requested by " + core::escape_for_log(requested_by) + ": " + n +
                         " drafts, " + per_day + "/day");
  // Sent after the commit and outside the lock, so a listener finds the batch stored. An exception
  // let through here would look like a failed request, and asking again would be refused because
  // the drafts are already in this batch.
  try {
    call.app.events().emit("batches-updated", nullptr);
  } catch (const std::exception&) {
    // The batch view reloads on its own next time; the batch stands.
  }
  // The label, the ids, the count and the daily limit come from this call. The spacing, weekdays
  // and hours are fixed words, so they must be changed along with the sender's own rules.
  return ToolOutcome::answer("Batch " + id + " \"" + label + "\" holds " + n +
                             " drafts and is waiting for the person to approve it in TavenoDesk (Home, at "
                             "the top). Nothing has been "
                             "sent. Once approved it sends at most " +
                             per_day +
                             " a day per mailbox, 2 to 5 minutes apart, on weekdays from 08:00 to 18:00 "
                             "Tunis time, and skips any email "
                             "that fails a safety check. Call get_batch with batch_id " +
                             id + " to see what was sent, skipped and why.");
}

ToolOutcome get_batch(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "batch_id");
  if (!id) return ToolOutcome::refusal("get_batch needs the batch_id request_batch_send returned");
  // The lock is held while the text is built as well as for the load; the handler's answer is the
  // lambda's result.
  return db::lock_db(call.db, [&](db::Connection& conn) {
    outreach::ensure_batch_tables(conn);
    const std::optional<db::Batch> batch = outreach::load_batch(conn, *id);
    if (!batch) return ToolOutcome::refusal("There is no batch " + std::to_string(*id) + ".");
    std::string text = "Batch " + std::to_string(batch->id) + " \"" + batch->label +
                       "\": " + state_text(batch->state) + ". " +
                       std::to_string(count_items_in_state(batch->items, "sent")) + " sent, " +
                       std::to_string(count_items_in_state(batch->items, "skipped")) + " skipped, " +
                       std::to_string(count_items_in_state(batch->items, "pending")) + " waiting, " +
                       std::to_string(count_items_in_state(batch->items, "dropped")) + " dropped.";
    // The approval sentence appears only once a time is stored, so a batch still awaiting approval
    // goes straight to its items.
    if (batch->approved_at)
      text += " Approved at " + rfc3339_or_number(*batch->approved_at) + " by " +
              batch->approved_by.value_or("") + ".";
    text += "\n";
    for (const db::BatchItem& item : batch->items) {
      text += "- draft " + std::to_string(item.draft_id) + " to " + item.recipient + ": ";
      // Each item gets one line, worded by its state. Optional columns that are empty leave a gap
      // in the sentence instead of failing the call, and a bounce is mentioned only for an item
      // that was sent.
      if (item.state == "sent") {
        text += "sent " + (item.sent_at ? rfc3339_or_number(*item.sent_at) : std::string()) + " from " +
                item.mailbox.value_or("") + ", message id " + item.message_id.value_or("");
        if (item.bounced_at) text += " (bounced: the address is now on the do-not-contact list)";
      } else if (item.state == "skipped") {
        text += "skipped, " + item.reason.value_or("");
      } else if (item.state == "dropped") {
        text += "not sent (" + item.reason.value_or("dropped by the person") + ")";
      } else {
        // Covers "pending", the state request_batch_send gives each item, and any state not named
        // above.
        text += "waiting";
      }
      text += "\n";
    }
    return ToolOutcome::answer(text);
  });
}

}  // namespace taveno::mcp::tools
