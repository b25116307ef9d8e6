#pragma once
// The engine link queue: after a send, a mail that carries a trade document (a PDF pro forma,
// invoice, packing list, offer or quotation) is queued for a later report to TavenoEngine, and
// the link worker is woken. Nothing here touches the network, and nothing here can make a send
// fail: every problem ends in silence or in one debug-log line.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::db {
class Db;
}

namespace taveno::engine {

// What the queue reads of a sent mail.
struct SentEmail {
  std::string to;
  std::string cc;  // empty when the mail had none
  std::string subject;
  std::vector<std::string> attachment_names;  // every attachment, in the order sent
};

// Queues one sent mail: nothing without a grant, without a qualifying PDF or with an empty id.
// Takes the store lock once, around one INSERT OR IGNORE; a new row is logged and wakes the
// worker, an id already queued changes nothing.
void queue_sent_email_for_engine(db::Db& db, const std::function<bool()>& has_engine_grant,
                                 std::int64_t account_id, std::string_view message_id, const SentEmail& mail);

// Document references in a file name or subject, distinct, in order of appearance.
std::vector<std::string> extract_document_refs(std::string_view text);

// True when one of the names is a PDF that names a document reference or a document word.
bool has_trade_document(const std::vector<std::string>& attachment_names);

// A wake-up signal holding at most one pending permit: a signal given while nobody waits is
// kept, so the next wait ends at once; any number of signals before that wait count as one.
class WakeSignal {
 public:
  void signal();
  // Waits until signalled or `timeout` passed; true when a permit was taken.
  bool wait_for(std::chrono::milliseconds timeout);
  // As wait_for, with the timeout measured on core::clock(), so a test clock drives it. On the
  // system clock this is one wait on the condition variable; only a test clock is re-read in
  // short slices.
  bool wait_on_clock(std::chrono::milliseconds timeout);
  // Takes a pending permit without waiting; true when there was one.
  bool try_take();
  // How many times a wait has returned from the condition variable since construction, for
  // tests that check an idle wait is not polling.
  std::uint64_t wake_ups();
  // For tests: the threads in a wait now, so a test signals a wait that has begun.
  int waiters();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::uint64_t wake_ups_ = 0;
  int waiters_ = 0;
};

// The engine link worker's process-wide wake-up signal.
WakeSignal& engine_link_wake();

}  // namespace taveno::engine
