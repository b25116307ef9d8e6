/*
 * Finds calendar parts in mail, copies their events into one calendar per account, and answers a
 * single invitation by mail. The scan reads its candidates under the store lock, lets go of it
 * while one pool task per account fetches the messages, merges what came back, and locks again to
 * write the calendar rows before store_reads takes the events. The answer command likewise keeps
 * its network work outside the lock, and sends the reply before it touches the calendar. The scan,
 * the look-up and the answer all get their texts from invite_parts_of_message.
 */
#include "calendar/invites.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "calendar/calendar_store.hpp"
#include "calendar/ical.hpp"
#include "calendar/recurrence.hpp"
#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/command_args.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/rows_messages.hpp"
#include "mail/compose/mime_writer.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/message/message_moved.hpp"
#include "mail/message/source_fetch.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::calendar {

namespace {

// What one pool task needs, copied out of the store so that the task runs without a connection.
// The candidates are folder and uid pairs, newest message first.
struct AccountScan {
  mail::MailAccount account;
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  IcsWindow window;
};

// The account id is set even when nothing was read, because the merged reads are matched to their
// calendar rows through it.
struct ScanResult {
  std::int64_t account_id = 0;
  // One read per message that holds calendar texts, newest message first.
  std::vector<ExpandedEvents> reads;
};

constexpr const char* kScanLog = "sync_email_invites: ";

// The scan and the answer command both build the row here, so an accepted meeting goes to the same
// url the scan writes to.
CalendarRow invites_calendar(std::int64_t account_id) {
  return {invites_url(account_id), account_id, "Invites", std::nullopt, false};
}

std::vector<AccountScan> read_candidates(db::Connection& conn, std::int64_t now) {
  // The ids are collected first and their statement closed, so that no walk over accounts is open
  // while the loop below runs other queries on the connection.
  std::vector<std::int64_t> ids;
  {
    db::Statement stmt = conn.prepare("SELECT id FROM accounts");
    while (stmt.step()) ids.push_back(stmt.column_int(0));
  }
  std::vector<AccountScan> scans;
  // With the limits bound below, a message 100 days old qualifies only if it has attachments, and
  // one 10 days old qualifies either way. The descending order makes the LIMIT drop the oldest
  // messages.
  db::Statement stmt = conn.prepare(
      "SELECT folder, uid FROM messages WHERE account_id=?1 AND folder='INBOX' AND "
      "((has_attach=1 AND date_ts > ?2) OR date_ts > ?3) ORDER BY date_ts DESC LIMIT ?4");
  for (std::int64_t id : ids) {
    AccountScan scan;
    scan.window = import_window(now);
    try {
      scan.account = mail::load_account(conn, id);
    } catch (const core::AppError&) {
      // An account that cannot be loaded is left out; the others are still scanned.
      continue;
    }
    // The one prepared statement serves each account in turn, so it is reset before the next
    // values are bound.
    stmt.reset();
    stmt.bind_all(id, now - kInviteAttachedSeconds, now - kInviteRecentSeconds, kInviteCandidates);
    while (stmt.step()) scan.candidates.push_back(db::read_folder_uid_row(stmt));
    if (!scan.candidates.empty()) scans.push_back(std::move(scan));
  }
  return scans;
}

ScanResult scan_account(const AccountScan& scan) {
  ScanResult result{scan.account.id, {}};
  for (const auto& [folder, uid] : scan.candidates) {
    // The try is inside the loop so that a failure costs one message and not the rest of the
    // account.
    try {
      // A message may carry its invitation twice (a calendar part and an .ics file): one read.
      std::string texts;
      // The line break keeps the last line of one text apart from the first line of the next. In
      // the joined text both copies gather under one UID when it is expanded.
      for (const std::string& text : invite_parts_of_message(scan.account, folder, uid))
        texts.append(text).append("\n");
      if (texts.empty()) continue;
      ExpandedEvents read = expand_ics_events(texts, scan.window, kMaxStoredInstances);
      log_cut_series(kScanLog, read);
      if (read.skipped > 0)
        core::append_debug_log(std::string(kScanLog) + "message " + std::to_string(uid) + " of account " +
                               std::to_string(scan.account.id) + " holds more than " +
                               std::to_string(kMaxStoredInstances) + " events; stored the first " +
                               std::to_string(kMaxStoredInstances) + ", " + std::to_string(read.skipped) +
                               " more left out");
      result.reads.push_back(std::move(read));
    } catch (const core::AppError&) {
      // A moved, unreadable or unreachable message only shrinks what the scan finds.
    }
  }
  return result;
}

// Runs the scan as a pool task. The future always completes: a task that ends in a fault (the
// pool logs it) answers no events instead of leaving the command waiting.
std::future<ScanResult> start_scan(AccountScan scan) {
  auto promise = std::make_shared<std::promise<ScanResult>>();
  std::future<ScanResult> future = promise->get_future();
  core::command_pool().submit([promise, scan = std::move(scan)]() mutable {
    // The destructor runs on each way out of the task, also while an exception unwinds. If given
    // is still false by then, it fills the promise with an empty result, so the get in
    // sync_email_invites returns.
    struct Answer {
      std::shared_ptr<std::promise<ScanResult>> promise;
      std::int64_t account_id;
      bool given = false;
      ~Answer() {
        if (!given) promise->set_value(ScanResult{account_id, {}});
      }
    } answer{promise, scan.account.id};
    ScanResult result = scan_account(scan);
    // Set before the value is handed over so that the destructor does not fill the promise again:
    // a second set_value throws, and an exception leaving a destructor ends the program.
    answer.given = true;
    promise->set_value(std::move(result));
  });
  return future;
}

// The first text that holds a VEVENT and names one organiser address (a list of several would
// make the user's account write to everyone the mail names).
std::optional<std::string> single_organizer(const std::string& text) {
  const std::optional<std::string> value = ics_property(text, "ORGANIZER");
  if (!value) return std::nullopt;
  std::string address = ics_mailto(*value);
  // This address becomes the recipient of the reply, so anything but one plain address counts as
  // no organiser.
  if (!mail::compose::is_plain_address(address)) return std::nullopt;
  return address;
}

// The first DTSTART or DTEND line inside the first VEVENT: a VTIMEZONE before it carries rule
// lines of the same names that would tell the organiser another time.
std::string event_line(const std::string& text, std::string_view name) {
  std::string_view block(text);
  if (const std::size_t begin = block.find("BEGIN:VEVENT"); begin != std::string_view::npos)
    block = block.substr(begin);
  if (const std::size_t end = block.find("END:VEVENT"); end != std::string_view::npos)
    block = block.substr(0, end);
  // A missing property gives an empty string, and a text without the BEGIN marker is searched from
  // its start.
  return ics_property_line(block, name).value_or("");
}

// partstat goes into the calendar reply and, in lower case, into the mail's body; verb opens its
// subject.
struct Decision {
  const char* partstat;
  const char* verb;
};

// The match is exact and in lower case, so "Accept" gives nothing and the answer command refuses
// it.
std::optional<Decision> decision_of(const std::string& decision) {
  if (decision == "accept") return Decision{"ACCEPTED", "Accepted"};
  if (decision == "tentative") return Decision{"TENTATIVE", "Tentatively accepted"};
  if (decision == "decline") return Decision{"DECLINED", "Declined"};
  return std::nullopt;
}

}  // namespace

