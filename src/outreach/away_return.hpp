#pragma once
// The return date an out-of-office notice names, read from its text.
#include <cstdint>
#include <string_view>

namespace taveno::outreach {

// When an automatic reply dated `reply_date` with `body` says the sender is back: a named return
// date within 60 days at 09:00 UTC plus two days, else seven days after the reply.
std::int64_t away_return_time(std::int64_t reply_date, std::string_view body);

}  // namespace taveno::outreach
