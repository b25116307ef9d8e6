#pragma once
// The bounce scan of batch sends, at most once every 600 s: delivery-failure notices (from a
// mailer-daemon or postmaster address, in any folder) that name a recently sent batch draft's
// recipient as a whole address. A hard bounce marks the item and puts the address on the
// do-not-contact list, so no later batch mails it.
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/rows_working.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::outreach {

// Permanent when the text (lower case) holds a hard phrase and either no soft phrase or the
// status marker " 5.".
bool is_hard_bounce_text(std::string_view lower_text);

// The batch items a scan at `pass_time` finds hard-bounced, in the order of the candidates,
// read on `conn`. Throws AppError when the candidates cannot be read; notices that cannot be
// read leave nothing bounced.
std::vector<db::SentBatchItemRow> find_hard_bounces(db::Connection& conn, std::int64_t pass_time);

// Puts the item's address on the do-not-contact list (once per address, in any letter case)
// and marks the item bounced at `pass_time`; a failing statement is passed over.
void book_hard_bounce(db::Connection& conn, const db::SentBatchItemRow& item, std::int64_t pass_time);

// Runs the scan when 600 s have passed since `last_run` (or the clock went back before it),
// setting `last_run` to `pass_time` first. The candidates and notices are read on a snapshot
// connection beside the store lock and judged with no lock held; the bounces are booked in
// short slices under it. Never throws AppError.
void run_bounce_scan(db::Db& db, std::int64_t pass_time, std::int64_t& last_run);

}  // namespace taveno::outreach
