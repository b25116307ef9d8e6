/*
 * Sends one stored draft by SMTP, but only after the person has agreed to it in a box on their
 * screen. send_draft claims the draft, loads it under the store lock, has send_dialog_message
 * write the text of the box, and asks; the mail it then sends is the one that text was made from.
 * Two process-wide objects link separate calls: a mutex that lets one box open at a time, and the
 * recent declines, which are matched by draft and by the full text shown.
 */
#include "mcp/tools/send_tools.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mcp/tools/draft_writing.hpp"
#include "outreach/batch_store.hpp"
#include "platform/confirm_dialog.hpp"

namespace taveno::mcp::tools {

namespace {

constexpr std::size_t kRequesterChars = 80;
// Must equal kHeadChars + kTailChars (900 + 400): the box gives the hidden part as the body's
// length less this number.
constexpr std::size_t kWholeBodyChars = 1'300;
constexpr std::size_t kHeadChars = 900;
constexpr std::size_t kTailChars = 400;
constexpr std::size_t kLongBodyChars = 4'000;
// How long the person's "Don't send" stands for the very mail they looked at.
constexpr std::int64_t kDeclineStandsMillis = 10 * 60 * 1000;

// The mails the person declined on screen lately, by draft, with what the box showed them. An
// AI whose client gave up waiting often asks again at once; the person has answered already.
class RecentDeclines {
 public:
  // Clears out expired entries first, so the map does not grow with every draft ever declined. A
  // second decline of the same draft replaces the text and starts the time anew.
  void remember(std::int64_t draft_id, const std::string& shown) {
    std::lock_guard<std::mutex> g(m_);
    const std::int64_t now = core::clock().monotonic_millis();
    std::erase_if(declined_,
                  [&](const auto& entry) { return now - entry.second.at >= kDeclineStandsMillis; });
    declined_[draft_id] = {shown, now};
  }
  // Whether the person declined exactly this box for this draft within the last ten minutes.
  bool declined(std::int64_t draft_id, const std::string& shown) {
    // The whole text must match, so a draft whose box would read differently is asked about again.
    // The clock is monotonic, so setting the computer's time does not stretch or shorten the wait:
    // a decline at 1,000 ms stands through 600,999 ms and has ended at 601,000.
    std::lock_guard<std::mutex> g(m_);
    const auto it = declined_.find(draft_id);
    return it != declined_.end() && it->second.shown == shown &&
           core::clock().monotonic_millis() - it->second.at < kDeclineStandsMillis;
  }

