/*
 * Downloads one message, parses it and writes the result into its row, either in separate steps
 * for get_message or as one guarded run for AI clients. The guarded run claims the busy flag,
 * spends one of the hour's admissions, looks up the row, parses on a thread of its own and then
 * updates the row. The store lock is held for the lookup and again for the update, but not during
 * the download. The flag has to be cleared on each way out, or later AI reads would all answer
 * Busy.
 */
#include "mail/message/body_fetch.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/poisonable_mutex.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/message/message_moved.hpp"
#include "mail/message/source_fetch.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::message {
namespace {

// What keeps AI clients from flooding the mail server, for the whole process.
struct AiReadGuard {
  std::atomic<bool> busy{false};
  core::PoisonableMutex admissions_mutex;
  std::deque<std::int64_t> admissions;  // monotonic milliseconds, oldest first
};

AiReadGuard& ai_read_guard() {
  static AiReadGuard guard;
  return guard;
}

// Records an admission unless the hour's reads are used up; a poisoned list counts as used up.
bool admit_ai_read(AiReadGuard& guard) {
  // An admission leaves the list once it is a full window old: one made at 1,000 ms stops counting
  // at 3,601,000 ms. A refused read is not recorded, so asking again does not lengthen the wait.
  try {
    return guard.admissions_mutex.with_lock([&] {
      const std::int64_t now = core::clock().monotonic_millis();
      const std::int64_t window =
          std::chrono::duration_cast<std::chrono::milliseconds>(kAiReadWindow).count();
      while (!guard.admissions.empty() && now - guard.admissions.front() >= window)
        guard.admissions.pop_front();
      if (guard.admissions.size() >= static_cast<std::size_t>(kAiReadsPerHour)) return false;
      guard.admissions.push_back(now);
      return true;
    });
  } catch (const core::AppError&) {
    return false;
  }
}

struct StoredRef {
  MailAccount account;
  std::string folder;
  std::int64_t uid = 0;
};

// Copies out all that the download needs, so that no connection or statement is used after the
// lock is released. An AppError, from load_account too, ends like a missing row, and the caller
// then answers kAiReadGoneText.
std::optional<StoredRef> stored_ref(db::Db& db, std::int64_t id) {
  try {
    return db::lock_db(db, [&](db::Connection& conn) -> std::optional<StoredRef> {
      db::Statement stmt = conn.prepare("SELECT account_id, folder, uid FROM messages WHERE id = ?1");
      stmt.bind(1, id);
      if (!stmt.step()) return std::nullopt;
      StoredRef ref;
      const std::int64_t account_id = stmt.column_int(0);
      ref.folder = stmt.column_text(1);
      ref.uid = stmt.column_int(2);
      ref.account = load_account(conn, account_id);
      return ref;
    });
  } catch (const core::AppError&) {
    return std::nullopt;
  }
}

std::atomic<int> fetches_running{0};

// The parse on its own thread, so the AI read can stop waiting after its limit; an abandoned
// fetch ends by its own deadlines and its result is dropped.
AiReadOutcome parse_within_limit(const StoredRef& ref, std::optional<ParsedBody>& parsed) {
  // The thread may outlive this call, so it shares ownership of the promise and holds its own copy
  // of ref. A future taken from a promise does not wait in its destructor, unlike one from
  // std::async, so returning at the limit is immediate.
  auto promise = std::make_shared<std::promise<ParsedBody>>();
  std::future<ParsedBody> result = promise->get_future();
  ++fetches_running;
  std::thread([promise, ref] {
    try {
      promise->set_value(parse_message_body(ref.account, ref.folder, ref.uid, true));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    // Runs after the promise is fulfilled, so the count can still include a fetch whose result the
    // caller already has.
    --fetches_running;
  }).detach();
  // The limit follows the network deadlines' scale: at a scale of 0.5, the 20,000 ms become 10,000
  // ms.
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(kAiReadLimit).count()) *
      net::deadline_scale()));
  if (result.wait_for(limit) != std::future_status::ready) {
    return {AiReadOutcome::Kind::Failed, kAiReadTimedOutText};
  }
  try {
    parsed = result.get();
    return {AiReadOutcome::Kind::Fetched, {}};
  } catch (const core::AppError& e) {
    return {AiReadOutcome::Kind::Failed, e.text()};
  } catch (const std::exception& e) {
    return {AiReadOutcome::Kind::Failed, e.what()};
  }
}

