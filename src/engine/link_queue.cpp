/*
 * Decides whether a sent mail carries a trade document and, if so, queues one database row about
 * it for the engine and signals a waiting thread. Attachment names are tested first, then the
 * grant and the message id; the document references found in names and subject go into the row's
 * JSON text. The row is inserted before the signal, so a woken thread can find it. The signal is a
 * single flag under a mutex: several signals before a wait merge into one, so a wake-up says that
 * there is work, not how much.
 */
#include "engine/link_queue.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "db/db.hpp"

namespace taveno::engine {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!is_ascii_digit(c)) return false;
  return true;
}
bool has_letter(std::string_view t) {
  for (char c : t)
    if (is_ascii_letter(c)) return true;
  return false;
}
// YYMMDD followed by a running number of at least three digits.
bool date_pair(std::string_view a, std::string_view b) {
  if (a.size() != 6 || !all_digits(a) || !all_digits(b) || b.size() < 3) return false;
  // The checks above guarantee six digits here. Only ranges are tested, not the calendar: 250231
  // passes with month 2 and day 31, while 251301 fails on month 13.
  int month = (a[2] - '0') * 10 + (a[3] - '0');
  int day = (a[4] - '0') * 10 + (a[5] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string cut(std::string_view text, std::size_t chars) {
  return std::string(core::cut_chars(text, chars));
}

// Keeps first-seen order, which decides what survives when a caller later cuts the list.
void add_unique(std::vector<std::string>& list, std::string value) {
  for (const auto& v : list)
    if (v == value) return;
  list.push_back(std::move(value));
}

bool qualifies(const std::string& name) {
  std::string trimmed(core::trim_white_space(name));
  std::string lower = core::ascii_lower(trimmed);
  if (!lower.ends_with(".pdf")) return false;
  if (!extract_document_refs(trimmed).empty()) return true;
  // Separators become blanks so that one spelling in the list covers several: "Pro-Forma_12.pdf"
  // turns into "pro forma 12". Words match anywhere, also inside a longer word, so "offered"
  // counts as "offer".
  std::string words = lower.substr(0, lower.size() - 4);
  for (char& c : words)
    if (c == '-' || c == '_' || c == '.') c = ' ';
  for (const char* word : {"proforma", "pro forma", "invoice", "facture", "packing", "colisage", "offer",
                           "offre", "quotation", "devis"})
    if (words.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Cuts the text into runs of ASCII letters, digits and dashes, splits each run at its dashes, and
// tries three reference forms at each token. A match skips the tokens it used; otherwise the scan
// moves on by one token. Letters are upper-cased before the duplicate check, so "pi-12-2024" and
// "PI-12-2024" count once.
std::vector<std::string> extract_document_refs(std::string_view text) {
  std::vector<std::string> refs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && (is_ascii_letter(text[end]) || is_ascii_digit(text[end]) || text[end] == '-'))
      ++end;
    if (end == pos) {
      ++pos;
      continue;
    }
    std::vector<std::string_view> tokens;
    std::string_view word = text.substr(pos, end - pos);
    std::size_t t = 0;
    while (t <= word.size()) {
      std::size_t dash = word.find('-', t);
      if (dash == std::string_view::npos) dash = word.size();
      // Empty tokens are dropped, so doubled, leading or trailing dashes change nothing.
      if (dash > t) tokens.push_back(word.substr(t, dash - t));
      t = dash + 1;
    }
    std::size_t p = 0;
    while (p < tokens.size()) {
      std::string head = core::ascii_upper(tokens[p]);
      if ((head == "PI" || head == "CI" || head == "PL" || head == "PO") && p + 2 < tokens.size() &&
          all_digits(tokens[p + 1]) && tokens[p + 1].size() <= 4 && all_digits(tokens[p + 2]) &&
          tokens[p + 2].size() == 4) {
        add_unique(refs, head + "-" + std::string(tokens[p + 1]) + "-" + std::string(tokens[p + 2]));
        p += 3;
        continue;
      }
      if (p + 1 < tokens.size()) {
        // Without this test "INV-250314-007" would give "INV-250314" and lose the running number.
        // With it the prefix is passed over, and the next step finds "250314-007".
        bool next_is_date = p + 2 < tokens.size() && date_pair(tokens[p + 1], tokens[p + 2]);
        if (tokens[p].size() <= 12 && has_letter(tokens[p]) && all_digits(tokens[p + 1]) &&
            tokens[p + 1].size() >= 5 && !next_is_date) {
          add_unique(refs, cut(head + "-" + std::string(tokens[p + 1]), 80));
          p += 2;
          continue;
        }
        if (date_pair(tokens[p], tokens[p + 1])) {
          std::string ref = std::string(tokens[p]) + "-" + std::string(tokens[p + 1]);
          // A following token with a letter belongs to the reference: "250314-007-b" gives
          // "250314-007-B". A token of digits alone is left for the next step.
          if (p + 2 < tokens.size() && has_letter(tokens[p + 2])) {
            ref += "-" + core::ascii_upper(tokens[p + 2]);
            p += 3;
          } else {
            p += 2;
          }
          add_unique(refs, cut(ref, 80));
          continue;
        }
      }
      ++p;
    }
    pos = end;
  }
  return refs;
}

bool has_trade_document(const std::vector<std::string>& attachment_names) {
  for (const std::string& name : attachment_names)
    if (qualifies(name)) return true;
  return false;
}

void queue_sent_email_for_engine(db::Db& db, const std::function<bool()>& has_engine_grant,
                                 std::int64_t account_id, std::string_view message_id,
                                 const SentEmail& mail) {
  try {
    // The names first: most mail carries no trade document, and the grant check asks the keychain.
    if (!has_trade_document(mail.attachment_names)) return;
    if (!has_engine_grant || !has_engine_grant()) return;
    std::string id = core::bare_message_id(message_id);
    if (id.empty()) return;

    nlohmann::json to = nlohmann::json::array();
    std::vector<std::string> seen;
    // To comes before Cc, so Cc addresses are the first to go when the list is cut to 30. An
    // address in both fields is kept once.
    for (const std::string* field : {&mail.to, &mail.cc}) {
      for (const core::NamedAddress& pair : core::split_address_list(*field)) {
        bool taken = false;
        for (const auto& s : seen) taken = taken || s == pair.address;
        if (taken) continue;
        seen.push_back(pair.address);
      }
    }
    for (std::size_t i = 0; i < seen.size() && i < 30; ++i) to.push_back(cut(seen[i], 200));

    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < mail.attachment_names.size() && i < 20; ++i)
      attachments.push_back(cut(mail.attachment_names[i], 200));

    std::vector<std::string> refs;
    // Names are read before the subject, so their references come first when only 20 are kept.
    for (const std::string& name : mail.attachment_names)
      for (std::string& ref : extract_document_refs(core::trim_white_space(name)))
        add_unique(refs, std::move(ref));
    for (std::string& ref : extract_document_refs(mail.subject)) add_unique(refs, std::move(ref));
    if (refs.size() > 20) refs.resize(20);

    std::int64_t now = core::clock().now_seconds();
    // Members in key order: nlohmann's default object keeps its keys sorted.
    nlohmann::json args;
    args["attachments"] = attachments;
    args["message_id"] = cut(id, 200);
    if (!refs.empty()) args["refs"] = refs;
    args["sent_at"] = core::unix_to_rfc3339(now);
    args["subject"] = cut(mail.subject, 400);
    args["to"] = to;
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
    // and the report would be lost.
    const std::string args_text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Taken from the JSON so that the row's key and the id in its text stay the same, also when a
    // long id was cut to 200 characters.
    const std::string key = args["message_id"].get<std::string>();

    std::int64_t inserted = 0;
    try {
      // One bound time fills both created_at and next_try_at. A row skipped by OR IGNORE raises no
      // error but is not counted as a change, which is how a repeat is told apart below.
      inserted = db::lock_db(db, [&](db::Connection& conn) {
        auto stmt = conn.prepare(
            "INSERT OR IGNORE INTO engine_link_queue (message_id, account_id, args, created_at, next_try_at) "
            "VALUES (?1, ?2, ?3, ?4, ?4)");
        stmt.bind_all(key, account_id, args_text, now);
        stmt.run();
        return conn.changes();
      });
    } catch (const core::AppError& e) {
      // A poisoned lock ends the call without a log line; other database errors leave one. Neither
      // reaches the signal.
      if (e.reason() == core::ErrorReason::PoisonedLock) return;
      core::append_debug_log("engine: could not queue a sent email for TavenoEngine: " + e.text());
      return;
    }
    if (inserted != 1) return;
    core::append_debug_log(
        "engine: queued " + id + " for TavenoEngine, refs=" +
        (refs.empty() ? std::string("null")
                      : nlohmann::json(refs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
        " attachments=" + std::to_string(mail.attachment_names.size()));
    engine_link_wake().signal();
  } catch (const std::exception& e) {
    // A send is never undone by its report; an unexpected failure here only costs the report.
    core::append_debug_log(std::string("engine: could not queue a sent email for TavenoEngine: ") + e.what());
  }
}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss it.
// With no one waiting, it stays set for the next wait or try_take.
void WakeSignal::signal() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed once before the loop, so spurious wake-ups do not lengthen the wait. A flag already set
  // returns true at once, even with a zero timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ++waiters_;
  // Declared after the lock and so destroyed before it: the count goes down while the mutex is
  // still held, on each way out.
  const struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{waiters_};
  while (!pending_) {
    const bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    ++wake_ups_;
    // The flag is looked at again because a signal can arrive just as the time runs out; the
    // signal then wins.
    if (timed_out && !pending_) return false;
  }
  pending_ = false;
  return true;
}

bool WakeSignal::wait_on_clock(std::chrono::milliseconds timeout) {
  // The system clock's wait is the operating system's: the worker sleeps until it is signalled
  // or the time is up, and wakes for nothing else.
  if (core::clock_is_system()) return wait_for(timeout);
  // A test clock only moves when the test moves it, and moving it signals nothing here, so it is
  // re-read between short waits: a signal still ends the wait at once, and a clock moved past the
  // deadline ends it within one slice.
  core::Clock& clock = core::clock();
  const std::int64_t deadline = clock.monotonic_millis() + timeout.count();
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  const struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{waiters_};
  while (!pending_) {
    const std::int64_t left = deadline - clock.monotonic_millis();
    if (left <= 0) return false;
    // The slice is real time, while `left` is the test clock's: 500 left waits at most 20 ms
    // before the clock is read again, 5 left at most 5 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
    ++wake_ups_;
  }
  pending_ = false;
  return true;
}

// Takes a pending signal without waiting for one; the next wait will not see it again.
bool WakeSignal::try_take() {
  std::lock_guard<std::mutex> g(mutex_);
  bool was = pending_;
  pending_ = false;
  return was;
}

// Counts each return from a condition wait, including time-outs and spurious ones, and is not
// reset here.
std::uint64_t WakeSignal::wake_ups() {
  std::lock_guard<std::mutex> g(mutex_);
  return wake_ups_;
}

int WakeSignal::waiters() {
  std::lock_guard<std::mutex> g(mutex_);
  return waiters_;
}

// One signal shared by the whole process, built on first use; the language makes that first use
// thread-safe.
WakeSignal& engine_link_wake() {
  static WakeSignal signal;
  return signal;
}

}  // namespace taveno::engine