std::vector<std::string> invite_parts_of_message(const mail::MailAccount& account, const std::string& folder,
                                                 std::int64_t uid) {
  const std::vector<std::string> sources = mail::message::fetch_message_source(
      mail::message::kSourceDownloadLimit, account, folder, mail::server_uid(uid), true);
  // One uid is asked for, so the first source is the message. An empty answer has to be turned
  // away here, as front on an empty vector is undefined.
  if (sources.empty()) throw mail::message::message_moved_error(uid, folder);
  return core::imap_error_with_causes([&] { return mail::parse::calendar_texts(sources.front()); });
}

std::int64_t sync_email_invites(db::Db& db) {
  const std::int64_t now = core::clock().now_seconds();
  std::vector<AccountScan> scans =
      db::lock_db(db, [&](db::Connection& conn) { return read_candidates(conn, now); });
  std::vector<std::future<ScanResult>> running;
  running.reserve(scans.size());
  // Every task is started before the first get below, which is what lets the accounts run side by
  // side.
  for (AccountScan& scan : scans) running.push_back(start_scan(std::move(scan)));
  std::vector<ScanResult> results;
  for (std::future<ScanResult>& f : running) results.push_back(f.get());

  // Per account one read: each meeting as its latest revision holds it, at most the bound.
  std::vector<ExpandedEvents> merged;
  merged.reserve(results.size());
  for (const ScanResult& result : results) {
    // The reads come newest message first. For a UID found in several, the higher sequence wins,
    // and on a tie the newest message does: sequence 2 in an older mail beats 1 in a newer one.
    merged.push_back(latest_of(result.reads));
    ExpandedEvents& read = merged.back();
    // latest_of has already summed what the single messages left out, and scan_account has logged
    // that. If the messages skipped 5 and the merge cuts 3 more, the log line below says 3 while
    // the calendar's note says 8.
    const std::size_t by_messages = read.skipped;
    keep_at_most(read, kMaxStoredInstances);
    if (read.skipped > by_messages)
      core::append_debug_log(std::string(kScanLog) + "the invitations of account " +
                             std::to_string(result.account_id) + " hold more than " +
                             std::to_string(kMaxStoredInstances) + " events; stored the first " +
                             std::to_string(kMaxStoredInstances) + ", " +
                             std::to_string(read.skipped - by_messages) + " more left out");
  }
  std::vector<CalendarRead> writes = db::lock_db(db, [&](db::Connection& conn) {
    std::vector<CalendarRead> calendars;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // An account with no events gets no calendar row here, and an existing row keeps its sync
      // time and note. A scan whose fetches all failed ends the same way.
      if (merged[i].held.empty()) continue;
      const std::int64_t id =
          upsert_calendar(conn, invites_calendar(results[i].account_id), CalendarRefresh::Account, now);
      std::optional<std::string> note;
      if (merged[i].skipped > 0) note = bound_note("The invitations in this mailbox hold", merged[i].skipped);
      set_calendar_sync_note(conn, id, note);
      // The entry points into merged, which must not grow from here on and must outlive the
      // store_reads call.
      calendars.push_back({id, &merged[i]});
    }
    return calendars;
  });
  return store_reads(db, "invitation scan", writes);
}

