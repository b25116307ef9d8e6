#pragma once
// A private X display (Xvfb) and D-Bus session bus for tests that open real windows. Started on
// first use in the test process and stopped when the process ends.
#include <string>

namespace taveno::testkit {

struct DisplaySession {
  std::string display;      // ":N"
  std::string bus_address;  // DBUS_SESSION_BUS_ADDRESS
};

// Starts Xvfb and dbus-daemon once, exports DISPLAY and DBUS_SESSION_BUS_ADDRESS, and sets the
// WebKit renderer switches that software rendering under Xvfb needs. Calls gtk_init.
const DisplaySession& ensure_display_session();

// Starts only the display (no bus) and exports DISPLAY; for processes that set their own bus.
std::string start_private_display();

}  // namespace taveno::testkit
