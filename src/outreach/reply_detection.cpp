/*
 * Decides from the stored messages which leads have answered outreach mail, and from notice texts
 * whether and how mail to an address bounced. One walk over INBOX and Sent fills a ReplyIndex; the
 * reply test, the sweeps and the answered-time recompute then look each lead up there, together
 * with its sent touches. The sweeps share one last-run time under a mutex, and the versions taking
 * a Db read in a snapshot before they write in slices. The bounce half trusts delivery-report
 * fields before marker words, and BounceIndex narrows which notices have to be tested for an
 * address.
 */
#include "outreach/reply_detection.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include <unicode/uchar.h>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/long_walks.hpp"
#include "db/rows_working.hpp"
#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"
#include "mail/auto_reply.hpp"
#include "mail/folder_names.hpp"
#include "outreach/lenient_reads.hpp"
#include "outreach/reply_classifier.hpp"

namespace taveno::outreach {

namespace {

// Mail this soon after a send is an automatic answer, not a person's.
constexpr std::int64_t kAutoAnswerSeconds = 120;
// A sweep asked for sooner than this after the last one returns 0 without touching the store:
// after a run at 1000, a call at 1019 is turned away and one at 1020 runs.
constexpr std::int64_t kSweepSeconds = 20;
// A slice of the sweep's bookings: three short updates a lead.
const db::StoreSlices kSweepSlices{.rows = 200, .budget = std::chrono::milliseconds(20), .between = {}};
// Touch subjects shorter than this are too common to tie a colleague's mail to the lead.
constexpr std::size_t kMinTouchSubject = 8;

// Compared with a lower-cased subject, so entries must be lower case. Each has its only colon at
// the end, so none is the start of another and their order does not matter.
constexpr std::array<std::string_view, 11> kSubjectPrefixes = {
    "re:", "re :", "rv:", "tr:", "fw:", "fwd:", "aw:", "wg:", "r:", "réf:", "ref:"};
// Sought as plain substrings of the lower-cased notice, so entries must be lower case.
constexpr std::array<std::string_view, 14> kHardBounce = {"550",
                                                          "551",
                                                          "553",
                                                          "554",
                                                          "5.1.1",
                                                          "5.1.10",
                                                          "5.4.1",
                                                          "no mailbox by that name",
                                                          "user unknown",
                                                          "unknown user",
                                                          "no such user",
                                                          "does not exist",
                                                          "recipient rejected",
                                                          "address rejected"};
// Tried only when no hard marker was found.
constexpr std::array<std::string_view, 12> kSoftBounce = {"421",
                                                          "450",
                                                          "451",
                                                          "452",
                                                          "4.2.2",
                                                          "4.3.1",
                                                          "mailbox full",
                                                          "over quota",
                                                          "quota exceeded",
                                                          "insufficient storage",
                                                          "greylist",
                                                          "try again later"};

// INBOX and the Sent folders in one walk over the messages: the INBOX rows give sender, subject,
// date, id and In-Reply-To, the Sent rows their folder, recipients, date and Message-ID.
std::string index_query() {
  // Column 3 holds the sender or the recipients and column 4 the subject or the Message-ID, so a
  // reader must look at the folder first. Message-ID and In-Reply-To both go through
  // lower(trim()), because one is later looked up as the key of the other.
  return "SELECT folder, COALESCE(date_ts,0), id, CASE WHEN folder='INBOX' THEN "
         "lower(COALESCE(from_addr,'')) "
         "ELSE COALESCE(to_addrs,'') END, CASE WHEN folder='INBOX' THEN COALESCE(subject,'') ELSE "
         "lower(trim(COALESCE(message_id,''))) END, CASE WHEN folder='INBOX' THEN "
         "lower(trim(COALESCE(in_reply_to,''))) END FROM messages WHERE folder='INBOX' OR " +
         mail::sent_folder_sql("folder");
}

bool is_address_byte(char c) {
  return core::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
}

bool is_to_separator(char32_t cp) {
  return core::is_white_space(cp) || cp == U'"' || cp == U'(' || cp == U')' || cp == U',' || cp == U';' ||
         cp == U'<' || cp == U'>';
}

// People at a consumer mail domain have nothing to do with each other, so mail from one must not
// be tied to another's lead. Such mail is indexed by address alone.
bool is_company(std::string_view domain) {
  return !domain.empty() && !leads::is_consumer_mail_domain(domain);
}

template <class Map, class Value>
void append(Map& map, const std::string& key, Value value) {
  map[key].push_back(std::move(value));
}

// Gives null for a missing key, where operator[] would insert an empty list and could not be used
// on a const index. The pointer goes into the map and is good only while that entry lives.
template <class Map>
const typename Map::mapped_type* find(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Mail dated `t` counts as an answer unless a send to the lead (its sent touches) or its
// company (the Sent dates under its domain) came less than 120 s before it.
bool counts_as_answer(std::int64_t t, const std::vector<std::int64_t>& touch_sends,
                      const std::vector<std::int64_t>* domain_sends) {
  // Stays empty when no send came before the mail, which then counts as an answer. Sends after `t`
  // are left out, as the mail cannot be an automatic reaction to them.
  std::optional<std::int64_t> latest;
  for (const std::int64_t s : touch_sends) {
    // A touch without a stored sending time is read as 0, and s > 0 keeps it from posing as a
    // send.
    if (s > 0 && s <= t) latest = std::max(latest.value_or(s), s);
  }
  if (domain_sends) {
    for (const std::int64_t s : *domain_sends) {
      if (s <= t) latest = std::max(latest.value_or(s), s);
    }
  }
  // Only the latest earlier send matters: with sends at 1000 and 1500, mail at 1600 is 100 s
  // behind and does not count, while mail at 1620 does.
  return !latest || t - *latest >= kAutoAnswerSeconds;
}

// Lower-cased and trimmed, with reply and forward prefixes (and the blanks after them) removed
// for as long as one starts the subject.
std::string bare_subject(std::string_view subject) {
  // Owns the bytes that `s` views, so it must live until the copy at the return.
  const std::string lowered = core::unicode_lower(subject);
  std::string_view s = core::trim_white_space(lowered);
  // Starts the prefix list again after each cut, so mixed chains go too: "re: fwd: quote" becomes
  // "fwd: quote", then "quote". A subject made of prefixes alone comes out empty.
  for (bool cut = true; cut;) {
    cut = false;
    for (const std::string_view prefix : kSubjectPrefixes) {
      if (s.starts_with(prefix)) {
        s = core::trim_white_space_start(s.substr(prefix.size()));
        cut = true;
        break;
      }
    }
  }
  return std::string(s);
}

// Binds `value` only when there is one, so statements that take the id alone and those that also
// take a time share this error handling. A failure is not reported: callers cannot tell it from
// success.
void try_run(db::Connection& conn, const char* sql, std::int64_t id, std::optional<std::int64_t> value) {
  try {
    db::Statement stmt = conn.prepare(sql);
    if (value) {
      stmt.bind_all(id, *value);
    } else {
      stmt.bind_all(id);
    }
    stmt.run();
  } catch (const core::AppError&) {
    // The sweep goes on with the next statement and the next lead.
  }
}

}  // namespace

// Gives the addresses in order of first appearance, each once, with their case kept;
// scan_lead_replies lower-cases the field beforehand so that they fit the index keys.
std::vector<std::string> to_field_addresses(std::string_view to) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < to.size()) {
    std::size_t end = pos;
    while (end < to.size()) {
      const core::Utf8Char ch = core::decode_utf8_char(to, end);
      if (is_to_separator(ch.code_point)) break;
      end += ch.length;
    }
    std::string_view piece = to.substr(pos, end - pos);
    while (!piece.empty() && !is_address_byte(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && !is_address_byte(piece.back())) piece.remove_suffix(1);
    const std::size_t at = piece.find('@');
    // Wants exactly one "@" with something on both sides, and at least four bytes: "a@b" is
    // dropped, "a@bc" is kept.
    if (piece.size() > 3 && at != std::string_view::npos && at > 0 && at + 1 < piece.size() &&
        piece.find('@', at + 1) == std::string_view::npos) {
      std::string address(piece);
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
    }
    if (end >= to.size()) break;
    // Steps over the separator by its decoded length rather than by one byte, so the next piece
    // cannot begin inside a character.
    pos = end + core::decode_utf8_char(to, end).length;
  }
  return out;
}

std::vector<std::string> to_field_domains(std::string_view to) {
  std::vector<std::string> out;
  for (std::size_t at = to.find('@'); at != std::string_view::npos; at = to.find('@', at + 1)) {
    std::size_t end = at + 1;
    while (end < to.size() && (core::is_ascii_alnum(to[end]) || to[end] == '.' || to[end] == '-')) ++end;
    std::string_view run = to.substr(at + 1, end - at - 1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (run.find('.') != std::string_view::npos) out.emplace_back(run);
  }
  return out;
}

namespace {

// The rows of the index's walk, kept compactly until the walk ends: the maps are built after it,
// not between the store's page reads, which would push them out of the processor's caches at
// every row.
class IndexRows {
 public:
  // An offset and a length instead of a view, because text_ may move as it grows and would leave
  // views dangling. The 32-bit fields are why full() has to be asked before each row.
  struct Piece {
    std::uint32_t at = 0, size = 0;
  };
  // An INBOX row that passed the auto-reply check; `company` says whether it is also indexed under
  // its domain.
  struct Inbound {
    Piece sender, domain, subject, in_reply_to;
    std::int64_t date = 0, id = 0;
    bool company = false;
  };
  // One recipient address or one company domain of a Sent message, told apart by `domain`. Domain
  // rows carry no Message-ID, so answers are matched by id only through whole addresses.
  struct Sent {
    Piece key, message_id;
    std::int64_t date = 0;
    bool domain = false;
  };

  // The piece begins where the buffer ended before the append. An empty text gives size 0, which
  // build_index takes as "no id".
  Piece keep(std::string_view text) {
    const Piece piece{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_ += text;
    return piece;
  }
  // The view is good only until the next keep(), which may move the buffer.
  std::string_view text(Piece piece) const { return std::string_view(text_).substr(piece.at, piece.size); }
  // The walk keeps at most 4 GiB of text before the maps take over.
  bool full() const { return text_.size() > 0xF000'0000u; }

  std::vector<Inbound> inbound;
  std::vector<Sent> sent;

 private:
  // The kept strings end to end with nothing between them; only the pieces know where one stops.
  std::string text_;
};

// Adds to what the index already holds, so it can run more than once for one scan, and each list
// keeps the order of the walk.
void build_index(const IndexRows& rows, ReplyIndex& index) {
  // One buffer serves every key. The reference `keyed` returns is overwritten by its next call, so
  // it must be used up within a single append.
  std::string key;
  const auto keyed = [&](IndexRows::Piece piece) -> const std::string& {
    key.assign(rows.text(piece));
    return key;
  };
  for (const IndexRows::Inbound& row : rows.inbound) {
    // Without this test, all mail that answers nothing would gather under the empty key.
    if (row.in_reply_to.size > 0)
      append(index.replies_by_in_reply_to, keyed(row.in_reply_to), DatedMessage{row.id, row.date});
    const std::string_view subject = rows.text(row.subject);
    if (row.company)
      append(index.inbound_by_domain, keyed(row.domain), DatedSubject{std::string(subject), row.date});
    append(index.inbound_by_address, keyed(row.sender), DatedSubject{std::string(subject), row.date});
  }
  for (const IndexRows::Sent& row : rows.sent) {
    if (row.domain) {
      append(index.sent_dates_by_domain, keyed(row.key), row.date);
      continue;
    }
    append(index.sent_dates_by_address, keyed(row.key), row.date);
    // A send without a Message-ID still counts by its date; it just cannot be matched to an
    // In-Reply-To.
    if (row.message_id.size > 0)
      append(index.sent_ids_by_address, keyed(row.key), std::string(rows.text(row.message_id)));
  }
}

}  // namespace

// A walk that fails drops what it had read and returns an empty index with `complete` false. A
// partial one could mislead: if the Sent row just before a quick automatic mail were lacking, that
// mail would pass as an answer.
ReplyIndex scan_lead_replies(db::Connection& conn) {
  ReplyIndex index;
  IndexRows rows;
  std::string sender, subject, to;
  const auto take = [&](db::Statement& row) {
    const std::string_view folder = row.column_text_view(0);
    const std::int64_t date = row.column_int(1);
    if (folder == "INBOX") {
      const std::int64_t id = row.column_int(2);
      sender = row.column_text_view(3);
      subject = row.column_text_view(4);
      const std::string_view in_reply_to = row.column_text_view(5);
      // Automatic answers are dropped by subject before they reach a map, so they can neither mark
      // a lead as replied nor count as its latest mail in answered_changes.
      if (sender.empty() || mail::looks_like_auto_reply(subject)) return;
      const std::string domain = leads::email_domain(sender);
      IndexRows::Inbound kept;
      kept.date = date;
      kept.id = id;
      kept.sender = rows.keep(sender);
      kept.domain = rows.keep(domain);
      kept.subject = rows.keep(subject);
      kept.in_reply_to = rows.keep(in_reply_to);
      kept.company = is_company(domain);
      rows.inbound.push_back(kept);
      return;
    }
    // The query turns a missing date into 0, and a send that cannot be placed in time is of no use
    // to the 120 s test.
    if (!mail::is_sent_folder_name(folder) || date <= 0) return;
    // Lower-casing the whole field first gives addresses and domains the form of the keys and lets
    // duplicates that differ only in case fall together.
    to = core::unicode_lower(row.column_text_view(3));
    const std::string_view message_id = row.column_text_view(4);
    std::optional<IndexRows::Piece> kept_id;
    for (const std::string& address : to_field_addresses(to)) {
      // The id is stored at the first address found and its piece shared by the other recipients'
      // rows; a message with no usable address stores none.
      if (!kept_id) kept_id = rows.keep(message_id);
      rows.sent.push_back(IndexRows::Sent{rows.keep(address), *kept_id, date, false});
    }
    for (const std::string& domain : to_field_domains(to)) {
      // A send to one person at a consumer domain says nothing about the others there, so it must
      // not enter their 120 s test.
      if (!leads::is_consumer_mail_domain(domain))
        rows.sent.push_back(IndexRows::Sent{rows.keep(domain), {}, date, true});
    }
  };
  // The check comes before each row and trips above 0xF0000000 bytes, which leaves 256 MiB for
  // that row before a 32-bit offset would wrap.
  const bool read = each_readable_row(conn, index_query().c_str(), [&](db::Statement& row) {
    // A store whose rows would not fit in the kept text builds the maps as it goes.
    if (rows.full()) build_index(std::exchange(rows, IndexRows{}), index);
    take(row);
  });
  if (!read) {
    ReplyIndex none;
    none.complete = false;
    return none;
  }
  // Takes what the walk has kept since the maps were last built, which is every row unless the
  // text filled up.
  build_index(rows, index);
  return index;
}

namespace {

// The test itself, given the subject and sending time of each touch sent to the lead.
bool replied_with(db::Connection& conn, const ReplyIndex& index, std::string_view email,
                  const SentTouches& touches) {
  const std::string address = leads::normalise_address(email);
  if (address.empty()) return false;
  const std::string domain = leads::email_domain(address);
  std::vector<std::int64_t> touch_sends;
  for (const auto& [subject, sent_at] : touches) touch_sends.push_back(sent_at);
  // Null for a consumer domain, since no dates are kept for one; the 120 s test then rests on the
  // touches alone.
  const std::vector<std::int64_t>* domain_sends = find(index.sent_dates_by_domain, domain);

  // First path: mail whose In-Reply-To names a message sent to this address, whoever wrote it.
  // This catches a colleague or a second mailbox of the lead without looking at the subject.
  if (const auto* ids = find(index.sent_ids_by_address, address)) {
    for (const std::string& id : *ids) {
      const auto* answers = find(index.replies_by_in_reply_to, id);
      if (!answers) continue;
      for (const DatedMessage& answer : *answers) {
        if (counts_as_answer(answer.date, touch_sends, domain_sends)) return true;
        // Mail that came too soon still counts when its text is a refusal. This reads the message
        // from the store, so it runs only after the time test has failed.
        if (reply_says_not_interested(conn, answer.id)) return true;
      }
    }
  }
  // Second path: mail from the address itself, judged by time alone.
  if (const auto* mail = find(index.inbound_by_address, address)) {
    for (const DatedSubject& m : *mail) {
      if (counts_as_answer(m.date, touch_sends, domain_sends)) return true;
    }
  }
  // The last path compares touch subjects, so without touches it has nothing to go by.
  if (touches.empty()) return false;
  std::vector<std::string> touch_subjects;
  for (const auto& [subject, sent_at] : touches) {
    // The trimmed view points into the temporary from unicode_lower, so it has to be copied within
    // this same expression.
    std::string s(core::trim_white_space(core::unicode_lower(subject)));
    // The size is in UTF-8 bytes after trimming: "quote" has 5 and is dropped, "new offer" has 9
    // and is kept.
    if (s.size() >= kMinTouchSubject) touch_subjects.push_back(std::move(s));
  }
  // Third path: mail from the lead's company domain, accepted only if its subject contains that of
  // a touch, as "Re: New offer for Acme" contains "new offer". Consumer domains are not in this
  // map, so strangers who share a mail provider do not meet here.
  if (const auto* mail = find(index.inbound_by_domain, domain)) {
    for (const DatedSubject& m : *mail) {
      if (!counts_as_answer(m.date, touch_sends, domain_sends)) continue;
      const std::string subject = bare_subject(m.subject);
      if (subject.empty()) continue;
      for (const std::string& sent : touch_subjects) {
        if (subject.find(sent) != std::string::npos) return true;
      }
    }
  }
  return false;
}

}  // namespace

// One query for every lead, so a sweep over many leads runs no query per lead.
std::unordered_map<std::int64_t, SentTouches> sent_touches_by_lead(db::Connection& conn, bool* read) {
  std::unordered_map<std::int64_t, SentTouches> out;
  // A missing subject or time is read as empty or 0, which the reply test passes over. DISTINCT
  // folds touches of a lead that agree in both.
  const bool walked = each_readable_row(
      conn,
      "SELECT DISTINCT s.lead_id, COALESCE(t.subject,''), COALESCE(t.sent_at,0) FROM sequence_touches t "
      "JOIN "
      "sequences s ON s.id = t.sequence_id WHERE t.status = 'sent'",
      [&](db::Statement& rows) {
        out[rows.column_int(0)].emplace_back(rows.column_text(1), rows.column_int(2));
      });
  // A walk that broke off gives no touches rather than some of them. `read` lets a caller tell
  // this from a store where nothing was sent.
  if (!walked) out.clear();
  if (read) *read = walked;
  return out;
}

// Fetches the touches with a query of its own, which suits a single lead; for many, read them once
// with sent_touches_by_lead and use the other overload. An empty address returns before the query.
bool lead_has_replied(db::Connection& conn, const ReplyIndex& index, std::int64_t lead_id,
                      std::string_view email) {
  if (leads::normalise_address(email).empty()) return false;
  const auto touches =
      read_or_empty<SentTouches>([&] { return db::query_lead_sent_subjects(conn, lead_id); });
  return replied_with(conn, index, email, touches);
}

// Runs no query for the touches, but may still read message bodies through
// reply_says_not_interested.
bool lead_has_replied(db::Connection& conn, const ReplyIndex& index, std::string_view email,
                      const SentTouches& touches) {
  return replied_with(conn, index, email, touches);
}

std::string replied_lead_line(std::string_view email) {
  return "outreach: " + std::string(email) + " has already replied \u2014 sequences stopped, lead marked";
}

namespace {

using LeadAddresses = std::vector<std::pair<std::int64_t, std::string>>;

// The leads of `leads` that have replied, in their order. Booking a reply changes neither the
// index, nor the sent touches, nor a message, so every decision stands whether it is taken
// before or after the bookings of the leads ahead of it.
LeadAddresses replied_among(db::Connection& conn, const ReplyIndex& index, const LeadAddresses& leads) {
  const auto touches = sent_touches_by_lead(conn);
  // For leads without a sent touch, which can still pass by In-Reply-To or by mail from their own
  // address.
  const SentTouches none;
  LeadAddresses replied;
  for (const auto& [id, email] : leads) {
    const auto sent = touches.find(id);
    if (replied_with(conn, index, email, sent == touches.end() ? none : sent->second))
      replied.emplace_back(id, email);
  }
  return replied;
}

// The three statements go through try_run one by one, so a failure in one does not hold back the
// others. It opens no transaction itself; book_in_slices runs it inside a slice's.
void book_reply(db::Connection& conn, std::int64_t id, std::int64_t now) {
  try_run(conn, kBookRepliedLead, id, now);
  try_run(conn, kBookRepliedSequences, id, std::nullopt);
  try_run(conn, kBookRepliedTouches, id, std::nullopt);
}

void log_booked(const std::string& email) {
  core::append_debug_log(replied_lead_line(email));
}

// Decides on all leads before it books the first. The result counts the leads found to have
// replied, including those whose updates failed, as try_run hides that.
std::int64_t mark_replied(db::Connection& conn, const ReplyIndex& index, std::int64_t now,
                          const LeadAddresses& leads) {
  const LeadAddresses replied = replied_among(conn, index, leads);
  for (const auto& [id, email] : replied) {
    book_reply(conn, id, now);
    log_booked(email);
  }
  return static_cast<std::int64_t>(replied.size());
}

// The sweep's last run, in Unix seconds; 0 before the first.
std::mutex g_sweep_mutex;
// Read and written only with g_sweep_mutex held, and shared by both versions of
// mark_replied_leads: a run of one holds off the other.
std::int64_t g_last_sweep = 0;

// Whether a sweep at `now` runs; when it does, `now` becomes the last run.
bool sweep_due(std::int64_t now) {
  const std::lock_guard<std::mutex> hold(g_sweep_mutex);
  // A clock set back puts `now` below the last run; the sweep then runs instead of waiting for the
  // time to catch up.
  if (g_last_sweep > 0 && now >= g_last_sweep && now - g_last_sweep < kSweepSeconds) return false;
  // Set before the work begins, so other callers are turned away while this sweep still runs, and
  // one that fails also waits out the 20 s.
  g_last_sweep = now;
  return true;
}

// Books the replies a slice at a time: one short transaction of at most 200 leads, ended early
// once it has held the store lock for 20 ms. The log lines of a slice are written after it has
// given the lock back. A slice whose transaction fails leaves its leads for the next sweep; they
// are counted all the same, as a failed booking always was.
void book_in_slices(db::Db& db, const LeadAddresses& replied, std::int64_t now) {
  try {
    db::write_in_slices(
        db, "reply sweep", replied.size(), kSweepSlices,
        [&](db::Connection& conn, std::size_t i) { book_reply(conn, replied[i].first, now); },
        [&](std::size_t from, std::size_t to) {
          for (std::size_t i = from; i < to; ++i) log_booked(replied[i].second);
        },
        [&](const core::AppError& e, std::size_t from) {
          core::log_throttled("reply_sweep", "outreach: booking replies failed: " + e.text());
          // Gives the index to go on from, a full slice past the failed start: a failure at 200
          // resumes at 400.
          return from + kSweepSlices.rows;
        });
  } catch (const core::AppError& e) {
    // The lock itself failed: nothing more can be booked now.
    core::log_throttled("reply_sweep", "outreach: booking replies failed: " + e.text());
  }
}

}  // namespace

// Reads and books on the caller's connection without slices. A result of 0 means either that the
// call came too soon or that no lead had replied.
std::int64_t mark_replied_leads(db::Connection& conn, std::int64_t now) {
  if (!sweep_due(now)) return 0;
  const auto leads = read_or_empty<LeadAddresses>([&] { return db::query_unreplied_lead_addresses(conn); });
  // Spares the walk over the messages when no lead is waiting for a reply.
  if (leads.empty()) return 0;
  return mark_replied(conn, scan_lead_replies(conn), now, leads);
}

// Does the long reading in a snapshot and books afterwards, so the message walk is not part of any
// write transaction.
std::int64_t mark_replied_leads(db::Db& db, std::int64_t now) {
  if (!sweep_due(now)) return 0;
  try {
    // Leads, index and touches come from the same snapshot, so they agree with one another even if
    // mail is stored meanwhile.
    const LeadAddresses replied = db::read_snapshot(db, [&](db::Connection& conn) -> LeadAddresses {
      const auto leads =
          read_or_empty<LeadAddresses>([&] { return db::query_unreplied_lead_addresses(conn); });
      if (leads.empty()) return {};
      return replied_among(conn, scan_lead_replies(conn), leads);
    });
    book_in_slices(db, replied, now);
    return static_cast<std::int64_t>(replied.size());
  } catch (const core::AppError& e) {
    core::log_throttled("reply_sweep", "outreach: the reply sweep could not read the store: " + e.text());
    return 0;
  }
}

// Collects the leads whose answered time differs, then writes only those. Returns how many
// differed, written or not, or 0 when an error ends the whole run.
std::int64_t recompute_answered_leads(db::Db& db, const db::StoreSlices& slices) {
  try {
    const auto changes = db::read_snapshot(db, [](db::Connection& conn) {
      return answered_changes(conn, scan_lead_replies(conn), sent_touches_by_lead(conn));
    });
    db::write_in_slices(
        db, "answered recompute", changes.size(), slices,
        [&](db::Connection& conn, std::size_t i) {
          // The error is kept inside the callback so that the slice goes on to its other leads.
          try {
            db::Statement write = conn.prepare("UPDATE leads SET answered_at=?2 WHERE id=?1");
            write.bind_all(changes[i].first, changes[i].second);
            write.run();
          } catch (const core::AppError&) {
            // Counted all the same: the lead needed writing.
          }
        },
        [](std::size_t, std::size_t) {},
        [&](const core::AppError& e, std::size_t from) {
          // The slice's leads are written by the next recompute; counted all the same.
          core::log_throttled("answered_recompute", "outreach: writing answered times failed: " + e.text());
          return from + slices.rows;
        });
    return static_cast<std::int64_t>(changes.size());
  } catch (const core::AppError& e) {
    core::log_throttled("answered_recompute",
                        "outreach: the answered times could not be recomputed: " + e.text());
    return 0;
  }
}

// Finds the replied leads that have no active sequence; those with one are left to the reply
// check. It books nothing itself: the list is for the caller to act on.
std::vector<std::pair<std::int64_t, std::string>> replied_leads_to_book(
    db::Connection& conn, const ReplyIndex& index,
    const std::unordered_map<std::int64_t, SentTouches>& sent) {
  std::unordered_set<std::int64_t> active;
  try {
    db::Statement rows = conn.prepare("SELECT DISTINCT lead_id FROM sequences WHERE status='active'");
    while (rows.step()) active.insert(rows.column_int(0));
  } catch (const core::AppError&) {
    return {};  // without knowing which leads the reply check will see, leave them all to it
  }
  // The unreplied leads as they are read: only those to book are kept.
  std::vector<std::pair<std::int64_t, std::string>> leads;
  // An optional lets a failed prepare be caught on its own while the statement outlives that try
  // block.
  std::optional<db::Statement> rows;
  try {
    rows.emplace(conn.prepare(db::kUnrepliedLeadAddressesQuery));
  } catch (const core::AppError&) {
    return leads;
  }
  const SentTouches none;
  for (;;) {
    try {
      if (!rows->step()) break;
    } catch (const core::AppError&) {
      break;  // the leads read so far stand
    }
    std::pair<std::int64_t, std::string> lead;
    // A row that cannot be read costs only itself, whereas a failed step ends the walk.
    try {
      lead = db::read_id_and_text_row(*rows);
    } catch (const core::AppError&) {
      continue;
    }
    // Comes before replied_with, which may have to read message bodies.
    if (active.contains(lead.first)) continue;
    const auto touches = sent.find(lead.first);
    if (replied_with(conn, index, lead.second, touches == sent.end() ? none : touches->second))
      leads.push_back(std::move(lead));
  }
  return leads;
}

// sweep_due takes 0 as "has not run yet", so the next sweep runs whatever the time.
void reset_reply_sweep_throttle() {
  const std::lock_guard<std::mutex> hold(g_sweep_mutex);
  g_last_sweep = 0;
}

// Sets each replied lead's latest inbound mail against the latest send to it. Mail at 1000 with
// sends at 900 and 1200 gives an answered time of 1200; with the send at 900 alone it gives none.
// Only leads whose stored value differs are returned, so once the writes have succeeded, a second
// run over the same mail finds nothing.
std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> answered_changes(
    db::Connection& conn, const ReplyIndex& index,
    const std::unordered_map<std::int64_t, SentTouches>& sent) {
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> changes;
  each_readable_row(conn,
                    "SELECT id, COALESCE(email,''), answered_at FROM leads WHERE replied_at IS NOT NULL AND "
                    "COALESCE(email,'') <> ''",
                    [&](db::Statement& row) {
                      const std::int64_t id = row.column_int(0);
                      const std::string address = leads::normalise_address(row.column_text(1));
                      const std::string domain = leads::email_domain(address);
                      // A stored value that does not read as a number counts as NULL, as a failed read did.
                      std::optional<std::int64_t> stored;
                      try {
                        stored = row.column_optional_int(2);
                      } catch (const core::AppError&) {
                        stored.reset();
                      }
                      std::optional<std::int64_t> inbound;
                      // Company mail counts along with the lead's own, so a colleague's later
                      // message also makes an earlier send too old to be the answer.
                      for (const auto* mail :
                           {find(index.inbound_by_address, address), find(index.inbound_by_domain, domain)}) {
                        if (!mail) continue;
                        for (const DatedSubject& m : *mail)
                          inbound = std::max(inbound.value_or(m.date), m.date);
                      }
                      // With no mail on record the stored time is left alone. This also means that
                      // the empty index of a failed scan changes nothing.
                      if (!inbound) return;
                      std::optional<std::int64_t> outgoing;
                      const auto take = [&](std::int64_t t) {
                        if (t > 0) outgoing = std::max(outgoing.value_or(t), t);
                      };
                      for (const auto* dates : {find(index.sent_dates_by_address, address),
                                                find(index.sent_dates_by_domain, domain)}) {
                        if (!dates || dates->empty()) continue;
                        take(*std::max_element(dates->begin(), dates->end()));
                      }
                      // A touch's own time counts even when no Sent row carries that message;
                      // `take` passes over a time of 0.
                      if (const auto touches = sent.find(id); touches != sent.end())
                        for (const auto& [subject, sent_at] : touches->second) take(sent_at);
                      // The send must be strictly later: one in the same second as the mail does
                      // not answer it.
                      const std::optional<std::int64_t> answered =
                          outgoing && *outgoing > *inbound ? outgoing : std::optional<std::int64_t>();
                      if (stored != answered) changes.emplace_back(id, answered);
                    });
  return changes;
}

// Works on the caller's index and writes without slices. The changes are gathered in full first,
// so the walk over the leads is over before the same table is updated.
std::int64_t recompute_answered_leads(db::Connection& conn, const ReplyIndex& index) {
  const auto changes = answered_changes(conn, index, sent_touches_by_lead(conn));
  for (const auto& [id, answered] : changes) {
    try {
      db::Statement write = conn.prepare("UPDATE leads SET answered_at=?2 WHERE id=?1");
      write.bind_all(id, answered);
      write.run();
    } catch (const core::AppError&) {
      // Counted all the same: the lead needed writing.
    }
  }
  return static_cast<std::int64_t>(changes.size());
}

// The snippet is read only where body_text is NULL. A message that is missing or cannot be read is
// classified as empty text, and no plan means no refusal.
bool reply_says_not_interested(db::Connection& conn, std::int64_t message_id) {
  std::string text;
  try {
    db::Statement read = conn.prepare("SELECT COALESCE(body_text, snippet, '') FROM messages WHERE id=?1");
    read.bind_all(message_id);
    if (read.step()) text = read.column_text(0);
  } catch (const core::AppError&) {
    text.clear();
  }
  const std::int64_t now = core::unix_seconds_now();
  const std::optional<ReplyPlan> plan = classify_reply(text, now);
  return plan && plan->outcome == "not_interested";
}

// Goes by wording alone. Hard markers are tried first, so "550 mailbox full" is hard although it
// also holds a soft one. The views returned are literals and do not depend on `text`.
std::string_view bounce_kind_text(std::string_view text) {
  const std::string lowered = core::unicode_lower(text);
  const auto holds_any = [&](const auto& markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
  };
  if (holds_any(kHardBounce)) return "hard";
  if (holds_any(kSoftBounce)) return "soft";
  return "unknown";
}

std::optional<RecipientReport> delivery_report_for(std::string_view text, std::string_view address) {
  const std::string_view wanted = core::trim_white_space(address);
  if (wanted.empty()) return std::nullopt;
  // One recipient's fields stand together, groups parted by blank lines.
  struct Group {
    bool names_wanted = false;
    RecipientReport report;
  } group;
  const auto recipient = [](std::string_view value) {
    // "rfc822; ann@acme.test", angle brackets allowed.
    if (const std::size_t semi = value.find(';'); semi != std::string_view::npos)
      value = core::trim_white_space(value.substr(semi + 1));
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>')
      value = value.substr(1, value.size() - 2);
    return value;
  };
  std::size_t pos = 0;
  // Runs at pos == size too, where the nothing after a final newline acts as a blank line; the
  // last line leaves pos at size + 1, which ends the loop.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = core::trim_white_space(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty()) {
      // If the group that ends here did not name the address, its fields are dropped, so that one
      // recipient's status does not pass to the next.
      if (group.names_wanted) return group.report;
      group = Group{};
      continue;
    }
    // The field that starts last on the line: a notice's text begins with its subject and
    // snippet, so its body's first line is read after them on the same line.
    std::string_view name;
    std::size_t at = 0;
    for (std::string_view label : {"final-recipient", "original-recipient", "action", "status"}) {
      const std::string field = std::string(label) + ":";
      // Looks from the right for a label at the line's start or after a blank, so "reaction:" is
      // not read as "action:". Among the labels the one furthest right wins: "status: late action:
      // failed" is read as the action "failed".
      for (std::size_t found = line.rfind(field); found != std::string_view::npos;
           found = found == 0 ? std::string_view::npos : line.rfind(field, found - 1)) {
        if (found != 0 && line[found - 1] != ' ' && line[found - 1] != '\t') continue;
        if (name.empty() || found > at) {
          name = label;
          at = found;
        }
        break;
      }
    }
    if (name.empty()) continue;
    const std::string_view value = core::trim_white_space(line.substr(at + name.size() + 1));
    if (name == "final-recipient" || name == "original-recipient") {
      // Either recipient field may name the address, and a later one that does not match leaves
      // the group matched.
      group.names_wanted = group.names_wanted || recipient(value) == wanted;
    } else if (name == "action") {
      group.report.action = std::string(value);
    } else if (name == "status") {
      group.report.status = std::string(value.substr(0, value.find_first_of(" \t(")));
    }
  }
  // The text may end without a blank line, so the last group is judged here.
  if (group.names_wanted) return group.report;
  return std::nullopt;
}

// Leans towards failure: no report for the address, or one without an action, counts as failed.
// Only a report with another action, such as "delayed", says otherwise.
bool reports_failure_for(std::string_view text, std::string_view address) {
  const std::optional<RecipientReport> report = delivery_report_for(text, address);
  return !report || report->action.empty() || report->action == "failed";
}

// The status of a failed report decides before any wording: "5.1.1" is hard and "4.2.2" soft,
// whatever else the text says. With no such report, or a status of another class, the whole text
// is searched for markers.
std::string_view bounce_kind_for(std::string_view text, std::string_view address) {
  if (const std::optional<RecipientReport> report = delivery_report_for(text, address);
      report && report->action == "failed") {
    if (report->status.starts_with("5.")) return "hard";
    if (report->status.starts_with("4.")) return "soft";
  }
  return bounce_kind_text(text);
}

// Gives a copy of the first notice in list order that passes, not the newest. A notice dated
// exactly `since` is included.
std::optional<std::string> find_bounce_mentioning(
    const std::vector<std::pair<std::int64_t, std::string>>& bounces, std::string_view address,
    std::int64_t since) {
  const std::string wanted = core::unicode_lower(address);
  if (wanted.empty()) return std::nullopt;
  for (const auto& [date, text] : bounces) {
    if (date >= since && leads::mentions_address(text, wanted) && reports_failure_for(text, wanted))
      return text;
  }
  return std::nullopt;
}

namespace {

// A notice giving more pieces than this is read in full for every address.
constexpr std::size_t kMaxNoticePieces = 4096;
// Pieces longer than any address are not kept; a longer address reads every notice.
constexpr std::size_t kMaxPiece = 320;

// Bytes an address may be made of for the index: the local part's bytes and "@".
bool is_piece_byte(unsigned char c) noexcept {
  // Bytes from 0x80 up pass as well, so characters outside ASCII stay within a run without being
  // decoded.
  static constexpr std::string_view kSymbols = "!#$%&'*+-/=?^_`{|}~.";
  return core::is_ascii_alnum(c) || c >= 0x80 || c == '@' ||
         kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

// The pieces of `text` that an address of piece bytes holding an "@" matches as a whole address
// (mentions_address): within a run of piece bytes, from a place an address may start to one it
// may end, holding an "@". False when there are more than kMaxNoticePieces.
bool notice_pieces(std::string_view text, std::vector<std::string_view>& out) {
  // The views collected point into `text`, which must outlive them. After a false return they are
  // only a part and must not be used.
  out.clear();
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_piece_byte(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    const std::size_t begin = pos;
    std::size_t end = pos;
    while (end < text.size() && is_piece_byte(static_cast<unsigned char>(text[end]))) ++end;
    pos = end;
    std::size_t at = text.find('@', begin);
    // A run without an "@" cannot hold an address, so no start or end is tried in it.
    if (at >= end) continue;
    ends.clear();
    // `stop` is one past a piece's last byte, so it may equal the run's end. The list comes out
    // ascending, as the binary search below needs.
    for (std::size_t stop = at + 1; stop <= end; ++stop)
      if (leads::address_may_end_at(text, stop)) ends.push_back(stop);
    for (std::size_t start = begin; start < end; ++start) {
      // Once `start` has passed the "@", a piece needs a later one; if the run has none left, no
      // further start can give a piece.
      if (start > at) {
        at = text.find('@', start);
        if (at >= end) break;
      }
      if (!leads::address_may_start_at(text, start)) continue;
      // Takes each end beyond the current "@". As ends ascend, the first one over 320 bytes away
      // closes the loop.
      for (auto stop = std::lower_bound(ends.begin(), ends.end(), at + 1);
           stop != ends.end() && *stop - start <= kMaxPiece; ++stop) {
        out.push_back(text.substr(start, *stop - start));
        // Every start pairs with every later end, so the count can grow with the square of a run's
        // length; the cap bounds that. Exactly 4096 pieces still pass.
        if (out.size() > kMaxNoticePieces) return false;
      }
    }
  }
  return true;
}

}  // namespace

// Files each notice under the pieces of its text, or in unindexed_ when it has too many. The
// entries are positions in bounces_, added in ascending order, which find() relies on to merge its
// two lists.
BounceIndex::BounceIndex(std::vector<std::pair<std::int64_t, std::string>> bounces)
    : bounces_(std::move(bounces)) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < bounces_.size(); ++i) {
    const auto notice = static_cast<std::uint32_t>(i);
    if (!notice_pieces(bounces_[i].second, pieces)) {
      unindexed_.push_back(notice);
      continue;
    }
    for (const std::string_view piece : pieces) {
      std::vector<std::uint32_t>& notices = by_piece_[std::string(piece)];
      // Equal pieces of one notice come before any of the next, so a look at the last entry is
      // enough to list each notice once.
      if (notices.empty() || notices.back() != notice) notices.push_back(notice);
    }
  }
}

// The same test as in find_bounce_mentioning. The index only narrows which notices get it, so a
// matching piece alone does not make a bounce.
bool BounceIndex::is_bounce(std::size_t notice, std::string_view wanted, std::int64_t since) const {
  const auto& [date, text] = bounces_[notice];
  return date >= since && leads::mentions_address(text, wanted) && reports_failure_for(text, wanted);
}

// Gives the same notice as find_bounce_mentioning would for the list, but as a pointer into
// bounces_ that must not outlive the index; null when none holds.
const std::string* BounceIndex::find(std::string_view address, std::int64_t since) const {
  const std::string wanted = core::unicode_lower(address);
  if (wanted.empty()) return nullptr;
  // No piece breaks these limits, so an address that does could not be found by lookup. It is
  // tested against every notice instead of being reported as absent.
  const bool indexable = wanted.size() <= kMaxPiece && wanted.find('@') != std::string::npos &&
                         std::all_of(wanted.begin(), wanted.end(),
                                     [](char c) { return is_piece_byte(static_cast<unsigned char>(c)); });
  if (!indexable) {
    for (std::size_t i = 0; i < bounces_.size(); ++i)
      if (is_bounce(i, wanted, since)) return &bounces_[i].second;
    return nullptr;
  }
  static const std::vector<std::uint32_t> kNone;
  const auto at = by_piece_.find(wanted);
  const std::vector<std::uint32_t>& named = at == by_piece_.end() ? kNone : at->second;
  // The two lists merged in list order: the first notice that holds is the one the list gives.
  auto a = named.begin();
  auto b = unindexed_.begin();
  while (a != named.end() || b != unindexed_.end()) {
    // A notice is in one list or the other, not both. With named {2, 7} and unindexed {4} the
    // order tried is 2, 4, 7.
    const bool take_a = b == unindexed_.end() || (a != named.end() && *a < *b);
    const std::uint32_t notice = take_a ? *a++ : *b++;
    if (is_bounce(notice, wanted, since)) return &bounces_[notice].second;
  }
  return nullptr;
}

// Moves `pos` past the token, so repeated calls walk the text: "call 12/05." gives "call", then
// "12/05", then nullopt. A run of dots alone gives an empty token, which is not the end of the
// text.
std::optional<std::string_view> next_text_token(std::string_view text, std::size_t& pos) {
  const auto is_token_char = [](char32_t cp) {
    if (cp == U'.' || cp == U'/') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
    const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  };
  while (pos < text.size()) {
    const core::Utf8Char ch = core::decode_utf8_char(text, pos);
    if (ch.valid && is_token_char(ch.code_point)) break;
    pos += ch.length;
  }
  if (pos >= text.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < text.size()) {
    const core::Utf8Char ch = core::decode_utf8_char(text, pos);
    // Invalid UTF-8 ends a token just as a blank does.
    if (!ch.valid || !is_token_char(ch.code_point)) break;
    pos += ch.length;
  }
  std::string_view token = text.substr(start, pos - start);
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  return token;
}

// Reads "3rd", "+3" and "03" as 3, and refuses "0", "32" and "3a". Suffixes are matched in lower
// case, and whether one fits its number is not checked.
std::optional<unsigned> parse_day_of_month(std::string_view token) {
  for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
    while (token.ends_with(suffix)) token.remove_suffix(suffix.size());
  }
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t first = token.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;
  token = token.substr(first);
  // With leading zeros gone, more than two digits cannot be a day; refusing them here also keeps a
  // long number from overflowing the sum below.
  if (token.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : token) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 31) return std::nullopt;
  return value;
}

}  // namespace taveno::outreach
