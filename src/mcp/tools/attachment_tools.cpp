/*
 * Answers two tools from one shared step: download finds the message's row, fetches its
 * attachments and ends the call early when there is nothing to work on. read_attachments then
 * turns the files into text within a character budget for the whole answer, while get_attachment
 * hands over one file's base64 unchanged. Both rely on download having checked the index against
 * the list.
 */
#include "mcp/tools/attachment_tools.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "docs/attachment_text.hpp"
#include "mail/mail_account.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp::tools {

using mail::message::FetchedAttachment;
using nlohmann::json;

namespace {

// Two limits count bytes and two count characters. A file above 15,728,640 bytes (15 MiB) is not
// decoded for text. One answer carries at most 60,000 characters of text, and each file at most
// 20,000 unless it was asked for by index.
constexpr std::uint64_t kLargestReadBytes = 15'728'640;
constexpr std::size_t kAnswerChars = 60'000;
constexpr std::size_t kEachChars = 20'000;
constexpr std::uint64_t kLargestHandedBytes = 3'000'000;

// The message's attachments, or the answer that ends the call first: no such message (refusal),
// no attachments (answer), an index out of range (refusal). The store lock is held only for the
// row and its account, never during the download.
std::variant<std::vector<FetchedAttachment>, ToolOutcome> download(const ToolCall& call, std::int64_t id,
                                                                   std::optional<std::int64_t> index) {
  struct Where {
    std::int64_t account_id = 0;
    std::string folder;
    std::int64_t uid = 0;
  };
  // The try covers just the row query, so a failed query reads as no such message. An AppError
  // from load_account is not caught here and ends the call before any download starts.
  const std::optional<Where> where = db::lock_db(call.db, [&](db::Connection& conn) -> std::optional<Where> {
    Where w;
    try {
      db::Statement stmt = conn.prepare("SELECT account_id, folder, uid FROM messages WHERE id = ?1");
      stmt.bind(1, id);
      if (!stmt.step()) return std::nullopt;
      w = {stmt.column_int(0), stmt.column_text(1), stmt.column_int(2)};
    } catch (const core::AppError&) {
      return std::nullopt;
    }
    (void)mail::load_account(conn, w.account_id);
    return w;
  });
  if (!where) return ToolOutcome::refusal(no_message_text(id));
  std::vector<FetchedAttachment> list =
      mail::message::fetch_attachments(call.db, where->account_id, where->folder, where->uid);
  const std::string id_text = std::to_string(id);
  // Tested before the index, so a message without attachments gets this answer whatever index was
  // sent.
  if (list.empty()) {
    return ToolOutcome::answer("Message " + id_text +
                               " has no attachments (inline images in the body are not counted).");
  }
  const auto n = static_cast<std::int64_t>(list.size());
  // The range can be checked only now, because the count is known only after the download.
  // get_attachment subtracts 1 and indexes the list without a further test, so this check must
  // stay ahead of it.
  if (index && (*index < 1 || *index > n)) {
    const std::string n_text = std::to_string(n);
    return ToolOutcome::refusal("Message " + id_text + " has " + n_text +
                                " attachment(s); index must be between 1 and " + n_text + ".");
  }
  return list;
}

// Broken base64 gives empty bytes instead of an exception, so one bad file does not cost the AI
// the text of the others.
std::string decoded_bytes(const std::string& b64) {
  try {
    return core::base64_decode_exact(b64);
  } catch (const core::AppError&) {
    return {};
  }
}

}  // namespace

ToolOutcome read_attachments(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "id");
  if (!id) return ToolOutcome::refusal("read_attachments needs a message id");
  const std::optional<std::int64_t> index = int_argument(call.arguments, "index");
  auto downloaded = download(call, *id, index);
  if (auto* ended = std::get_if<ToolOutcome>(&downloaded)) return std::move(*ended);
  const auto& list = std::get<std::vector<FetchedAttachment>>(downloaded);

  // Characters of text given out so far, counted over the whole answer; names and notes do not
  // count.
  std::size_t handed_out = 0;
  json entries = json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto position = static_cast<std::int64_t>(i + 1);
    // The whole list was downloaded, but files that were not asked for are skipped before they are
    // decoded or use up the budget.
    if (index && position != *index) continue;
    const FetchedAttachment& file = list[i];
    json entry = json::object();
    entry["filename"] = file.filename;
    entry["index"] = position;
    entry["mime"] = file.mime;
    entry["size"] = file.size;
    // The two cheap tests come first, so a file that is too large, or that comes after the budget
    // is spent, is named without being decoded.
    if (file.size > kLargestReadBytes) {
      entry["note"] = "Too large to read as text here; open it in TavenoDesk.";
    } else if (handed_out >= kAnswerChars) {
      entry["note"] = "Not read: this answer is already at its size limit. Ask for this one by index.";
    } else if (const std::optional<std::string> text =
                   docs::attachment_text(file.filename, file.mime, decoded_bytes(file.data_b64));
               !text) {
      entry["note"] = "Not a text document (image, archive or other binary); named only.";
    } else if (core::trim_white_space(*text).empty()) {
      entry["note"] = "Readable format, but no text was found in it.";
    } else {
      const std::size_t left = kAnswerChars - handed_out;
      // Three files of 30,000 characters are cut to 20,000 each, which spends the budget, and a
      // fourth gets the size note. If the first three gave 45,000 together, the fourth could have
      // 15,000. With an index nothing was handed out before, so that one file may use all 60,000.
      const std::size_t limit = index ? left : std::min(kEachChars, left);
      const std::size_t count = core::count_chars(*text);
      const std::string_view kept = core::cut_chars(*text, limit);
      if (count > limit)
        entry["note"] =
            "Truncated at " + std::to_string(limit) + " characters of " + std::to_string(count) + ".";
      handed_out += std::min(count, limit);
      entry["text"] = std::string(kept);
    }
    entries.push_back(std::move(entry));
  }
  // This JSON type keeps its members sorted by name, so the order of these assignments does not
  // show in the output.
  json out = json::object();
  out["attachments"] = std::move(entries);
  out["message_id"] = *id;
  return ToolOutcome::answer(dump_pretty(out));
}

ToolOutcome get_attachment(const ToolCall& call) {
  const std::optional<std::int64_t> id = int_argument(call.arguments, "id");
  if (!id) return ToolOutcome::refusal("get_attachment needs a message id");
  const std::optional<std::int64_t> index = int_argument(call.arguments, "index");
  if (!index)
    return ToolOutcome::refusal("get_attachment needs index, counting from 1 as read_attachments does");
  auto downloaded = download(call, *id, index);
  if (auto* ended = std::get_if<ToolOutcome>(&downloaded)) return std::move(*ended);
  const FetchedAttachment& file =
      std::get<std::vector<FetchedAttachment>>(downloaded)[static_cast<std::size_t>(*index - 1)];
  // The limit is on the file's size, not on the base64 text, which is a third longer: 3,000,000
  // bytes become 4,000,000 characters.
  if (file.size > kLargestHandedBytes) {
    return ToolOutcome::refusal(
        file.filename + " is " + std::to_string(file.size) +
        " bytes, larger than the 3 MB an AI can be handed. read_attachments reads its "
        "text; the person can save the file from TavenoDesk.");
  }
  json out = json::object();
  out["base64"] = file.data_b64;
  out["filename"] = file.filename;
  out["index"] = *index;
  out["message_id"] = *id;
  out["mime_type"] = file.mime;
  out["size"] = file.size;
  return ToolOutcome::answer(dump_compact(out));
}

}  // namespace taveno::mcp::tools
