#pragma once
// A loopback TCP port free at the moment of asking, for the test servers the kit starts.
#include <cstdint>

namespace taveno::testkit {

std::uint16_t free_loopback_port();

}  // namespace taveno::testkit
