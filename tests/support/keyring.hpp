#pragma once
// A private gnome-keyring for one test process: its own D-Bus session bus (no service
// activation, so nothing else answers for the Secret Service), a temporary HOME, XDG_DATA_HOME
// and XDG_RUNTIME_DIR, and gnome-keyring-daemon's secrets component unlocked with a fixed test
// password, so a default login collection exists and no prompt is ever needed. The constructor sets
// DBUS_SESSION_BUS_ADDRESS and those folders for the whole process and waits until the Secret
// Service is on the bus; the destructor stops both daemons, puts the environment back and
// removes the folder. One per process (ctest runs each case as its own process).
#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taveno::testkit {

// Whether the daemon gets a login collection. Without one its default alias names no
// collection, as on a desktop where gnome-keyring was started by bus activation and no login
// keyring was ever made: saving into the default collection fails. Silent: no daemon at all; a
// stand-in owns the Secret Service's name on the bus and never answers a call, as a hung keyring
// daemon does.
enum class LoginCollection { Unlocked, Missing, Silent };

class Keyring {
 public:
  explicit Keyring(LoginCollection login = LoginCollection::Unlocked);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  const std::string& bus_address() const { return bus_address_; }

 private:
  void stop() noexcept;

  std::filesystem::path root_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace taveno::testkit