AiReadOutcome admitted_ai_read(db::Db& db, std::int64_t id) {
  const std::optional<StoredRef> ref = stored_ref(db, id);
  if (!ref) return {AiReadOutcome::Kind::Failed, kAiReadGoneText};
  std::optional<ParsedBody> parsed;
  AiReadOutcome outcome = parse_within_limit(*ref, parsed);
  if (!parsed) return outcome;
  try {
    db::lock_db(db, [&](db::Connection& conn) { store_message_body(conn, id, *parsed); });
  } catch (const core::AppError& e) {
    return {AiReadOutcome::Kind::Failed, e.text()};
  }
  core::append_debug_log("ai read: fetched the text of message " + std::to_string(id) + " from " +
                         ref->folder);
  return {AiReadOutcome::Kind::Fetched, {}};
}

}  // namespace

ParsedBody parse_message_body(const MailAccount& account, const std::string& folder, std::int64_t uid,
                              bool slot) {
  const std::vector<std::string> sources =
      fetch_message_source(kSourceDownloadLimit, account, folder, server_uid(uid), slot);
  // Failed attempts throw inside the fetch, so an empty list comes only from one that went through
  // and found no such UID.
  if (sources.empty()) throw message_moved_error(uid, folder);
  return parse::parse_message_source(sources.front());
}

void store_message_body(db::Connection& conn, std::int64_t id, const ParsedBody& parsed) {
  const std::string snippet = parse::body_html_to_text(parsed.body_text, parsed.body_html);
  std::string attachments = "[]";
  // A list that cannot be serialized is stored as empty, so the body is still saved.
  try {
    attachments = parse::serialize_attachment_meta(parsed.attachments);
  } catch (const std::exception&) {
    attachments = "[]";
  }
  // NULLIF turns an empty ?3 or ?7 into NULL, and COALESCE then keeps the stored value; a NULL
  // sender field is kept the same way. The values below follow the parameter numbers, not their
  // order in the text: id is fifth, the snippet seventh.
  db::Statement stmt = conn.prepare(
      "UPDATE messages SET body_text = ?1, body_html = ?2, to_addrs = COALESCE(NULLIF(?3,''), to_addrs), cc "
      "= ?4, "
      "snippet = COALESCE(NULLIF(?7,''), snippet), unsubscribe = ?8, invite = ?9, attachments_meta = ?10, "
      "has_attach = CASE WHEN ?6 THEN 1 ELSE has_attach END, from_name = COALESCE(?11, from_name), "
      "from_addr = COALESCE(?12, from_addr) WHERE id = ?5");
  stmt.bind_all(parsed.body_text, parsed.body_html, parsed.to_addrs, parsed.cc, id, parsed.has_attach ? 1 : 0,
                snippet, parsed.unsubscribe, parsed.invite ? 1 : 0, attachments, parsed.from_name,
                parsed.from_addr);
  stmt.run();
}

int ai_read_fetches_running() {
  return fetches_running.load();
}

AiReadOutcome fetch_message_body(db::Db& db, std::int64_t id) {
  AiReadGuard& guard = ai_read_guard();
  // The exchange tests and claims the flag in one step, so two callers cannot both get past it. A
  // Busy answer uses up none of the hour's reads.
  if (guard.busy.exchange(true)) return {AiReadOutcome::Kind::Busy, {}};
  AiReadOutcome outcome;
  if (!admit_ai_read(guard)) {
    outcome = {AiReadOutcome::Kind::OverLimit, {}};
  } else {
    try {
      outcome = admitted_ai_read(db, id);
    } catch (...) {
      guard.busy = false;
      throw;
    }
  }
  guard.busy = false;
  return outcome;
}

}  // namespace taveno::mail::message
