#pragma once
// The bounce scan of batch sends, at most once every 600 s: delivery-failure notices (from a
// mailer-daemon or postmaster address, in any folder) that name a recently sent batch draft's
// recipient as a whole address. A hard bounce marks the item and puts the address on the
// do-not-contact list, so no later batch mails it.
#include <cstdint>
#include <string_view>

namespace taveno::db {
class Db;
}

namespace taveno::outreach {

// Permanent when the text (lower case) holds a hard phrase and either no soft phrase or the
// status marker " 5.".
bool is_hard_bounce_text(std::string_view lower_text);

// Runs the scan when 600 s have passed since `last_run` (or the clock went back before it),
// setting `last_run` to `pass_time` first. Holds the store lock for the whole scan; never
// throws AppError.
void run_bounce_scan(db::Db& db, std::int64_t pass_time, std::int64_t& last_run);

}  // namespace taveno::outreach
