/*
 * Carries an outreach touch from being due to having its outcome stored. prepare_touch picks the
 * oldest open touch of a sequence, claims it by setting its status to 'sending' and appends a
 * merged mail to the job list; send_outreach_jobs later walks that list, takes a last look at the
 * store for each job and hands the mail to the configured sender. The status column is the shared
 * state that ties both halves together: a claimed touch ends as 'sent', 'failed' or 'stopped', or
 * goes back to 'scheduled'. The store lock is taken in short pieces around the send and not held
 * across it, which is why the last look and the hand-over record exist.
 */
#include "outreach/engine_send.hpp"

#include <array>
#include <map>
#include <memory>
#include <utility>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/send_handovers.hpp"
#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"
#include "leads/run_statement.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/touch_merge.hpp"

namespace taveno::outreach {

using leads::try_run_one;

namespace {

constexpr std::int64_t kDay = 86400;
// A touch more than 12 hours late moves the later ones with it.
constexpr std::int64_t kLateAfter = 43201;
// Bounds only what is stored in last_error by the retry path; the debug log line still gets the
// whole error text.
constexpr std::size_t kLastErrorChars = 300;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string id_text(std::int64_t id) {
  return std::to_string(id);
}

// A 5xx answer to RCPT TO: the server will never take this recipient, and asking again is what
// costs a sender its standing.
bool permanent_recipient_refusal(const core::AppError& error) {
  // Only the first digit after "> refused: " is looked at, and only behind an "RCPT TO <" in the
  // same text. So "RCPT TO <...> refused: 550 ..." is permanent, while "refused: 450 ..." is not
  // and stays open to a retry. The size check comes before the index, so a text that ends right
  // after the phrase answers false.
  if (error.reason() != core::ErrorReason::Rejected) return false;
  const std::string& text = error.text();
  const std::size_t rcpt = text.find("RCPT TO <");
  if (rcpt == std::string::npos) return false;
  constexpr std::string_view kRefused = "> refused: ";
  const std::size_t refused = text.find(kRefused, rcpt);
  return refused != std::string::npos && refused + kRefused.size() < text.size() &&
         text[refused + kRefused.size()] == '5';
}

// Runs `f` under the store lock; a poisoned lock or a failing statement skips what is left.
template <class F>
void quietly_locked(db::Db& db, F&& f) {
  try {
    db::lock_db(db, [&](db::Connection& conn) { std::forward<F>(f)(conn); });
  } catch (const core::AppError&) {
  }
}

// The outcome of one send and the deletion of its hand-over record, all or nothing: a desk
// stopped half-way must not leave a booked touch with its record, nor a record without it.
template <class F>
void settle_locked(db::Db& db, F&& f) {
  quietly_locked(db, [&](db::Connection& conn) {
    // The transaction is opened inside the lock and committed last, so an exception from `f`
    // leaves before the commit and quietly_locked swallows it; the caller is not told that nothing
    // was booked.
    db::Transaction tx(conn);
    std::forward<F>(f)(conn);
    tx.commit();
  });
}

void clear_record(db::Connection& conn, std::int64_t touch) {
  try {
    db::clear_send_handover(conn, kTouchRoad, touch);
  } catch (const core::AppError&) {
  }
}

// An empty account means this mailbox cannot send for the rest of the call. A signature is only
// returned together with an account.
struct MailboxAccount {
  std::optional<mail::compose::SendAccount> account;
  std::optional<std::string> signature;
};

MailboxAccount read_mailbox_account(db::Db& db, const TouchSending& sending, const std::string& mailbox) {
  MailboxAccount out;
  try {
    db::lock_db(db, [&](db::Connection& conn) {
      // Signature and account are read under one lock. The signature comes first and has its own
      // catch, so a failing signature query costs the mail its HTML part but does not stop the
      // mailbox from sending.
      const std::optional<std::int64_t> id = leads::find_account_by_email(conn, mailbox);
      if (!id) return;
      try {
        // The English signature wins, otherwise the first language code in sort order: with 'de'
        // and 'fr' stored, 'de' is taken. Only that one row is looked at, so when it is blank the
        // mailbox counts as having no signature, even if another language has one.
        db::Statement sig = conn.prepare(
            "SELECT html FROM signatures WHERE account_id=?1 ORDER BY (lang='en') DESC, lang LIMIT 1");
        sig.bind_all(*id);
        if (sig.step()) {
          std::optional<std::string> html = sig.column_optional_text(0);
          if (html && !core::trim_white_space(*html).empty()) out.signature = std::move(html);
        }
      } catch (const core::AppError&) {
      }
      if (!sending.load_account) return;
      try {
        out.account = sending.load_account(conn, *id);
      } catch (const core::AppError&) {
        out.signature.reset();
      }
    });
  } catch (const core::AppError&) {
    out = {};  // poisoned: no account in this pass
  }
  // Covers the early return above, where a signature may already have been read although there is
  // no loader for the account.
  if (!out.account) out.signature.reset();
  return out;
}

// Tells a missing setting from an empty one. With no row, or when the read fails, the default
// footer is used; a row whose value is NULL or blank gives an empty string, which makes compose
// leave the footer out altogether.
std::string read_footer(db::Db& db, const std::string& mailbox) {
  std::string footer = kDefaultOutreachFooter;
  quietly_locked(db, [&](db::Connection& conn) {
    try {
      db::Statement read = conn.prepare("SELECT value FROM settings WHERE key = 'outreach_footer:' || ?1");
      // The settings key ends in the trimmed, lower-case mailbox, so a mailbox spelled with
      // capitals or blanks around it finds the same footer.
      read.bind_all(core::ascii_lower(core::trim_white_space(mailbox)));
      if (read.step())
        footer = std::string(core::trim_white_space(read.column_optional_text(0).value_or("")));
    } catch (const core::AppError&) {
      footer = kDefaultOutreachFooter;
    }
  });
  return footer;
}

// The mail of a job: the plain text with the footer after a signature line, and HTML only when
// the account has a signature.
mail::compose::OutgoingMail compose(const OutreachJob& job, const std::string& footer,
                                    const std::optional<std::string>& signature) {
  mail::compose::OutgoingMail mail;
  mail.to = job.to;
  mail.subject = job.subject;
  mail.in_reply_to = job.in_reply_to;
  std::string footer_html;
  if (!footer.empty()) {
    // The body loses its trailing white space first, so the gap before the signature line is the
    // same however the text ended: "Hi\n\n" with footer "F" becomes "Hi\n\n--\nF". Without a
    // footer the body is passed on untouched.
    mail.body = std::string(core::trim_white_space_end(job.body)) + "\n\n--\n" + footer;
    footer_html =
        "<br><br><div style=\"font-size:11px;color:#777\">" + text_to_outreach_html(footer) + "</div>";
  } else {
    mail.body = job.body;
  }
  // The HTML is built from job.body and not from mail.body, which already holds the plain footer;
  // otherwise the footer would appear twice.
  if (signature) mail.html = text_to_outreach_html(job.body) + "<br><br>" + *signature + footer_html;
  return mail;
}

// Books a delivered touch and, when it went out late, moves the rest of its sequence. It must run
// inside settle_locked, so that the status change and the removal of the hand-over record are
// committed together.
void record_sent(db::Connection& conn, const OutreachJob& job, const std::string& from,
                 const std::string& message_id) {
  const std::int64_t current = core::unix_seconds_now();
  try {
    db::Statement planned = conn.prepare("SELECT send_at FROM sequence_touches WHERE id=?1");
    planned.bind_all(job.touch);
    if (planned.step()) {
      const std::optional<std::int64_t> send_at = planned.column_optional_int(0);
      // Lateness is measured against the planned time, not against the previous attempt, so a
      // touch that went through several retries can also pass this limit. A touch without a
      // planned time moves nothing.
      if (send_at && current - *send_at >= kLateAfter) {
        const std::int64_t lateness = current - *send_at;
        // Lateness is rounded up to whole days so the later touches keep their time of day. 43,201
        // s late gives (43201 + 86399) / 86400 = 1 day; exactly 86,400 s is still 1 day, and
        // 86,401 s is 2 days.
        const std::int64_t shift = (lateness + kDay - 1) / kDay * kDay;
        // Only touches still 'scheduled' and planned strictly after this one move, all by the same
        // shift, so their spacing is kept. The weekend step has to come after it, because it looks
        // at the new dates: a touch that lands on Saturday goes on by 172,800 s and one on Sunday
        // by 86,400 s, both to Monday.
        try_run_one(conn,
                    "UPDATE sequence_touches SET send_at = send_at + ?2 WHERE sequence_id=?1 AND "
                    "status='scheduled' AND send_at > ?3",
                    job.sequence, shift, *send_at);
        // The weekend is the person's own: the computer's local time decides it.
        try_run_one(conn,
                    "UPDATE sequence_touches SET send_at = send_at + CASE strftime('%w', send_at, "
                    "'unixepoch', 'localtime') WHEN '6' THEN 172800 WHEN '0' THEN 86400 ELSE 0 END WHERE "
                    "sequence_id=?1 AND status='scheduled' AND send_at > ?2",
                    job.sequence, *send_at);
      }
    }
  } catch (const core::AppError&) {
  }
  // An empty message_id is stored as NULL. prepare_touch treats that as unknown and looks for the
  // Sent copy instead when a later touch needs something to answer.
  try_run_one(conn,
              "UPDATE sequence_touches SET status='sent', sent_at=?2, sent_from=?3, message_id=NULLIF(?4,'') "
              "WHERE id=?1",
              job.touch, current, from, message_id);
  // `last` was worked out at the claim, when no other touch of the sequence was 'scheduled' or
  // 'failed'. The sequence and the lead are then closed in the same transaction as the touch.
  if (job.last) {
    try_run_one(conn, "UPDATE sequences SET status='done' WHERE id=?1", job.sequence);
    try_run_one(conn, "UPDATE leads SET status='done' WHERE id=?1", job.lead);
  }
  clear_record(conn, job.touch);
}

// Turns a failed send into a stored state. A bad address and an unclear hand-over both stop the
// touch for good and pause the sequence, so no later touch follows until someone resumes it;
// anything else marks the touch 'failed' with a time before which it is not tried again.
void record_failure(db::Db& db, const OutreachJob& job, const std::string& from, const core::AppError& error,
                    bool handed_over) {
  const std::string& text = error.text();
  const std::string touch = id_text(job.touch);
  switch (classify_send_failure(error, handed_over)) {
    case SendFailure::Address:
      settle_locked(db, [&](db::Connection& conn) {
        try_run_one(
            conn,
            "UPDATE sequence_touches SET status='stopped', last_error=?2, attempted_from=?3 WHERE id=?1",
            job.touch, kAddressFailureText, from);
        // The status condition keeps a sequence that has meanwhile become paused or done as it is.
        try_run_one(conn, "UPDATE sequences SET status='paused' WHERE id=?1 AND status='active'",
                    job.sequence);
        clear_record(conn, job.touch);
      });
      core::append_debug_log("outreach stopped (touch " + touch +
                             "): the buyer's address could not be read, so it was not sent \u2014 " + text);
      return;
    case SendFailure::HandedOver:
      settle_locked(db, [&](db::Connection& conn) {
        // Unlike the address case this counts as an attempt, since the mail reached the server.
        // The touch is not set to 'failed', because due_touch would pick it up again and the buyer
        // could get the same mail twice.
        try_run_one(conn,
                    "UPDATE sequence_touches SET status='stopped', last_error=?2, attempted_from=?3, "
                    "attempts=COALESCE(attempts,0)+1 WHERE id=?1",
                    job.touch, kHeldHandOverText, from);
        try_run_one(conn, "UPDATE sequences SET status='paused' WHERE id=?1 AND status='active'",
                    job.sequence);
        clear_record(conn, job.touch);
      });
      core::append_debug_log("outreach held (touch " + touch +
                             "): the server went quiet mid-transfer, so it may have been delivered; sequence "
                             "paused for a person to check Sent: " +
                             text);
      return;
    case SendFailure::Retry:
      break;
  }
  std::int64_t attempt = 1;
  std::int64_t delay = leads::touch_retry_delay(attempt);
  // The attempt number is read and written under the same lock. A touch whose attempts column is
  // NULL or 0 gets attempt 1, one with 2 gets attempt 3, and that number picks the delay.
  // due_touch passes over the touch until retry_after has been reached.
  settle_locked(db, [&](db::Connection& conn) {
    try {
      db::Statement read = conn.prepare("SELECT COALESCE(attempts,0) + 1 FROM sequence_touches WHERE id=?1");
      read.bind_all(job.touch);
      if (read.step()) attempt = read.column_int(0);
    } catch (const core::AppError&) {
      attempt = 1;
    }
    delay = leads::touch_retry_delay(attempt);
    try_run_one(conn,
                "UPDATE sequence_touches SET status='failed', attempts=?2, last_error=?3, retry_after=?4, "
                "attempted_from=?5 WHERE id=?1",
                job.touch, attempt, std::string(core::cut_chars(text, kLastErrorChars)),
                core::unix_seconds_now() + delay, from);
    clear_record(conn, job.touch);
  });
  delay = leads::touch_retry_delay(attempt);
  core::append_debug_log("outreach send failed (touch " + touch + ", attempt " + id_text(attempt) +
                         ", next try in " + id_text(delay) + "s): " + text);
}

}  // namespace

TouchSending desk_touch_sending(core::AppHandle& app) {
  std::shared_ptr<mail::compose::SendHooks> holder;
  // The account loader and the services come from the hooks published for the app; only the send
  // step is fixed here, as an SMTP send. Callers that need another way to send fill their own
  // TouchSending.
  const mail::compose::SendHooks& hooks = mail::compose::published_send_hooks(app, holder);
  TouchSending out;
  out.load_account = hooks.load_account;
  out.services = hooks.services;
  out.send = [](const mail::compose::SendAccount& account, const mail::compose::OutgoingMail& mail,
                const mail::compose::SendServices& services) {
    return mail::compose::send_mail_smtp(account, mail, services);
  };
  return out;
}

// The order of the tests decides. Address errors come first, even when the mail was handed over,
// because asking again cannot mend them. Then come the signs that the mail may have arrived, and
// only what is left may be retried. The phrases are matched against lower-cased text, so a new
// entry must be written in lower case.
SendFailure classify_send_failure(const core::AppError& error, bool handed_over) {
  static constexpr std::array<std::string_view, 6> kAddressPhrases = {
      "without a recipient", "no valid recipients", "invalid email address",
      "invalid mailbox",     "missing domain",      "missing user"};
  const std::string lower = core::ascii_lower(error.text());
  for (std::string_view phrase : kAddressPhrases)
    if (contains(lower, phrase)) return SendFailure::Address;
  // A server without SMTPUTF8 never takes an address beyond ASCII: asking again every six hours
  // changes nothing.
  if (contains(lower, "does not accept international (non-ascii) addresses")) return SendFailure::Address;
  // The sender's own check of the To field, made before any connection.
  if (contains(lower, "refusing to send: not a valid address")) return SendFailure::Address;
  if (contains(lower, "refusing to send: the to field holds")) return SendFailure::Address;
  if (permanent_recipient_refusal(error)) return SendFailure::Address;
  // This text alone is enough, even when `handed_over` is false: a transfer that timed out leaves
  // open whether the server took the mail.
  if (contains(error.text(), "sending the message did not finish within")) return SendFailure::HandedOver;
  // After the hand-over an explicit refusal is still an answer: the server did not take the mail,
  // so a retry cannot duplicate it. Any other error, such as a dropped connection, leaves the
  // outcome open and must not be retried by itself.
  if (handed_over && error.reason() != core::ErrorReason::Rejected) return SendFailure::HandedOver;
  return SendFailure::Retry;
}

// Finds the one touch of a sequence that may go now, or nothing, also when the query fails.
// Touches in 'sending', 'sent' or 'stopped' are not considered, so every path that gives up a
// claim has to write the status back.
std::optional<std::int64_t> due_touch(db::Connection& conn, std::int64_t sequence, std::int64_t now) {
  try {
    db::Statement read = conn.prepare(
        "SELECT id, COALESCE(retry_after,0) FROM sequence_touches WHERE sequence_id=?1 AND status IN "
        "('scheduled','failed') AND send_at <= ?2 ORDER BY send_at ASC, step ASC LIMIT 1");
    read.bind_all(sequence, now);
    if (!read.step()) return std::nullopt;
    // Only the earliest open touch is examined. If step 1 failed and may be retried in 600 s, a
    // step 2 that is already due waits as well, which keeps the mails of a sequence in order.
    if (read.column_int(1) > now) return std::nullopt;
    return read.column_int(0);
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

std::string no_inbox_line(std::int64_t touch, std::string_view address, std::string_view mailbox,
                          const std::optional<std::string>& agent) {
  return "outreach: touch " + id_text(touch) + " to " + std::string(address) +
         " cannot send \u2014 no connected inbox for \"" +
         (mailbox.empty() ? std::string("(no sending address set)") : std::string(mailbox)) + "\"" +
         (agent ? " (agent " + *agent + ")" : std::string(" (this buyer belongs to no agent)")) + "." +
         std::string(22, ' ') + "It stays scheduled and will be retried.";
}

// Works in a fixed order: find the due touch, check the address, take quota, claim, merge the
// text, then thread it. Refusals before the claim leave no touch in 'sending'. A job is appended
// only on Queued, and nothing is sent from here, so the caller may hold the store lock.
TouchTurn prepare_touch(db::Connection& conn, std::int64_t now, const TouchChoice& choice,
                        const TouchCounters& counters, leads::WrittenTo& written,
                        std::vector<OutreachJob>& jobs) {
  const std::optional<std::int64_t> due = due_touch(conn, choice.sequence, now);
  if (!due) return TouchTurn::NotDue;
  const std::int64_t touch = *due;
  std::string subject, body;
  try {
    db::Statement read = conn.prepare("SELECT subject, body FROM sequence_touches WHERE id=?1");
    read.bind_all(touch);
    if (!read.step()) return TouchTurn::NotDue;
    subject = read.column_optional_text(0).value_or("");
    body = read.column_optional_text(1).value_or("");
  } catch (const core::AppError&) {
    return TouchTurn::NotDue;
  }
  // The stored text goes to the sender as the To: a comma or a second address in it would
  // bring a stranger into the conversation, and a NUL or line break is refused by the sender
  // only after the claim. Such an address fails here, once and for good.
  if (!leads::is_plain_lead_address(choice.address)) {
    try_run_one(conn,
                "UPDATE sequence_touches SET status='stopped', last_error=?2, attempted_from=?3 WHERE id=?1",
                touch, kAddressFailureText, choice.mailbox);
    try_run_one(conn, "UPDATE sequences SET status='paused' WHERE id=?1 AND status='active'",
                choice.sequence);
    core::append_debug_log("outreach stopped (touch " + id_text(touch) +
                           "): the buyer's address is not one plain address, so it was not sent");
    return TouchTurn::AddressRefused;
  }
  // Taken only after the address check, so a refused address costs the mailbox nothing from its
  // quota.
  counters.take_unit();

  // Counts the other touches still open; 0 makes this one the last. With three touches of which
  // two are sent, the third finds 0 and closes the sequence once it is sent.
  std::int64_t others = 0;
  try {
    db::Statement open = conn.prepare(
        "SELECT COUNT(*) FROM sequence_touches WHERE sequence_id=?1 AND status IN ('scheduled','failed') AND "
        "id != ?2");
    open.bind_all(choice.sequence, touch);
    if (open.step()) others = open.column_int(0);
  } catch (const core::AppError&) {
    others = 0;
  }

  counters.count_claim(1);
  bool claimed = false;
  try {
    // The status condition makes this the actual claim: if the touch left 'scheduled' or 'failed'
    // since it was read, no row changes, changes() is 0 and the mail is not queued. Without the
    // check the same touch could be queued twice.
    db::Statement claim = conn.prepare(
        "UPDATE sequence_touches SET status='sending', attempted_from=?2 WHERE id=?1 AND status IN "
        "('scheduled','failed')");
    // The mailbox is named at the claim: should the lead be removed while the mail is on the
    // wire, the day's count of that mailbox keeps it.
    claim.bind_all(touch, choice.mailbox);
    claim.run();
    claimed = conn.changes() == 1;
  } catch (const core::AppError&) {
    claimed = false;
  }
  if (!claimed) {
    core::append_debug_log("outreach: couldn't claim touch " + id_text(touch) +
                           " \u2014 not sending this tick");
    return TouchTurn::ClaimLost;
  }

  // Also used further down to merge the subject of the first mail. When the lead cannot be read
  // both stay empty, and the text is merged with empty values.
  std::string name, company;
  try {
    db::Statement lead =
        conn.prepare("SELECT COALESCE(name,''), COALESCE(company,'') FROM leads WHERE id=?1");
    lead.bind_all(choice.lead);
    if (lead.step()) {
      name = lead.column_text(0);
      company = lead.column_text(1);
    }
  } catch (const core::AppError&) {
    name.clear();
    company.clear();
  }
  const std::string merged_subject = fill_outreach_greeting(subject, name, company);
  const std::string merged_body = fill_outreach_greeting(body, name, company);

  const auto unfilled = [](const std::string& text) {
    return contains(text, "{{") || contains(text, "{HOOK}");
  };
  // A writer's stand-in such as "[Calendar Link]" would go out as it stands, like a merge token.
  const bool token = unfilled(merged_subject) || unfilled(merged_body);
  std::string placeholder = bracketed_placeholder(merged_subject);
  if (placeholder.empty()) placeholder = bracketed_placeholder(merged_body);
  if (token || !placeholder.empty()) {
    // Takes the touch out of 'sending' so that due_touch can find it again. No retry_after is set,
    // so a mended text goes out with the next pass that chooses it.
    try_run_one(conn, "UPDATE sequence_touches SET status='failed' WHERE id=?1", touch);
    // Refused again every 45 s until the text is mended: once an hour in the log is enough.
    core::log_throttled(
        "outreach-token-" + id_text(touch),
        "outreach: REFUSING to send touch " + id_text(touch) + " to " + choice.address +
            (token ? " \u2014 unfilled merge token" : " \u2014 unfilled placeholder " + placeholder));
    // Nothing will be sent, so the quota unit and the claim count go back and another sequence can
    // use them in this pass.
    counters.give_back_unit();
    counters.count_claim(-1);
    return TouchTurn::TokenRefused;
  }

  OutreachJob job;
  job.mailbox = choice.mailbox;
  // What was checked above: the address without the blanks or line ends around it, its domain
  // in the ASCII form every server takes ("müller.test" as "xn--mller-kva.test").
  job.to = leads::sendable_address(choice.address);
  job.subject = merged_subject;
  job.body = merged_body;
  job.agent = choice.agent;
  job.touch = touch;
  job.sequence = choice.sequence;
  job.lead = choice.lead;
  job.last = others == 0;

  // Later touches answer the first mail of the sequence, so the lead sees one conversation.
  try {
    // Takes the earliest sent touch, not the latest, so all later mails hang on the same message.
    // If there is none, the job keeps its own subject and answers nothing.
    db::Statement first = conn.prepare(
        "SELECT COALESCE(subject,''), message_id, COALESCE(sent_at,0) FROM sequence_touches WHERE "
        "sequence_id=?1 AND id<>?2 AND status='sent' ORDER BY sent_at ASC, step ASC LIMIT 1");
    first.bind_all(choice.sequence, touch);
    if (first.step()) {
      // The subject the lead saw: stored touches keep their merge tokens, and a thread subject
      // with "{{company}}" in it would go out as it stands.
      const std::string first_subject(
          core::trim_white_space(fill_outreach_greeting(first.column_text(0), name, company)));
      std::string message_id(core::trim_white_space(first.column_optional_text(1).value_or("")));
      const std::int64_t sent_at = first.column_int(2);
      if (!first_subject.empty()) {
        if (message_id.empty()) {
          // Touches sent before Message-IDs were kept: the Sent copy to the lead with that subject.
          db::Statement copy = conn.prepare(
              "SELECT message_id FROM messages WHERE upper(folder) LIKE '%SENT%' AND COALESCE(message_id,'') "
              "<> "
              "'' AND instr(lower(COALESCE(to_addrs,'')), lower(?1)) > 0 AND trim(COALESCE(subject,'')) = ?2 "
              "AND date_ts BETWEEN ?3 - 3600 AND ?3 + 86400 ORDER BY abs(date_ts - ?3) LIMIT 1");
          // The copy must be dated from 3,600 s before to 86,400 s after the stored send time, and
          // the closest one wins. With sent_at 100,000 that is 96,400 to 186,400. The window keeps
          // an older mail with the same subject to the same lead from being taken.
          copy.bind_all(std::string(core::trim_white_space(choice.address)), first_subject, sent_at);
          if (copy.step()) message_id = copy.column_text(0);
        }
        // Subject and In-Reply-To change together or not at all: without a Message-ID the mail
        // goes out under its own subject instead of as a reply to nothing. "Pricing" becomes "Re:
        // Pricing", while "RE: Pricing" stays as it is.
        if (!message_id.empty()) {
          const std::string lower = core::ascii_lower(first_subject);
          job.subject =
              lower.starts_with("re:") || lower.starts_with("re :") ? first_subject : "Re: " + first_subject;
          job.in_reply_to = message_id;
        }
      }
    }
  } catch (const core::AppError&) {
    // The subject may already have been replaced when the error came, so both fields are put back
    // to a mail that stands alone.
    job.subject = merged_subject;
    job.in_reply_to.reset();
  }

  if (choice.first_touch) leads::record_recent_send(written, choice.lead, choice.address, choice.sequence);
  jobs.push_back(std::move(job));
  return TouchTurn::Queued;
}

// Repeats the checks that can have changed since the claim. Gone means the touch row is no longer
// this pass's to write, Stop ends the touch, and Wait returns it to 'scheduled' for a later pass
// to judge. `why` is filled for every answer but Go. Store errors are thrown to may_still_send,
// which treats them as Wait.
LastWord last_word_before_send(db::Connection& conn, const OutreachJob& job, std::int64_t messages_seen,
                               std::string& why) {
  db::Statement read = conn.prepare(
      "SELECT t.status, s.status, COALESCE(l.outcome,''), l.replied_at IS NOT NULL, COALESCE(l.status,''), "
      "COALESCE(l.email,''), COALESCE(l.agent_id,''), l.id IS NULL FROM sequence_touches t LEFT JOIN "
      "sequences s ON s.id = "
      "t.sequence_id LEFT JOIN leads l ON l.id = s.lead_id WHERE t.id = ?1");
  read.bind_all(job.touch);
  if (!read.step()) {
    why = "the touch was removed";
    return LastWord::Gone;
  }
  // 'sending' is what the claim wrote. Any other status was set by someone else in the meantime
  // and must not be overwritten, hence Gone and not Stop.
  if (read.column_text(0) != "sending") {
    why = "the touch was stopped";
    return LastWord::Gone;
  }
  const std::optional<std::string> sequence = read.column_optional_text(1);
  // The outer joins keep the row when the sequence or the lead has been deleted; a NULL sequence
  // status or a missing lead id shows it.
  if (!sequence || read.column_int(7) != 0) {
    why = "its sequence was removed";
    return LastWord::Stop;
  }
  if (*sequence == "paused") {
    why = "its sequence was paused";
    return LastWord::Wait;
  }
  if (*sequence != "active") {
    why = "its sequence was " + *sequence;
    return LastWord::Stop;
  }
  const std::string outcome = read.column_text(2);
  if (outcome == "won" || outcome == "not_interested" || outcome == "archived") {
    why = "the buyer's outcome is now " + outcome;
    return LastWord::Wait;
  }
  if (read.column_int(3) != 0 || read.column_text(4) == "bounced") {
    why = read.column_int(3) != 0 ? "the buyer has replied" : "the buyer's address bounced";
    return LastWord::Wait;
  }
  const std::string stored = read.column_text(5);
  const std::string address = leads::normalise_address(stored);
  // The stored address goes through sendable_address first because job.to did at the claim.
  // Otherwise an address at "müller.test" would differ from its own "xn--mller-kva.test" form and
  // look changed on every pass.
  if (leads::normalise_address(leads::sendable_address(stored)) != leads::normalise_address(job.to)) {
    why = "the buyer's address was changed";
    return LastWord::Wait;
  }
  const std::string agent = read.column_text(6);
  read.reset();
  if (!agent.empty()) {
    db::Statement paused = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM settings WHERE key = 'outreach_paused:agent:' || ?1 AND "
        "value = '1')");
    paused.bind_all(agent);
    if (paused.step() && paused.column_int(0) != 0) {
      why = "its agent was paused";
      return LastWord::Wait;
    }
  }
  std::string domain = leads::email_domain(address);
  // Emptying the domain switches off each domain comparison below, so that only the exact address
  // counts. Otherwise one rejection at a domain shared by unrelated people would hold back all of
  // them.
  if (!leads::is_company_domain(domain)) domain.clear();
  db::Statement listed = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM lead_rejections WHERE lower(email) = ?1 OR (?2 <> '' AND lower(domain) = "
      "?2))");
  listed.bind_all(address, domain);
  if (listed.step() && listed.column_int(0) != 0) {
    why = "the buyer or their company was put on the do-not-contact list";
    return LastWord::Wait;
  }
  if (!domain.empty() && leads::company_domain_block(conn, domain)) {
    why = "someone at the buyer's company was closed";
    return LastWord::Wait;
  }
  db::Statement wrote = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM messages WHERE id > ?1 AND folder = 'INBOX' AND (instr(lower(COALESCE("
      "from_addr,'')), ?2) > 0 OR (?3 <> '' AND lower(COALESCE(from_addr,'')) LIKE '%@' || ?3)))");
  // Only messages with an id above `messages_seen` count, as the older ones were there when that
  // mark was taken: with 500 as the mark, message 501 holds the mail back and 500 does not.
  wrote.bind_all(messages_seen, address, domain);
  if (wrote.step() && wrote.column_int(0) != 0) {
    why = "mail from the buyer or their company arrived";
    return LastWord::Wait;
  }
  return LastWord::Go;
}

namespace {

// The last word on `job`, with what it leaves written; true when the job may go. A look that
// cannot be made sends nothing: the touch waits for the next pass.
bool may_still_send(db::Db& db, const OutreachJob& job, std::int64_t messages_seen) {
  std::string why;
  LastWord word = LastWord::Wait;
  try {
    // The look and the status write share one hold of the lock, so nothing can change the touch
    // between them. The writes still ask for 'sending', which leaves a touch alone that has moved
    // on.
    db::lock_db(db, [&](db::Connection& conn) {
      try {
        word = last_word_before_send(conn, job, messages_seen, why);
      } catch (const core::AppError& e) {
        why = "its sequence could not be read: " + e.text();
        word = LastWord::Wait;
      }
      if (word == LastWord::Wait)
        try_run_one(conn, "UPDATE sequence_touches SET status='scheduled' WHERE id=?1 AND status='sending'",
                    job.touch);
      if (word == LastWord::Stop)
        try_run_one(conn, "UPDATE sequence_touches SET status='stopped' WHERE id=?1 AND status='sending'",
                    job.touch);
    });
  } catch (const core::AppError& e) {
    why = "the store could not be read: " + e.text();
    word = LastWord::Gone;
  }
  if (word == LastWord::Go) return true;
  core::append_debug_log("outreach: touch " + id_text(job.touch) + " to " + job.to + " not sent — " + why +
                         " after this pass chose it");
  return false;
}

}  // namespace

// Sends the jobs one after another in list order and answers true when at least one went out.
// Account and footer are read once per mailbox and call, while the last look is made for each job
// just before its send, because earlier sends take time in which a reply or a pause can arrive.
bool send_outreach_jobs(db::Db& db, const TouchSending& sending, const std::vector<OutreachJob>& jobs,
                        std::int64_t messages_seen) {
  std::map<std::string, MailboxAccount> accounts;
  std::map<std::string, std::string> footers;
  bool sent = false;
  for (const OutreachJob& job : jobs) {
    auto account_at = accounts.find(job.mailbox);
    if (account_at == accounts.end())
      account_at = accounts.emplace(job.mailbox, read_mailbox_account(db, sending, job.mailbox)).first;
    auto footer_at = footers.find(job.mailbox);
    if (footer_at == footers.end())
      footer_at = footers.emplace(job.mailbox, read_footer(db, job.mailbox)).first;
    const MailboxAccount& from = account_at->second;

    if (!from.account) {
      // The claim left the touch in 'sending', which due_touch does not pick up, so it has to be
      // put back or it would never be tried again.
      quietly_locked(db, [&](db::Connection& conn) {
        try_run_one(conn, "UPDATE sequence_touches SET status='scheduled' WHERE id=?1", job.touch);
      });
      core::log_throttled("outreach-no-inbox-" + id_text(job.touch),
                          no_inbox_line(job.touch, job.to, job.mailbox, job.agent));
      continue;
    }
    if (!may_still_send(db, job, messages_seen)) continue;
    const mail::compose::SendAccount& account = *from.account;
    const mail::compose::OutgoingMail mail = compose(job, footer_at->second, from.signature);

    bool handed_over = false;
    // A copy for this job, because the callback set on it refers to locals of this round of the
    // loop; the services in `sending` stay unchanged for the next one.
    mail::compose::SendServices services = sending.services;
    // Every byte is with the server once this runs; until the outcome is written, the record
    // tells the next start that the mail may already have arrived.
    services.at_end_of_data = [&](const std::string& message_id) {
      db::lock_db(db, [&](db::Connection& conn) {
        db::record_send_handover(conn, kTouchRoad, job.touch, message_id, account.email,
                                 core::unix_seconds_now());
      });
      handed_over = true;
    };
    std::string message_id;
    try {
      // Thrown inside the try so that a missing sender takes the same road as a failed send: it
      // matches no address phrase and nothing was handed over, so the touch is booked as a retry.
      if (!sending.send) throw core::AppError::other("sending mail is not available yet");
      message_id = sending.send(account, mail, services);
    } catch (const core::AppError& e) {
      record_failure(db, job, account.email, e, handed_over);
      continue;
    }
    sent = true;
    // Books the address of the account that really sent, not the mailbox name in the job, together
    // with the removal of the hand-over record.
    settle_locked(db, [&](db::Connection& conn) { record_sent(conn, job, account.email, message_id); });
  }
  return sent;
}

}  // namespace taveno::outreach
