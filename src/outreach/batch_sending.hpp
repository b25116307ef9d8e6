#pragma once
// Paced sending of approved send batches, the last step of every scheduler pass: inside the
// weekday window of a fixed UTC+01:00 clock (08:00:00 to 17:59:59, Monday to Friday) each due
// batch sends at most one draft per pass, 120 to 300 s after its previous send, within its
// mailbox's daily cap, after checks that skip a draft which has meanwhile become unsafe to send.
#include <cstdint>
#include <functional>

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Db;
}
namespace taveno::mail::compose {
struct SendHooks;
}

namespace taveno::outreach {

// True when `pass_time` (Unix seconds) lies inside the send window.
bool send_window_open(std::int64_t pass_time);

// The day number of the UTC+01:00 calendar day of `t`, as the daily cap counts days.
std::int64_t cap_day(std::int64_t t);

// Seconds until the batch's next send (120 to 300), from a clock reading in nanoseconds.
std::int64_t pacing_pause(std::int64_t now_nanos);

// The pause a batch keeps after a send, in seconds, from a clock reading in nanoseconds: the
// desk's is pacing_pause; the test build may give a short fixed one.
using BatchPacing = std::function<std::int64_t(std::int64_t now_nanos)>;

// The batch step of one pass. Holds the store lock for the checks, never for the send; every
// failure is handled here (the step never throws AppError). Emits "batches-updated" after each
// change.
void run_batch_step(const mail::compose::SendHooks& hooks, db::Db& db, core::AppHandle& app,
                    std::int64_t pass_time, const BatchPacing& pacing = pacing_pause);

}  // namespace taveno::outreach
