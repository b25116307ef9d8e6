/*
 * Answers new INBOX mail with the user's out-of-office text. The settings are read once per pass
 * into a snapshot, cheap tests on sender, subject and date thin out the items, and one header
 * fetch for those left rules out automatic and list mail. Each remaining sender is claimed in
 * ooo_sent before the reply goes out, and that row carries the cooldown from one pass to the next.
 * The store lock is taken for the snapshot and for each claim, and is released before headers are
 * fetched or mail is sent.
 */
#include "mail/sync/ooo_replies.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/sqlite.hpp"
#include "mail/auto_reply.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/message/source_fetch.hpp"
#include "mail/parse/parsed_body.hpp"
#include "mail/sync/inbox_rules.hpp"

namespace taveno::mail::sync {
namespace {

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kMaxCooldownDays = 90;
constexpr const char* kDefaultSubject = "Out of the office";

// Local parts that hold any of these are machines.
constexpr std::string_view kMachineMarks[] = {"noreply",      "no-reply",     "no_reply",     "no.reply",
                                              "donotreply",   "do-not-reply", "do_not_reply", "mailer-daemon",
                                              "mailerdaemon", "mail-daemon"};
// Local parts equal to any of these are machines or lists.
constexpr std::string_view kMachineNames[] = {
    "postmaster",  "daemon",      "bounce",     "bounces",       "bounce-notification", "root",
    "nobody",      "listserv",    "majordomo",  "abuse",         "notification",        "notifications",
    "newsletter",  "newsletters", "automailer", "autoresponder", "auto-reply",          "autoreply",
    "unsubscribe", "bulkmail",    "noc"};

std::string trimmed_lower(std::string_view text) {
  return core::unicode_lower(core::trim_white_space(text));
}

// The first word of a header value: before any parameter, comment or blank, lower-cased.
std::string first_token(std::string_view value) {
  const std::string text = trimmed_lower(value);
  const std::size_t end = text.find_first_of(";( \t\r\n");
  // Without a delimiter, end is npos and the whole text is kept; "auto-replied; x=1" gives
  // "auto-replied".
  return text.substr(0, end);
}

// What one pass needs from the store, copied so that the lock can be let go. An empty on_since
// sets no lower limit on the date of the mail.
struct ReplySettings {
  db::OooConfig config;
  std::optional<std::int64_t> on_since;
  std::int64_t created_at = 0;
  std::set<std::string> own_addresses;
};

// Steps 2 to 4 under one hold of the store lock; nullopt ends the step without replies.
std::optional<ReplySettings> read_settings(db::Db& db, std::int64_t account_id, std::int64_t now) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) -> std::optional<ReplySettings> {
      ReplySettings out;
      try {
        db::Statement stmt = conn.prepare("SELECT value FROM settings WHERE key='ooo_config'");
        if (!stmt.step()) return std::nullopt;
        const std::optional<std::string> text = stmt.column_optional_text(0);
        if (!text) return std::nullopt;
        out.config = db::parse_ooo_config(*text);
        out.on_since = db::read_ooo_on_since(*text);
      } catch (const std::exception&) {
        return std::nullopt;  // missing or unreadable: replies are off
      }
      const db::OooConfig& c = out.config;
      if (!c.on || core::trim_white_space(c.body).empty()) return std::nullopt;
      // A bound of 0 is open, and both ends are inclusive: with start 100 and end 200, replies go
      // out from second 100 through second 200.
      if (c.start != 0 && now < c.start) return std::nullopt;
      if (c.end != 0 && now > c.end) return std::nullopt;
      // The user's own addresses and aliases (the store's LOWER folds ASCII only; the sender is
      // folded fully, which agrees for every address a server accepts).
      for (const char* sql : {"SELECT LOWER(email) FROM accounts", "SELECT LOWER(email) FROM aliases"}) {
        try {
          db::Statement stmt = conn.prepare(sql);
          while (stmt.step()) {
            if (std::optional<std::string> email = stmt.column_optional_text(0))
              out.own_addresses.insert(*email);
          }
        } catch (const core::AppError&) {
          // Rows that cannot be read add nothing.
        }
      }
      try {
        db::Statement stmt = conn.prepare("SELECT COALESCE(created_at, 0) FROM accounts WHERE id = ?1");
        stmt.bind(1, account_id);
        if (stmt.step()) out.created_at = stmt.column_int(0);
      } catch (const core::AppError&) {
        out.created_at = 0;
      }
      return out;
    });
  } catch (const core::AppError&) {
    return std::nullopt;  // a poisoned store: no replies
  }
}

// Only Won permits a send. Taken means the sender's cooldown is still running, Skipped that the
// store could not record the claim.
enum class Claim { Won, Taken, Skipped };