 private:
  struct Declined {
    std::string shown;
    std::int64_t at = 0;
  };
  // Guards declined_ and is held only for one look or change, never while a box is open.
  std::mutex m_;
  std::map<std::int64_t, Declined> declined_;
};

// One object for the whole process, since a decline has to be seen by later calls. A local static
// is also initialised safely when several threads arrive first together.
RecentDeclines& recent_declines() {
  static RecentDeclines declines;
  return declines;
}

// Held while a confirmation box is on the person's screen.
std::mutex& confirmation_turn() {
  // Taken before the mutex inside RecentDeclines, never after it; keep that order in new code.
  static std::mutex turn;
  return turn;
}

// Serves both a decline just made and one remembered from an earlier call, so the AI reads the
// same answer each time.
std::string declined_text(const std::string& id) {
  return "Not sent. The person looked at draft " + id +
         " in TavenoDesk and chose not to send it. It is still in their Drafts. Do not call "
         "send_draft again for it unless they ask you to.";
}

// A value on one line of the box: no control character may start a line of its own.
std::string one_line(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const core::Utf8Char c = core::decode_utf8_char(text, at);
    at += c.length;
    const char32_t cp = c.code_point;
    // Covers the C0 and C1 control characters, DEL, and the Unicode line and paragraph separators.
    // Each becomes one space and is not dropped: a subject "Hi\r\nTo: x" shows as "Hi  To: x" on
    // its own line.
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    core::append_utf8(out, control ? U' ' : cp);
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) core::append_utf8(out, cp);
  return out;
}

// A missing or blank name becomes "your AI". Any other is put on one line and cut to 80
// characters, so it cannot push the rest of the box away.
std::string requester_name(db::Db& db) {
  const std::optional<std::string> client = db::read_setting(db, "mcp_last_client");
  if (!client) return "your AI";
  const std::string shown(core::cut_chars(one_line(*client), kRequesterChars));
  return core::trim_white_space(shown).empty() ? std::string("your AI") : shown;
}

// The draft's open batch, if it waits in one: the batch would send it too.
std::optional<std::int64_t> open_batch_of(db::Connection& conn, std::int64_t draft_id) {
  // Any store error counts as "in no batch" except a poisoned lock, which is passed on because it
  // says nothing about batches.
  try {
    return outreach::open_batch_holding(conn, draft_id);
  } catch (const core::AppError& e) {
    // No batch tables yet: no batch holds it.
    if (e.reason() == core::ErrorReason::PoisonedLock) throw;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) out += (out.empty() ? "" : ", ") + one_line(a);
  return out;
}

// The lines under the body of a reply: what of the answered message goes out with it, and whom
// it goes to when that is not whom the message was between.
std::string replied_lines(const mail::compose::OutgoingMail& mail,
                          const std::optional<mail::compose::RepliedMessage>& replied) {
  std::string out;
  // The box shows the plain body, while the quote is found in the HTML, so it has to be announced
  // separately.
  if (const std::optional<std::string> quote = quoted_original_text(mail.html)) {
    const std::string chars = std::to_string(core::count_chars(*quote)) + " characters";
    if (replied) {
      // The address stands alone if the name is empty or merely repeats it; otherwise the line
      // reads "name <address>".
      const std::string sender = replied->name == replied->from_addr || replied->name.empty()
                                     ? one_line(replied->from_addr)
                                     : one_line(replied->name) + " <" + one_line(replied->from_addr) + ">";
      const std::string date = quote_date(replied->date_ts);
      out += "\n+ Quoted under it, and sent with it: the message from " + sender +
             (date.empty() ? "" : " of " + date) + ", " + chars + ".\n";
    } else {
      out += "\n+ Quoted under it, and sent with it: an earlier message, " + chars + ".\n";
    }
  }
  if (!replied || replied->correspondents.empty()) return out;
  const std::vector<std::string> to = mail::compose::recipient_addresses(mail);
  // With correspondents a and b and recipients a and c, `missing` is b and `extra` is c. The
  // warning then names b as left out and lists a and c as the recipients, so c is seen as well.
  // The addresses are compared as exact text.
  std::vector<std::string> missing, extra;
  for (const std::string& a : replied->correspondents)
    if (std::find(to.begin(), to.end(), a) == to.end()) missing.push_back(a);
  for (const std::string& a : to)
    if (std::find(replied->correspondents.begin(), replied->correspondents.end(), a) ==
        replied->correspondents.end())
      extra.push_back(a);
  if (missing.empty() && extra.empty()) return out;
  const std::string answers = replied->from_the_person ? "your message to " + joined(replied->correspondents)
                                                       : "a message from " + one_line(replied->from_addr);
  // A quote line brings its own blank line before it; without one the warning needs it here.
  if (out.empty()) out += "\n";
  if (!missing.empty())
    out += "\u26a0\ufe0f This answers " + answers + ", but it does not go to " + joined(missing) +
           ": it goes to " + joined(to) + ".\n";
  else
    out += "\u26a0\ufe0f This answers " + answers + ", and it also goes to " + joined(extra) + ".\n";
  return out;
}

}  // namespace

