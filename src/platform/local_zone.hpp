#pragma once
// The computer's own time zone, for reading calendar times written without a zone.
namespace date {
class time_zone;
}

namespace taveno::platform {

// The zone named by TZ (a leading ":" dropped) when the tz database knows it, else the zone the
// system is set to, else UTC. Never null; looked up on every call, so a changed TZ is seen.
const date::time_zone* local_time_zone();

}  // namespace taveno::platform