Claim claim(db::Db& db, std::int64_t account_id, const std::string& addr, const std::string& subject,
            std::int64_t now, std::int64_t cooldown_seconds) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) {
      try {
        // One statement both tests and takes the claim. With a cooldown of 86,400 and now at
        // 1,000,000 the cutoff is 913,600: a row sent at 913,599 is renewed and the claim won,
        // while one sent at 913,600 fails the WHERE, counts no change and gives Taken. A sender
        // without a row is inserted and wins.
        db::Statement stmt = conn.prepare(
            "INSERT INTO ooo_sent (account_id, to_addr, subject, sent_at) VALUES (?1, ?2, ?3, ?4) ON "
            "CONFLICT(account_id, to_addr) DO UPDATE SET subject = excluded.subject, sent_at = "
            "excluded.sent_at WHERE ooo_sent.sent_at < ?5");
        stmt.bind_all(account_id, addr, subject, now, now - cooldown_seconds);
        stmt.run();
        return conn.changes() == 1 ? Claim::Won : Claim::Taken;
      } catch (const core::AppError& e) {
        core::append_debug_log("ooo: could not claim " + core::escape_for_log(addr) + " — " + e.text());
        return Claim::Skipped;
      }
    });
  } catch (const core::AppError&) {
    return Claim::Skipped;  // poisoned: skipped without a line
  }
}

// item points into the caller's vector, which must stay unchanged while the candidates are in use.
struct Candidate {
  const NewMailItem* item;
  std::string addr;
};

}  // namespace

bool ooo_sender_allowed(std::string_view address) {
  const std::string addr = trimmed_lower(address);
  const std::size_t at = addr.find('@');
  if (addr.empty() || at == std::string::npos || at == 0) return false;
  // Trimmed again because a blank may stand before the "@": "bounce @host" still gives "bounce".
  const std::string local = trimmed_lower(std::string_view(addr).substr(0, at));
  if (local.empty()) return false;
  // Marks match anywhere, names only as a whole: "noreply-billing" is refused for containing
  // "noreply", while "rootbeer" passes although it begins with "root".
  for (std::string_view mark : kMachineMarks)
    if (local.find(mark) != std::string::npos) return false;
  for (std::string_view name : kMachineNames)
    if (local == name) return false;
  return true;
}

