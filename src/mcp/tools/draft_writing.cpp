/*
 * Creates and updates the AI client's drafts, including replies that quote the message they
 * answer. For a new draft, fetching the original's body and taking in offered files come before
 * the store lock; under it, saved files are added, drafts open or awaiting confirmation are
 * refused, and the row is written. Warnings about earlier mail are gathered from a snapshot after
 * the save, so they inform without blocking it. A draft holds the AI's plain words and an html
 * form of them, with any quote only in the html, behind a marker that lets a later update swap the
 * words and keep the quote.
 */
#include "mcp/tools/draft_writing.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/sqlite.hpp"
#include "docs/attachment_text.hpp"
#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/compose/open_drafts.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/folder_names.hpp"
#include "mail/message/body_fetch.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/draft_tools.hpp"
#include "mcp/tools/file_intake.hpp"
#include "mcp/tools/routines.hpp"
#include "mcp/tools/search_tools.hpp"

namespace taveno::mcp::tools {

using mail::compose::kAiDraftAuthor;
using nlohmann::json;

namespace {

// Measured in decoded bytes, not base64 characters; attach_saved_files tests it before each saved
// file it adds.
constexpr std::int64_t kMaxAttachmentBytes = 18LL * 1024 * 1024;
constexpr std::int64_t kSameSubjectWindow = 2'592'000;  // 30 days
// The start of the tag that quote_block writes and kept_quote looks for. The two must stay alike,
// or an update with a new body would drop the quote.
constexpr const char* kQuoteMarker = "<div data-tvquote";

// The addresses of a recipient text that can be warned about or counted, each once in the order
// first named: split at "," and ";", the part in angle brackets where there is one, lower-cased,
// kept when it holds an at sign.
std::vector<std::string> recipient_addresses(std::string_view to) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  // The start may equal the length, after a trailing separator or for empty text; that gives one
  // last empty piece, which is dropped for lack of an at sign.
  while (start <= to.size()) {
    const std::size_t end = to.find_first_of(",;", start);
    std::string_view piece = core::trim_white_space(
        to.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    const std::size_t lt = piece.find('<'), gt = piece.rfind('>');
    // Without a proper pair of brackets the whole piece is taken as the address.
    if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt)
      piece = core::trim_white_space(piece.substr(lt + 1, gt - lt - 1));
    std::string address = core::ascii_lower(piece);
    // The set only tells whether the address is new; the vector keeps the order in which addresses
    // were named.
    if (address.find('@') != std::string::npos && seen.insert(address).second)
      out.push_back(std::move(address));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The distinct addresses of To, Cc and Bcc together, as a mail of them would go out.
std::size_t count_recipients(std::string_view to, const std::optional<std::string>& cc,
                             const std::optional<std::string>& bcc) {
  // One set for all three fields, so a person named in both To and Cc counts once.
  std::unordered_set<std::string> all;
  auto add = [&](std::string_view field) {
    for (std::string& address : recipient_addresses(field)) all.insert(std::move(address));
  };
  add(to);
  if (cc) add(*cc);
  if (bcc) add(*bcc);
  return all.size();
}

// For each address, in order, the ids that `sql` pairs with it: ?1 is the addresses as a JSON
// list, read back as json_each's key (its place) and value; the other parameters follow.
template <class... Params>
std::vector<std::vector<std::int64_t>> ids_per_address(db::Connection& conn, const std::string& sql,
                                                       const std::vector<std::string>& addresses,
                                                       const Params&... params) {
  // Sized up front, so an address with no match keeps an empty list and the result can be read
  // with the same index as the addresses.
  std::vector<std::vector<std::int64_t>> out(addresses.size());
  db::Statement stmt = conn.prepare(sql);
  stmt.bind_all(dump_compact(json(addresses)), params...);
  while (stmt.step()) {
    const std::int64_t at = stmt.column_int(0);
    if (at >= 0 && static_cast<std::size_t>(at) < out.size())
      out[static_cast<std::size_t>(at)].push_back(stmt.column_int(1));
  }
  return out;
}

// What the AI should know before it sends: the person wrote last, another draft or a scheduled
// mail goes to the same address, or the same subject went out lately. One query of each kind
// over all the addresses, so a long list costs a few walks of the store instead of a few for
// every address; on a snapshot beside the store lock, which no command waits for.
std::vector<std::string> draft_warnings(db::Connection& conn, std::int64_t draft_id,
                                        const std::vector<std::string>& addresses,
                                        const std::string& subject) {
  std::vector<std::string> warnings;
  // This result and the two below are read with the index of the address, so each must hold one
  // entry per address in the same order.
  const std::vector<LastExchange> exchanges = find_last_exchanges(conn, addresses);
  // to_addrs may hold names and several recipients, so the address is looked for anywhere in the
  // text. The draft being warned about is already saved by now and is left out by its id.
  const auto drafts = ids_per_address(
      conn,
      "SELECT a.key, d.id FROM json_each(?1) a JOIN drafts d ON d.author = ?2 AND LOWER(d.to_addrs) LIKE "
      "'%' || a.value || '%' AND d.id IS NOT ?3 ORDER BY a.key, d.id",
      addresses, std::string(kAiDraftAuthor), draft_id);
  // Only mail still pending in the outbox counts.
  const auto scheduled = ids_per_address(
      conn,
      "SELECT a.key, o.id FROM json_each(?1) a JOIN outbox o ON o.status = 'pending' AND LOWER(o.to_addrs) "
      "LIKE '%' || a.value || '%' ORDER BY a.key, o.id",
      addresses);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    const LastExchange& exchange = exchanges[i];
    // Warns only when the person wrote last. If they wrote at 200 and the other side last wrote at
    // 100, or never, there is a warning; if the other side wrote at 300, the draft is an answer in
    // turn and nothing is said.
    if (exchange.to_them) {
      const ExchangeRow& mine = *exchange.to_them;
      const std::string head = "The person already wrote to " + address + " on " +
                               core::unix_to_rfc3339(mine.date_ts) + " (message " + std::to_string(mine.id) +
                               ", \"" + mine.subject + "\")";
      if (!exchange.from_them)
        warnings.push_back(head + " and has no message from them since. Read it before sending this.");
      else if (exchange.from_them->date_ts < mine.date_ts)
        warnings.push_back(head + ", after their last message (" + std::to_string(exchange.from_them->id) +
                           "). Read it before sending this.");
    }
    for (std::int64_t other : drafts[i])
      warnings.push_back("You already have draft " + std::to_string(other) + " to " + address +
                         ". get_draft " + std::to_string(other) + " shows it.");
    for (std::int64_t id : scheduled[i])
      warnings.push_back("An email to " + address + " is already scheduled to send (outbox " +
                         std::to_string(id) + ").");
  }
  const std::string core_subject = normalize_subject(subject);
  // An empty subject would make the LIKE below match every sent mail, so the check is skipped.
  if (!core_subject.empty()) {
    // The LIKE is a rough filter that also lets in longer subjects containing this one. The loop
    // compares the normalized subjects exactly, among at most the 20 newest candidates.
    db::Statement sent = conn.prepare(
        "SELECT id, COALESCE(subject,''), COALESCE(date_ts,0) FROM messages WHERE " +
        mail::sent_folder_sql("folder") +
        " AND COALESCE(date_ts,0) >= ?1 AND LOWER(COALESCE(subject,'')) LIKE '%' || ?2 || '%' ORDER BY "
        "date_ts DESC LIMIT 20");
    sent.bind_all(core::unix_seconds_now() - kSameSubjectWindow, core_subject);
    while (sent.step()) {
      if (normalize_subject(sent.column_text(1, kReading)) != core_subject) continue;
      warnings.push_back("A message with the same subject was sent on " +
                         core::unix_to_rfc3339(sent.column_int(2)) + " (message " +
                         std::to_string(sent.column_int(0)) + ").");
      // Rows come newest first, so the first true match is the latest such mail, and one warning
      // is enough.
      break;
    }
  }
  return warnings;
}

// "create_draft takes at most 500 recipients in to, cc and bcc together; this one names 812.
// Write one draft for each group of people."
std::string too_many_recipients_refusal(std::string_view who_takes, std::size_t named) {
  return std::string(who_takes) + " at most " + std::to_string(mail::compose::kMaxRecipients) +
         " recipients in to, cc and bcc together; this one names " + std::to_string(named) +
         ". Write one draft for each group of people.";
}

// Falls back to an empty JSON list, so that the column gets a list that stored_attachment_list can
// read rather than blank text.
std::string list_text(const json& list) {
  const std::string text = dump_compact(list);
  return text.empty() ? std::string("[]") : text;
}

// The leading space lets the note follow a finished sentence. Two files give " 2 file(s) attached:
// a.pdf, b.png.", and no files give nothing.
std::string attachment_note(const json& list) {
  if (list.empty()) return {};
  std::string names;
  for (const json& member : list) {
    if (!names.empty()) names += ", ";
    if (member.is_object() && member.contains("filename") && member["filename"].is_string())
      names += member["filename"].get<std::string>();
  }
  return " " + std::to_string(list.size()) + " file(s) attached: " + names + ".";
}

// The AI's files of `attachments`, taken in before the store lock: a download must never hold it.
json take_in_attachments(const json& arguments) {
  json list = json::array();
  const json* attachments = argument(arguments, "attachments");
  if (!attachments) return list;
  if (!attachments->is_array())
    throw ToolRefusal("attachments must be a list of {filename, mime_type, base64} or {url, filename}");
  // A single budget is handed to every take-in, so the files draw on it together.
  IntakeBudget budget;
  for (const json& offered : *attachments) {
    TakenFile taken = take_in_ai_files(offered, budget);
    // The same keys that attach_saved_files writes; it reads data_b64 to add up the sizes.
    list.push_back(
        {{"filename", taken.file.filename}, {"mime", taken.file.mime}, {"data_b64", taken.file.data_b64}});
  }
  return list;
}

// The quote of a stored reply html that survives new words: from the "<br><br>" right before the
// marker (or the marker itself) to the end.
std::string kept_quote(const std::optional<std::string>& html) {
  if (!html) return {};
  // The first marker is the outermost quote, so older quotes nested inside it are kept along with
  // it.
  const std::size_t marker = html->find(kQuoteMarker);
  if (marker == std::string::npos) return {};
  std::size_t from = marker;
  // The two breaks are 8 characters long, and testing for 8 first keeps the subtraction from
  // wrapping below zero. In "Hi<br><br><div data-tvquote" the marker stands at 10, so the kept
  // part starts at 2 and only "Hi" is dropped.
  if (marker >= 8 && html->compare(marker - 8, 8, "<br><br>") == 0) from = marker - 8;
  return html->substr(from);
}

}  // namespace

std::string quote_date(std::int64_t seconds) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A time that cannot be written as a date gives empty text, before any arithmetic is done on it.
  if (core::unix_to_rfc3339(seconds).empty()) return {};
  std::int64_t days = seconds / 86'400;
  // Integer division rounds toward zero, so a time before 1970 needs one day less. For -1 the
  // quotient is 0 and the remainder -1, which gives day -1, 31 Dec 1969. The day is reckoned in
  // UTC.
  if (seconds % 86'400 < 0) --days;
  const core::CivilDate date = core::civil_from_days(days);
  return std::to_string(date.day) + " " + kMonths[date.month - 1] + " " + std::to_string(date.year);
}

std::optional<std::string> quoted_original_text(const std::optional<std::string>& html) {
  // Taken from the stored html because the draft's plain body does not contain the quote; a draft
  // with no marker gives no value.
  const std::string quote = kept_quote(html);
  if (quote.empty()) return std::nullopt;
  return docs::html_to_text(quote);
}

std::string text_to_html(std::string_view text) {
  // Escaping must come before the breaks are put in, or the <br> tags would be escaped too.
  // Windows line ends are folded first so that each gives one break: "a < b\r\nok\n" becomes "a
  // &lt; b<br>ok", the trailing line end being trimmed.
  std::string out = escape_html_text(core::trim_white_space_end(text));
  core::replace_all(out, "\r\n", "\n");
  core::replace_all(out, "\n", "<br>");
  return out;
}

std::optional<std::string> quote_block(const db::MessageDto& original) {
  std::string quoted;
  // Html is preferred to plain text. The dereference relies on is_blank being true for an absent
  // body as well; with neither form there is no quote, and create_draft says so in its notes.
  if (!core::is_blank(original.body_html))
    quoted = *original.body_html;
  else if (!core::is_blank(original.body_text))
    quoted = text_to_html(*original.body_text);
  else
    return std::nullopt;
  const std::string name =
      !core::trim_white_space(original.name).empty() ? original.name : original.from_addr;
  // The two leading breaks belong to the quote: kept_quote looks for exactly these right before
  // the marker, so that the gap survives a change of words.
  return "<br><br><div data-tvquote=\"1\" style=\"color:#6B6B72;border-left:2px solid "
         "#ECECEF;padding-left:12px\">On " +
         escape_html_text(quote_date(original.date_ts)) + ", " + escape_html_text(name) + " wrote:<br><br>" +
         quoted + "</div>";
}

std::optional<std::string> optional_text_argument(const json& arguments, std::string_view key) {
  // An empty text and an absent key both give no value, which is how update_draft clears Cc or Bcc
  // when passed "".
  std::string text = text_argument(arguments, key);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::int64_t> file_ids_argument(const json& arguments) {
  const json* ids = argument(arguments, "attach_file_ids");
  return ids ? integer_items(*ids) : std::vector<std::int64_t>{};
}

// Appends files from My files to a list and returns it. It throws ToolRefusal for an unknown id or
// too great a total, so callers must run it before they write the draft's row.
json attach_saved_files(db::Connection& conn, const std::vector<std::int64_t>& file_ids, json list) {
  std::int64_t total = 0;
  for (const json& member : list) {
    // Four base64 characters carry three bytes, so 8 characters count as 6. Padding is not
    // subtracted, which can put the estimate at most two bytes per file too high.
    if (member.is_object() && member.contains("data_b64") && member["data_b64"].is_string())
      total += static_cast<std::int64_t>(member["data_b64"].get_ref<const std::string&>().size()) * 3 / 4;
  }
  for (std::int64_t id : file_ids) {
    std::optional<json> file;
    std::int64_t size = 0;
    std::string filename;
    try {
      db::Statement stmt =
          conn.prepare("SELECT filename, mime, data_b64, size FROM pinned_files WHERE id = ?1");
      stmt.bind_all(id);
      if (stmt.step()) {
        filename = stmt.column_text(0);
        file = json{{"filename", filename}, {"mime", stmt.column_text(1)}, {"data_b64", stmt.column_text(2)}};
        size = stmt.column_int(3);
      }
    } catch (const core::AppError& e) {
      // Any other failed read leaves the file empty and is reported as a file that isn't there.
      if (e.reason() == core::ErrorReason::PoisonedLock) throw;
    }
    if (!file)
      throw ToolRefusal("There is no file " + std::to_string(id) +
                        " in My files. list_my_files shows what is there.");
    // A total of exactly the limit still passes. The size is the one stored with the file, and an
    // id given twice is attached and counted twice.
    if (total + size > kMaxAttachmentBytes)
      throw ToolRefusal(
          "Adding " + filename +
          " would make this email's attachments larger than 18 MB, which most mail servers refuse. "
          "Nothing was saved.");
    total += size;
    list.push_back(std::move(*file));
  }
  return list;
}

db::MessageDto load_reply_original(db::Db& db, std::int64_t message_id) {
  try {
    // Only the refusal is reworded to speak of replying; other errors pass through unchanged.
    return load_message_row(db, message_id);
  } catch (const ToolRefusal&) {
    throw ToolRefusal("No message with id " + std::to_string(message_id) +
                      " to reply to. It may have been deleted.");
  }
}

// For a reply, a given to or subject wins over the one derived from the original, but the mailbox
// and the conversation are taken from the original whatever was given. Refusals up to the save
// leave no draft behind.
ToolOutcome create_draft(const ToolCall& call) {
  const json& args = call.arguments;
  std::string to = text_argument(args, "to");
  std::string subject = text_argument(args, "subject");
  const json* body_value = argument(args, "body");
  const std::string body =
      body_value && body_value->is_string() ? body_value->get<std::string>() : std::string();
  // Trimmed only for this test; the body is saved as it was given. A body that is not text counts
  // as missing.
  if (core::trim_white_space(body).empty()) return ToolOutcome::refusal("create_draft needs a body");
  const std::optional<std::string> cc = optional_text_argument(args, "cc");
  const std::optional<std::string> bcc = optional_text_argument(args, "bcc");
  std::optional<std::int64_t> account_id = int_argument(args, "account_id");
  std::optional<std::string> in_reply_to = optional_text_argument(args, "in_reply_to");
  std::string notes, quote;

  if (const std::optional<std::int64_t> reply_to = int_argument(args, "reply_to")) {
    db::MessageDto original = load_reply_original(call.db, *reply_to);
    // The body is fetched only when neither form is stored, and the message is then loaded again
    // to pick it up. If the fetch fails, the reply goes on without a quote.
    if (core::is_blank(original.body_text) && core::is_blank(original.body_html)) {
      const mail::message::AiReadOutcome fetched = mail::message::fetch_message_body(call.db, *reply_to);
      if (fetched.kind == mail::message::AiReadOutcome::Kind::Fetched)
        original = load_reply_original(call.db, *reply_to);
    }
    if (core::trim_white_space(original.message_id).empty())
      return ToolOutcome::refusal(
          "Message " + std::to_string(*reply_to) +
          " carries no Message-ID, so a reply could not join its conversation. Write it as a "
          "new email with to and subject instead.");
    // The note is added only when a different mailbox was asked for; the original's mailbox is
    // used either way.
    if (account_id && *account_id != original.account_id)
      notes +=
          " The mailbox you gave was replaced by the one the message came to, so the reply stays in its "
          "conversation.";
    account_id = original.account_id;
    in_reply_to = original.message_id;
    if (to.empty()) {
      const std::int64_t mine = db::lock_db(call.db, [&](db::Connection& conn) {
        db::Statement stmt = conn.prepare("SELECT COUNT(*) FROM accounts WHERE lower(email) = lower(?1)");
        stmt.bind_all(original.from_addr);
        stmt.step();
        return stmt.column_int(0);
      });
      to = mine == 0 ? original.from_addr : original.to_addrs;
    }
    if (subject.empty()) {
      const std::string trimmed(core::trim_white_space(original.subject));
      // "RE: Offer" stays as it is and "Offer" becomes "Re: Offer". An original without a subject
      // gives "Re: ", which is not empty and so passes the test below.
      subject = core::ascii_lower(trimmed).starts_with("re:") ? trimmed : "Re: " + trimmed;
    }
    if (auto block = quote_block(original))
      quote = std::move(*block);
    else
      notes += " The original's text is not on this computer, so nothing is quoted underneath.";
  }
  if (to.empty() || subject.empty())
    return ToolOutcome::refusal(
        "A new email needs to and subject. To answer a message, give reply_to with its id instead.");

  // Counted before the attachments are taken in, so a refused list of recipients costs no
  // download.
  if (const std::size_t named = count_recipients(to, cc, bcc); named > mail::compose::kMaxRecipients)
    return ToolOutcome::refusal(too_many_recipients_refusal("create_draft takes", named));

  const json taken = take_in_attachments(args);
  // These three are filled in under the lock and read after it is released, for the warnings and
  // the answer.
  json files;
  std::optional<std::int64_t> replaced;
  std::int64_t id = 0;
  // Under the store lock only the draft's own row: its warnings are gathered once it is saved.
  const ToolOutcome saved = refusable_under_lock(call.db, [&](db::Connection& conn) {
    mail::compose::ensure_drafts_table(conn);
    files = attach_saved_files(conn, file_ids_argument(args), taken);
    // The quote goes into the html only; the body column keeps just the AI's own words.
    const std::string html = text_to_html(body) + quote;
    const std::string files_text = list_text(files);
    // A second reply to the same message from the same mailbox replaces the latest one instead of
    // piling up. IS rather than = lets a draft with no account match a missing account.
    if (!core::is_blank(in_reply_to)) {
      try {
        db::Statement earlier = conn.prepare(
            "SELECT id FROM drafts WHERE author = ?1 AND account_id IS ?2 AND in_reply_to = ?3 ORDER BY id "
            "DESC "
            "LIMIT 1");
        earlier.bind_all(kAiDraftAuthor, account_id, std::string(core::trim_white_space(*in_reply_to)));
        if (earlier.step()) replaced = earlier.column_int(0);
      } catch (const core::AppError& e) {
        // If the search fails for another reason, the reply is saved as a new draft.
        if (e.reason() == core::ErrorReason::PoisonedLock) throw;
      }
    }
    if (replaced) {
      if (mail::compose::is_draft_open(*replaced)) return ToolOutcome::refusal(open_draft_refusal(*replaced));
      if (mail::compose::is_draft_claimed(*replaced))
        return ToolOutcome::refusal(claimed_draft_refusal(*replaced));
      // The account and the conversation are not written, as the search above already matched on
      // both.
      db::Statement update = conn.prepare(
          "UPDATE drafts SET to_addrs=?1, cc=?2, bcc=?3, subject=?4, body=?5, html=?6, attachments_json=?7, "
          "updated_at=strftime('%s','now') WHERE id=?8 AND author=?9");
      update.bind_all(to, cc, bcc, subject, body, html, files_text, *replaced, kAiDraftAuthor);
      update.run();
      id = *replaced;
    } else {
      db::Statement insert = conn.prepare(
          "INSERT INTO drafts (account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, "
          "attachments_json, "
          "author) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      insert.bind_all(account_id, to, cc, bcc, subject, body, html, in_reply_to, files_text, kAiDraftAuthor);
      insert.run();
      // Read on the same connection while the lock is still held, so it is the id of this insert.
      id = conn.last_insert_rowid();
    }
    return ToolOutcome::answer(std::to_string(id));
  });
  // The answer of a successful save only signals success and its text is dropped; a refusal is
  // passed on as it is.
  if (saved.kind() != ToolOutcome::Kind::Answer) return saved;

  // Runs after the save because the new id is needed to leave this draft out of its own warnings.
  // Only the To addresses are checked.
  const std::vector<std::string> warnings = db::read_snapshot(call.db, [&](db::Connection& conn) {
    return draft_warnings(conn, id, recipient_addresses(to), subject);
  });
  const std::string ids = std::to_string(id);
  json out = json::object();
  out["draft_id"] = id;
  out["replaced"] = replaced.has_value();
  out["message"] =
      "Draft " + ids + " " + (replaced ? "replaced your earlier reply to this message, same id," : "saved") +
      " in TavenoDesk's Drafts" + (in_reply_to ? " as a reply in the same conversation" : "") + ", to " + to +
      ", subject \"" + subject + "\"." + attachment_note(files) + notes +
      " Nothing has been sent \u2014 the person reviews and sends it from TavenoDesk, or you may "
      "call send_draft with draft_id " +
      ids + " if they have switched sending on.";
  // The warning key is present only when there is something to warn about.
  if (!warnings.empty()) {
    std::string joined;
    for (const std::string& w : warnings) joined += (joined.empty() ? "" : " ") + w;
    out["warning"] = joined;
  }
  return ToolOutcome::answer(dump_pretty(out));
}

// Merges the given fields into the stored draft and writes the whole row back, all under one hold
// of the lock, so the checks still apply when the row is written. A field that is left out keeps
// its stored value.
ToolOutcome update_draft(const ToolCall& call) {
  const json& args = call.arguments;
  const std::optional<std::int64_t> id = int_argument(args, "draft_id");
  if (!id) return ToolOutcome::refusal("update_draft needs the draft_id that create_draft returned");
  return refusable_under_lock(call.db, [&](db::Connection& conn) {
    mail::compose::ensure_drafts_table(conn);
    const DraftForChange stored = load_ai_draft_for_change(conn, *id);
    if (mail::compose::is_draft_open(*id)) return ToolOutcome::refusal(open_draft_refusal(*id));
    // The person is looking at this very mail; what goes out must be what they see.
    if (mail::compose::is_draft_claimed(*id)) return ToolOutcome::refusal(claimed_draft_refusal(*id));
    const json* to_value = argument(args, "to");
    const json* subject_value = argument(args, "subject");
    // Only a text value replaces the stored one. An empty text does count, and leads to the
    // refusal below rather than to a draft without a recipient.
    const std::string to = to_value && to_value->is_string() ? text_argument(args, "to") : stored.to_addrs;
    // Unlike to, an empty value is allowed here: cc "" removes the Cc, while leaving cc out keeps
    // it.
    const std::optional<std::string> cc =
        argument(args, "cc") ? optional_text_argument(args, "cc") : stored.cc;
    const std::optional<std::string> bcc =
        argument(args, "bcc") ? optional_text_argument(args, "bcc") : stored.bcc;
    const std::string subject =
        subject_value && subject_value->is_string() ? text_argument(args, "subject") : stored.subject;
    if (to.empty() || subject.empty())
      return ToolOutcome::refusal("Draft " + std::to_string(*id) +
                                  " would be left with no recipient or no subject; nothing was changed.");
    // Counted over the merged fields, so a stored Cc counts together with a newly given To.
    if (const std::size_t named = count_recipients(to, cc, bcc); named > mail::compose::kMaxRecipients)
      return ToolOutcome::refusal(too_many_recipients_refusal("update_draft takes", named) +
                                  " Nothing was changed.");
    std::string body = stored.body;
    std::string html;
    const json* body_value = argument(args, "body");
    if (body_value && body_value->is_string()) {
      body = body_value->get<std::string>();
      if (core::trim_white_space(body).empty())
        return ToolOutcome::refusal(
            "An empty body would erase the draft's words; nothing was changed. Use delete_draft to remove "
            "it.");
      // New words replace everything before the marker, and the quoted original stays underneath.
      html = text_to_html(body) + kept_quote(stored.html);
    } else {
      // With no new body the stored html is kept as it is, formatting included; it is built from
      // the plain words only when blank.
      html = core::is_blank(stored.html) ? text_to_html(stored.body) : *stored.html;
    }
    // Clearing skips the test of the stored list, since that list is given up anyway. Together
    // with attach_file_ids it swaps the files: the list starts empty and then takes the new ones.
    const bool clearing = true_argument(args, "clear_attachments");
    if (!clearing && !stored_attachment_list_reads(stored.attachments_json))
      return ToolOutcome::refusal(
          "Draft " + std::to_string(*id) +
          "'s attachments could not be read, so it was not changed: saving over them "
          "would lose them. Nothing was saved. Pass clear_attachments true to save it "
          "without them.");
    json files = clearing ? json::array() : stored_attachment_list(stored.attachments_json);
    files = attach_saved_files(conn, file_ids_argument(args), std::move(files));
    // The account and in_reply_to are not touched, so a reply stays in its conversation. The new
    // updated_at moves the draft to the top of list_drafts.
    db::Statement update = conn.prepare(
        "UPDATE drafts SET to_addrs=?1, cc=?2, bcc=?3, subject=?4, body=?5, html=?6, attachments_json=?7, "
        "updated_at=strftime('%s','now') WHERE id=?8 AND author=?9");
    update.bind_all(to, cc, bcc, subject, body, html, list_text(files), *id, kAiDraftAuthor);
    update.run();
    return ToolOutcome::answer("Draft " + std::to_string(*id) + " updated: to " + to + ", subject \"" +
                               subject + "\", " + std::to_string(files.size()) +
                               " attachment(s). Nothing has been sent.");
  });
}

}  // namespace taveno::mcp::tools