// Header values pass through one_line, so none can imitate another line of the box; the body keeps
// its line breaks. The same draft must give the same text, because RecentDeclines compares it
// whole: a time of day or a counter added here would make every repeat look like a new question.
std::string send_dialog_message(const std::string& requester, const std::string& mailbox,
                                const mail::compose::OutgoingMail& mail,
                                const std::optional<mail::compose::RepliedMessage>& replied) {
  std::string text = one_line(requester) + " wants to send this email from " + one_line(mailbox) + ".\n";
  text += "\nTo: " + one_line(mail.to) + "\n";
  if (mail.cc && !core::trim_white_space(*mail.cc).empty()) text += "Cc: " + one_line(*mail.cc) + "\n";
  if (mail.bcc && !core::trim_white_space(*mail.bcc).empty()) text += "Bcc: " + one_line(*mail.bcc) + "\n";
  text += "Subject: " + one_line(mail.subject) + "\n";
  if (!mail.attachments.empty()) {
    std::string names;
    for (const auto& file : mail.attachments) names += (names.empty() ? "" : ", ") + one_line(file.filename);
    text += "Attachments (" + std::to_string(mail.attachments.size()) + "): " + names + "\n";
  }
  // Decoded so that lengths and cuts count code points and not bytes; a cut can then never split a
  // character.
  const std::u32string body = core::decode_utf8(mail.body);
  if (body.size() > kLongBodyChars)
    text += "\n\u26a0\ufe0f This email is long: " + std::to_string(body.size()) +
            " characters. Read the end of it before you send.\n";
  // A body of 5,000 characters gets the warning above, then its first 900, a note of 3,700 more,
  // and its last 400. At 1,300 or fewer it is shown whole.
  if (body.size() <= kWholeBodyChars) {
    text += "\n" + mail.body + "\n";
  } else {
    const std::u32string_view view(body);
    text += "\n" + encode(view.substr(0, kHeadChars)) + "\n\n[\u2026 " +
            std::to_string(body.size() - kWholeBodyChars) + " more characters, not shown \u2026]\n\n" +
            encode(view.substr(body.size() - kTailChars)) + "\n";
  }
  text += replied_lines(mail, replied);
  text += "\nSend it? Nothing goes out unless you press Send.";
  return text;
}

