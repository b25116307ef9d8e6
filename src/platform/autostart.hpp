#pragma once
// Start at login through an XDG autostart entry.
#include <filesystem>
#include <string>

namespace taveno::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the desk starts at login. Throws std::runtime_error when the entry cannot be read.
  virtual bool is_enabled() = 0;
  // Registers the running executable (on) or switches the entry off. Throws std::runtime_error
  // with the system's text on failure.
  virtual void set_enabled(bool on) = 0;
};

// The entry <config_home>/autostart/com.tavenolabs.tavenomail.desktop. When on, Exec names
// `exe_path` (quoted); when off the entry stays with Hidden=true, which desktops read as "do not
// start" while keeping the user's choice visible in their session settings.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_home, std::string exe_path);
  bool is_enabled() override;
  void set_enabled(bool on) override;
  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string exe_;
};

// A path as the Exec key of a desktop entry holds it: quoted, with what stays special inside
// the quotes escaped, and "%" doubled.
std::string exec_quoted(const std::string& path);

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
std::filesystem::path xdg_config_home();
// The running executable's path (/proc/self/exe resolved).
std::string running_executable_path();

}  // namespace taveno::platform