nlohmann::ordered_json sync_email_invites_command(const core::Args&, core::Ctx& ctx) {
  return sync_email_invites(*mail::published_store(ctx));
}

nlohmann::ordered_json message_invite_command(const core::Args& args, core::Ctx& ctx) {
  const std::string& folder = args.text("folder");
  const std::int64_t uid = args.integer("uid");
  // Loaded outside the try below, so an account that cannot be loaded is an error for the caller,
  // while an unreadable message is answered with null.
  const mail::MailAccount account = db::lock_db(
      ctx.db(), [&](db::Connection& conn) { return mail::load_account(conn, args.integer("accountId")); });
  std::vector<std::string> texts;
  try {
    texts = invite_parts_of_message(account, folder, uid);
  } catch (const core::AppError&) {
    // Whatever keeps the message from being read, the bar simply does not show.
  }
  for (const std::string& text : texts) {
    if (text.find("BEGIN:VEVENT") == std::string::npos) continue;
    const std::string method = core::ascii_lower(ics_property(text, "METHOD").value_or(""));
    // A text without a METHOD counts as a request; others, such as CANCEL or REPLY, offer nothing
    // to answer.
    if (!method.empty() && method != "request") continue;
    const std::optional<std::string> organizer = single_organizer(text);
    if (!organizer) continue;
    const InviteInfo info{ics_property(text, "SUMMARY").value_or("Invitation"), *organizer};
    return nlohmann::ordered_json{{"summary", info.summary}, {"organizer", info.organizer}};
  }
  return nullptr;
}