// The order of the steps matters: setting, claim, load, batch check, question, send, bookkeeping.
// Every return before the SMTP call leaves the draft unsent.
ToolOutcome send_draft(const ToolCall& call) {
  // Read on every call, so switching it off holds from the next call on. A setting that was never
  // saved counts as off.
  if (db::read_setting(call.db, "mcp_send_enabled") != "1")
    return ToolOutcome::refusal(
        "Sending is switched off in TavenoDesk, so this draft stays in Drafts for the person to send "
        "themselves. "
        "They can switch it on under Settings, MCP: \"Let my AI send, asking me each time\".");
  const std::optional<std::int64_t> draft_id = int_argument(call.arguments, "draft_id");
  if (!draft_id) return ToolOutcome::refusal("send_draft needs the draft_id that create_draft returned");
  const std::string id = std::to_string(*draft_id);

  // Claimed before it is read, so nothing can change, batch or send it until this send ends.
  mail::compose::DraftClaim claim(*draft_id);
  // A draft already claimed is refused at once instead of waited for. The claim is a local of this
  // function, so it lasts through the question and the send.
  if (!claim.held())
    return ToolOutcome::refusal(
        "Draft " + id +
        " is already waiting for the person's confirmation on their screen. Nothing more "
        "was sent.");
  // `hooks` is a reference, so `holder` is declared out here to last as long as the function uses
  // it.
  std::shared_ptr<mail::compose::SendHooks> holder;
  const mail::compose::SendHooks& hooks = mail::compose::published_send_hooks(call.app, holder);
  // Filled inside the lambda and used after it, so the store lock is not held while the person
  // reads the box or the mail server answers.
  std::optional<mail::compose::AiDraftSend> loaded;
  std::optional<std::int64_t> batch;
  std::optional<mail::compose::RepliedMessage> replied;
  try {
    db::lock_db(call.db, [&](db::Connection& conn) {
      loaded = mail::compose::load_ai_draft_for_send(conn, *draft_id, hooks);
      batch = open_batch_of(conn, *draft_id);
      replied = mail::compose::find_replied_message(conn, loaded->mail);
    });
  } catch (const core::AppError& e) {
    // Errors of kind Other become a refusal whose text the AI can read; a poisoned lock and the
    // remaining kinds go on to the caller.
    if (e.kind() == core::ErrorKind::Other && e.reason() != core::ErrorReason::PoisonedLock)
      return ToolOutcome::refusal(e.text());
    throw;
  }
  if (batch)
    return ToolOutcome::refusal("Draft " + id + " is in batch " + std::to_string(*batch) +
                                ", which sends it once the person approves it; it was not sent here.");
  const mail::compose::SendAccount& account = loaded->account;
  const mail::compose::OutgoingMail& mail = loaded->mail;

  const std::string requester = requester_name(call.db);
  const std::string shown = send_dialog_message(requester, account.email, mail, replied);
  const std::shared_ptr<platform::SendConfirmation> screen =
      call.app.state().get<platform::SendConfirmation>();
  // Three outcomes: empty when there was no screen or dialog to ask with, false for a decline,
  // true for a go-ahead. Only true leads on to the send.
  std::optional<bool> confirmed;
  {
    // The person answers one question at a time: a flood of sends opens one box after another,
    // never a stack of them. A send waits here for the boxes before it to close, and one the
    // person declined meanwhile is not asked again.
    const std::lock_guard<std::mutex> turn(confirmation_turn());
    if (recent_declines().declined(*draft_id, shown)) return ToolOutcome::answer(declined_text(id));
    if (screen && screen->dialog) {
      if (screen->bring_main_window_forward) screen->bring_main_window_forward();
      confirmed = screen->dialog->confirm(kSendDialogTitle, shown, "Send it", "Don't send");
    }
    // Stored before the turn is given up, so the next send in the queue already finds it.
    if (confirmed && !*confirmed) recent_declines().remember(*draft_id, shown);
  }
  if (!confirmed)
    return ToolOutcome::refusal(
        "Not sent: TavenoDesk could not show the confirmation on the person's screen. Draft " + id +
        " is still in their Drafts.");
  // A decline is a completed answer and not a refusal, unlike the case above where nobody could be
  // asked.
  if (!*confirmed) {
    core::append_debug_log("mcp: send_draft " + id + " declined on screen");
    return ToolOutcome::answer(declined_text(id));
  }
  // Taken after the box has closed, so the logged duration covers the sending and not the time the
  // person took to decide.
  const std::int64_t start = core::clock().monotonic_millis();
  // Values that come from the draft or the account are escaped before they enter the log; the
  // subject and the body are left out.
  core::append_debug_log("mcp: send_draft " + id + " confirmed on screen: to='" +
                         core::escape_for_log(mail.to) + "' via " + core::escape_for_log(account.smtp_host) +
                         ":" + std::to_string(account.smtp_port));
  std::string message_id;
  // Only the SMTP call stands in the try. An error from the steps after it must not be reported as
  // the server's refusal, since the mail has gone out by then.
  try {
    message_id = mail::compose::send_mail_smtp(account, mail, hooks.services);
  } catch (const core::AppError& e) {
    core::append_debug_log("mcp: send_draft " + id + " FAILED after " +
                           std::to_string(core::clock().monotonic_millis() - start) +
                           "ms: " + core::escape_for_log(e.text()));
    return ToolOutcome::refusal("The person confirmed it, but the mail server refused: " + e.text() +
                                ". The draft is still in TavenoDesk's Drafts.");
  }
  core::append_debug_log("mcp: send_draft " + id + " sent OK in " +
                         std::to_string(core::clock().monotonic_millis() - start) + "ms");
  mail::compose::after_ai_send(hooks, call.db, call.app, *draft_id, account.id, mail, message_id);
  // Wall-clock seconds, unlike the monotonic times above, because a stored value must keep its
  // meaning after a restart.
  db::save_setting(call.db, "mcp_last_send", std::to_string(core::unix_seconds_now()));
  return ToolOutcome::answer("Sent from " + account.email + " to " + mail.to + ": \"" + mail.subject +
                             "\", message id " + message_id +
                             ". The person confirmed it on their screen in "
                             "TavenoDesk. Draft " +
                             id + " is no longer a draft.");
}

}  // namespace taveno::mcp::tools