bool headers_refuse_auto_reply(std::string_view header_text) {
  parse::init_mime_parser();
  // The fetched lines parse as a message with no body.
  std::string text(header_text);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // The blank line closes the header block; trailing line ends were cut first, so the ending is
  // the same however the lines were fetched.
  text += "\r\n\r\n";
  std::unique_ptr<GMimeStream, decltype(&g_object_unref)> stream(
      g_mime_stream_mem_new_with_buffer(text.data(), text.size()), &g_object_unref);
  std::unique_ptr<GMimeParser, decltype(&g_object_unref)> parser(g_mime_parser_new_with_stream(stream.get()),
                                                                 &g_object_unref);
  GMimeMessage* raw = g_mime_parser_construct_message(parser.get(), nullptr);
  if (raw == nullptr) return false;
  std::unique_ptr<GMimeMessage, decltype(&g_object_unref)> message(raw, &g_object_unref);
  auto header = [&](const char* name) -> std::optional<std::string> {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // When the header is present, only the token "no" gets past this test. "no (manual)" passes as
  // well, since the token ends at the blank, and an empty value refuses.
  if (const auto v = header("Auto-Submitted"); v && first_token(*v) != "no") return true;
  if (const auto v = header("Precedence")) {
    const std::string p = first_token(*v);
    if (p == "bulk" || p == "list" || p == "junk") return true;
  }
  if (header("List-Id")) return true;
  if (const auto v = header("X-Auto-Response-Suppress")) {
    std::string rest = trimmed_lower(*v);
    // Walks the comma-separated words. "DR, OOF" is lower-cased to "dr, oof": the first word is
    // "dr", from moves to 3, and the second, trimmed to "oof", refuses. After the last word comma
    // equals the size, so from goes one past it and ends the loop.
    for (std::size_t from = 0; from <= rest.size();) {
      std::size_t comma = rest.find(',', from);
      if (comma == std::string::npos) comma = rest.size();
      const std::string word(core::trim_white_space(std::string_view(rest).substr(from, comma - from)));
      if (word == "all" || word == "oof" || word == "autoreply") return true;
      from = comma + 1;
    }
  }
  if (const auto v = header("Return-Path")) {
    std::string path = *v;
    // An empty return path is how mail servers mark bounces; blanks are removed so that "< >"
    // counts as well.
    std::erase_if(path, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (path == "<>") return true;
  }
  return false;
}

void send_ooo_replies(db::Db& db, const MailAccount& account, const std::vector<NewMailItem>& items,
                      const std::unordered_set<std::int64_t>& matched, const compose::SendServices& services,
                      const ReplyHeaderFetch& fetch_headers) {
  const std::int64_t now = core::clock().now_seconds();
  const std::optional<ReplySettings> settings = read_settings(db, account.id, now);
  if (!settings) return;
  const db::OooConfig& config = settings->config;
  // An empty list means replies are on for every account.
  if (!config.accounts.empty() &&
      std::find(config.accounts.begin(), config.accounts.end(), account.id) == config.accounts.end())
    return;
  // Kept within 1 to 90 days: 0 or a negative value becomes 1, 5 stays 5, and 365 becomes 90,
  // which is 7,776,000 seconds.
  const std::int64_t cooldown_days =
      std::min(config.cooldownDays < 2 ? 1 : config.cooldownDays, kMaxCooldownDays);
  const std::int64_t cooldown_seconds = cooldown_days * kDaySeconds;
  std::string subject(core::trim_white_space(config.subject));
  if (subject.empty()) subject = kDefaultSubject;

  // Only mail that arrived while replies were meant to go out: not before the account was added
  // (its first pass lists years of old mail as new), not before replies were switched on, not
  // before the first day.
  std::int64_t earliest = settings->created_at;
  if (settings->on_since) earliest = std::max(earliest, *settings->on_since);
  // The latest limit wins: an account added at 100, replies switched on at 300 and a first day at
  // 200 give 300, so mail dated 299 is passed over and mail dated 300 is kept.
  if (config.start != 0) earliest = std::max(earliest, config.start);

  std::vector<Candidate> candidates;
  for (const NewMailItem& item : items) {
    if (matched.contains(item.uid)) continue;
    // The folded address is compared with the user's own and is also the key in ooo_sent, so
    // spellings that differ only in case share one cooldown.
    const std::string addr = trimmed_lower(item.from_addr);
    if (!ooo_sender_allowed(addr) || settings->own_addresses.contains(addr)) continue;
    if (looks_like_auto_reply(item.subject)) continue;
    if (item.date_ts < earliest) continue;
    candidates.push_back({&item, addr});
  }
  if (candidates.empty()) return;

  std::vector<std::uint32_t> uids;
  for (const Candidate& c : candidates)
    if (c.item->uid > 0 && c.item->uid <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(c.item->uid));
  std::map<std::uint32_t, std::string> headers;
  try {
    headers = fetch_headers(account, uids);
  } catch (const core::AppError& e) {
    core::append_debug_log("ooo: could not read the headers of " + std::to_string(candidates.size()) +
                           " new message(s) on account " + std::to_string(account.id) +
                           ", so none of them got an automatic reply — " + e.text());
    // Nobody has been claimed yet, so later mail from these senders can still be answered.
    return;
  }

  for (const Candidate& c : candidates) {
    // A message whose headers did not come back has left INBOX meanwhile, or is unknown: no reply.
    const auto found = headers.find(static_cast<std::uint32_t>(c.item->uid));
    if (found == headers.end() || headers_refuse_auto_reply(found->second)) continue;
    // Claimed before sending, so a send that fails halfway cannot lead to a second reply within
    // the cooldown. It also covers two messages from one sender in the same pass: the first sets
    // sent_at to now, and the second finds that row newer than the cutoff and gets Taken.
    if (claim(db, account.id, c.addr, subject, now, cooldown_seconds) != Claim::Won) continue;
    compose::OutgoingMail mail;
    mail.to = c.addr;
    mail.subject = subject;
    mail.body = config.body;
    if (!core::trim_white_space(c.item->message_id).empty()) mail.in_reply_to = c.item->message_id;
    mail.auto_reply = true;
    const std::string who = core::escape_for_log(c.addr);
    try {
      compose::send_mail_smtp(account, mail, services);
      core::append_debug_log("ooo: replied to " + who + " from " + account.email);
    } catch (const core::AppError& e) {
      core::append_debug_log(
          "ooo: reply to " + who + " from " + account.email + " FAILED — " + e.text() +
          ". Not retried by design; they will not get another until the cooldown expires.");
    }
  }
}

NewMailHandler rules_then_replies(std::function<compose::SendServices()> services) {
  // The provider is moved into the handler, which outlives this call, and is asked again on each
  // pass.
  return [services = std::move(services)](db::Db& db, const MailAccount& account,
                                          const std::vector<NewMailItem>& items) {
    const std::unordered_set<std::int64_t> matched = run_inbox_rules(db, account, items);
    send_ooo_replies(db, account, items, matched, services(),
                     [](const MailAccount& a, const std::vector<std::uint32_t>& uids) {
                       return message::fetch_reply_headers(a, "INBOX", uids);
                     });
  };
}

}  // namespace taveno::mail::sync
