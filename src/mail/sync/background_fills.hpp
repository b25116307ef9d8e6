#pragma once
// Two background fills the scheduler starts on every pass without waiting: the whole Sent folder
// of one account not read whole yet, and the bodies of recent mail fetched ahead. Each lets one
// run of itself work at a time; what failed is not tried again until the program restarts.
#include <cstdint>
#include <unordered_set>

namespace taveno::core {
class EventSink;
}

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// Reads the Sent folder of the lowest account without "sent_backfilled:" + id whole, folds its
// duplicates and stores it under "SENT", then records the account as done.
void sent_history_backfill(db::Db& db);

// Fetches and stores the bodies of up to 12 recent INBOX and 8 SENT messages that have none,
// within about 25 s, and logs one summary line when it did any work. A run that stored INBOX
// bodies sends inbox-updated and one that stored SENT bodies sent-updated, so the lists on
// screen show the new snippets.
void prefetch_bodies(db::Db& db, core::EventSink& events);

// The messages whose body fetch failed this run of the program, and adding one to them; the
// outreach engine's own fetch of the bodies it is about to judge shares the set.
std::unordered_set<std::int64_t> failed_body_fetches();
void note_failed_body_fetch(std::int64_t message_id);

// The account's stored "SENT" rows; 0 when the store cannot tell.
std::uint64_t count_sent_rows(db::Db& db, std::int64_t account_id);

// Tests only: forgets the failed accounts and messages.
void reset_background_fills_for_tests();

}  // namespace taveno::mail::sync