nlohmann::ordered_json rsvp_invite_command(const core::Args& args, core::Ctx& ctx) {
  // Checked first, so an unknown word fails before anything is fetched or sent.
  const std::optional<Decision> decision = decision_of(args.text("decision"));
  if (!decision) throw core::AppError::other(kUnknownDecisionText);
  const std::int64_t account_id = args.integer("accountId");
  db::Db& db = ctx.db();
  std::string full_name;
  const mail::MailAccount account = db::lock_db(db, [&](db::Connection& conn) {
    mail::MailAccount loaded = mail::load_account(conn, account_id);
    // The name only words the mail, so a failed settings query leaves it empty and the account's
    // address stands in for it.
    try {
      db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key='full_name'");
      if (stmt.step()) full_name = stmt.column_text(0);
    } catch (const core::AppError&) {
      full_name.clear();
    }
    return loaded;
  });

  const std::vector<std::string> texts =
      invite_parts_of_message(account, args.text("folder"), args.integer("uid"));
  const std::string* chosen = nullptr;
  for (const std::string& text : texts) {
    if (text.find("BEGIN:VEVENT") != std::string::npos) {
      chosen = &text;
      break;
    }
  }
  if (chosen == nullptr) throw core::AppError::other(kNoInviteText);
  const std::optional<std::string> organizer = single_organizer(*chosen);
  if (!organizer) throw core::AppError::other(kNoOrganizerText);

  const std::string uid = ics_property(*chosen, "UID").value_or("");
  const std::string summary = ics_property(*chosen, "SUMMARY").value_or("Invitation");
  // The reply repeats the sequence of the invitation it answers; 0 is the iCalendar default when
  // the property is absent.
  const std::string sequence = ics_property(*chosen, "SEQUENCE").value_or("0");
  const std::string reply = ics_reply_text(uid, ics_utc_stamp(core::clock().now_seconds()), *organizer,
                                           decision->partstat, account.email, summary, sequence,
                                           event_line(*chosen, "DTSTART"), event_line(*chosen, "DTEND"));

  const std::string name = core::trim_white_space(full_name).empty() ? account.email : full_name;
  mail::compose::OutgoingMail mail;
  mail.to = *organizer;
  // Accepting "Lunch" gives the subject "Accepted: Lunch" and a body that ends in: has responded
  // "accepted" to "Lunch".
  mail.subject = std::string(decision->verb) + ": " + summary;
  mail.body =
      name + " has responded \"" + core::ascii_lower(decision->partstat) + "\" to \"" + summary + "\".";
  // The method parameter is how calendar programs tell an answer from an invitation.
  mail.attachments.push_back(
      {"invite.ics", "text/calendar; method=REPLY; charset=utf-8", core::base64_encode(reply)});
  mail::compose::send_mail_smtp(account, mail, mail::compose::default_send_hooks().services);

  // The string_view makes this compare text; two plain char pointers would compare addresses.
  // Declining writes nothing to the store.
  if (std::string_view(decision->partstat) == "DECLINED") return nullptr;
  const ExpandedEvents read =
      expand_ics_events(*chosen, import_window(core::clock().now_seconds()), kMaxStoredInstances);
  log_cut_series("rsvp_invite: ", read);
  // The reply went out; a store that fails now only misses the calendar entry.
  try {
    const std::int64_t calendar_id = db::lock_db(db, [&](db::Connection& conn) {
      const std::int64_t id = upsert_calendar(conn, invites_calendar(account_id), CalendarRefresh::Account,
                                              core::clock().now_seconds());
      // With an empty uid the series pattern below would be a bare underscore and match unrelated
      // entries.
      if (!uid.empty()) {
        // Accepting a meeting brings back what the user had deleted of it, a repeating one's
        // instances too.
        const bool series = std::any_of(read.held.begin(), read.held.end(),
                                        [&](const HeldUid& h) { return h.uid == uid && h.series; });
        // This must come before store_reads, which skips dismissed uids. A failure here is dropped
        // so that the calendar id is still returned and the storing goes on.
        try {
          // Instances are named by the uid, an underscore and a time stamp. For uid abc the first
          // 4 characters must be abc_, so abc_20300105 goes and abcd_20300105 stays. Comparing a
          // substr, unlike LIKE, gives underscores and percent signs in a uid no special meaning.
          db::Statement undismiss = conn.prepare(
              series
                  ? "DELETE FROM dismissed_events WHERE uid=?1 OR substr(uid, 1, length(?1) + 1) = ?1 || '_'"
                  : "DELETE FROM dismissed_events WHERE uid=?1");
          undismiss.bind(1, uid);
          undismiss.run();
        } catch (const core::AppError&) {
        }
      }
      return id;
    });
    store_reads(db, "invitation answer", {{calendar_id, &read}});
  } catch (const core::AppError& e) {
    // The failure reaches only the log; the command still answers null, as it does after a full
    // success.
    core::append_debug_log("rsvp_invite: the reply was sent; storing the meeting failed: " + e.text());
  }
  return nullptr;
}

}  // namespace taveno::calendar
