/*
 * Keeps the login-start choice entirely in one desktop entry file. Switching on or off rewrites
 * the whole file through a temporary sibling, and the query reads the file again each time, so
 * nothing is cached between calls. The Exec path is fixed when the object is constructed.
 */
#include "platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/app_context.hpp"

namespace taveno::platform {
namespace fs = std::filesystem;

// Exec values are split like a shell line: quote the path and escape what stays special inside
// double quotes; "%" introduces field codes and is doubled.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Puts two backslashes before "$": the entry's string unescaping consumes one, leaving the
    // other for the Exec quoting.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

fs::path xdg_config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  const char* home = std::getenv("HOME");
  // With HOME unset or empty the result is /.config.
  return fs::path(home && *home ? home : "/") / ".config";
}

std::string running_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}

XdgAutostart::XdgAutostart(fs::path config_home, std::string exe_path)
    : entry_(std::move(config_home) / "autostart" / (std::string(kBundleId) + ".desktop")),
      exe_(std::move(exe_path)) {}

bool XdgAutostart::is_enabled() {
  std::error_code ec;
  if (!fs::exists(entry_, ec)) {
    // A missing entry leaves ec clear and means off; only a failed lookup, such as a denied
    // directory, throws.
    if (ec) throw std::runtime_error(ec.message());
    return false;
  }
  std::ifstream in(entry_);
  if (!in)
    throw std::runtime_error(std::string("cannot read ") + entry_.string() + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true") return false;
  return true;
}

void XdgAutostart::set_enabled(bool on) {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) throw std::runtime_error(ec.message());
  std::ostringstream text;
  text << "[Desktop Entry]\nType=Application\nName=TavenoDesk\nComment=Keeps scheduled sending going\n"
       << "Exec=" << exec_quoted(exe_)
       << "\nTerminal=false\nX-GNOME-Autostart-enabled=" << (on ? "true" : "false") << "\n";
  if (!on) text << "Hidden=true\n";
  // Staying in the entry's own directory keeps the rename on one filesystem, so readers see the
  // old entry or the new one, not half of one.
  const fs::path tmp = entry_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    // Pushes buffered text out so that a full disk shows up in the check below, before the old
    // entry is replaced.
    out.flush();
    if (!out)
      throw std::runtime_error(std::string("cannot write ") + tmp.string() + ": " + std::strerror(errno));
  }
  fs::rename(tmp, entry_, ec);
  if (ec) throw std::runtime_error(ec.message());
}

}  // namespace taveno::platform
