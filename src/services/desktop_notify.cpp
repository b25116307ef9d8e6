/*
 * Handles the commands that show a desktop notification and set the count badge on the tray icon.
 * The notifier, the tray and the click action are looked up in the application's state registry on
 * each call: without a tray the badge command does nothing, while without a notifier the
 * notification command throws. The first notification also writes the logo and a desktop entry, so
 * that the notification server can find both. Trouble with that entry or with a badge image goes
 * to the debug log and the command still succeeds.
 */
#include "services/desktop_notify.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "platform/autostart.hpp"
#include "platform/png_image.hpp"
#include "platform/shell.hpp"
#include "services/desk_images.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

// Null means the desk's own badge_png. Atomic, so that a replacement and a badge command on
// different threads need no lock.
std::atomic<std::string_view (*)(std::uint32_t)> badge_images{nullptr};

// An unset, empty or relative value all count as absent, so callers never build a path that
// depends on the working directory.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  return std::nullopt;
}

// With HOME=/home/anna and no usable XDG_DATA_HOME this gives /home/anna/.local/share; with HOME
// unset or empty it gives /.local/share.
fs::path xdg_data_home() {
  if (auto x = absolute_env("XDG_DATA_HOME")) return *x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local/share";
}

// Whether a folder of $XDG_DATA_DIRS (by default /usr/local/share and /usr/share) already has
// the desk's entry.
bool system_entry_exists() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/");
  for (std::string dir; std::getline(list, dir, ':');) {
    // An empty part, as between the colons of "/a::/b", would otherwise be looked up relative to
    // the working directory.
    if (dir.empty() || !fs::path(dir).is_absolute()) continue;
    std::error_code ec;
    // The error_code overload does not throw: a folder that cannot be examined counts as having no
    // entry, and the search goes on.
    if (fs::exists(fs::path(dir) / "applications" / kDesktopEntryName, ec)) return true;
  }
  return false;
}

// Writes the entry; answers the system's text on failure, empty on success.
std::string write_desktop_entry(const std::optional<fs::path>& icon) {
  const fs::path folder = xdg_data_home() / "applications";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  std::string entry = "[Desktop Entry]\nType=Application\nName=TavenoDesk\n";
  if (icon) entry += "Icon=" + icon->string() + "\n";
  // The path is that of the running program, so an entry left by a copy in another place is
  // corrected at the next registration. NoDisplay keeps the entry out of application menus while
  // servers can still look it up.
  entry += "Exec=" + platform::exec_quoted(platform::running_executable_path()) + "\nNoDisplay=true\n";
  if (const std::error_code werr = core::write_private_file_atomic(folder / kDesktopEntryName, entry))
    return werr.message();
  return {};
}

}  // namespace

void register_toast_identity() {
  try {
    std::optional<fs::path> icon;
    if (const std::optional<fs::path> dir = core::app_data_dir()) {
      icon = *dir / "tavenodesk-notify.png";
      // A logo that cannot be written leaves the previous one (or the server's default).
      if (!core::ensure_private_dir(*dir)) (void)core::write_private_file_atomic(*icon, desk_logo_png());
    }
    // Only the entry depends on this check; the logo above is written either way.
    if (!system_entry_exists()) {
      if (const std::string failure = write_desktop_entry(icon); !failure.empty()) {
        core::append_debug_log(
            "toast: could not register the notification identity \u2014 toasts will show the previous name "
            "and "
            "icon. " +
            failure);
        return;
      }
    }
    core::append_debug_log("toast: identity registered as TavenoDesk");
  } catch (const std::exception& e) {
    core::append_debug_log(
        std::string(
            "toast: could not register the notification identity \u2014 toasts will show the previous name "
            "and icon. ") +
        e.what());
  }
}

void register_toast_identity_once() {
  static std::once_flag once;
  // call_once would run the step again after an exception, but register_toast_identity catches and
  // logs its failures, so the flag is set even then.
  std::call_once(once, [] { register_toast_identity(); });
}

nlohmann::ordered_json notify(const core::Args& args, core::Ctx& ctx) {
  register_toast_identity_once();
  const std::shared_ptr<platform::Notifier> notifier = ctx.app().state().get<platform::Notifier>();
  if (!notifier) throw core::AppError::other("notification error: this desk has no notification service");
  const std::shared_ptr<NoticeActivation> activation = ctx.app().state().get<NoticeActivation>();
  try {
    // The click may come long after this command has returned, so the callback holds its own
    // shared_ptr to the activation. With none published, or with an empty function, a click does
    // nothing.
    notifier->show(args.text("title"), args.text("body"), [activation] {
      if (activation && activation->run) activation->run();
    });
  } catch (const std::runtime_error& e) {
    throw core::AppError::other(std::string("notification error: ") + e.what());
  }
  return nullptr;
}

nlohmann::ordered_json set_taskbar_badge(const core::Args& args, core::Ctx& ctx) {
  const std::shared_ptr<platform::Tray> tray = ctx.app().state().get<platform::Tray>();
  if (!tray) return nullptr;
  // A missing count is treated as 0, which clears the badge; badge_png must not be asked for 0.
  const std::uint32_t count = args.opt_u32("count").value_or(0);
  try {
    if (count == 0) {
      tray->set_badge(std::nullopt, 0);
      return nullptr;
    }
    // Loaded once, so the null test and the call see the same pointer even if it is replaced in
    // between.
    auto images = badge_images.load();
    const std::string png(images ? images(count) : badge_png(count));
    // Decoded here first, so an image that cannot be shown leaves the tray untouched.
    (void)platform::decode_png(png);
    // The tray gets the true count beside the image: for 12 the desk's own picture reads "9+" and
    // the number passed is 12.
    tray->set_badge(png, count);
  } catch (const std::runtime_error& e) {
    core::append_debug_log(std::string("taskbar badge: could not decode the overlay image. ") + e.what());
  }
  return nullptr;
}

namespace detail {
void set_badge_images(std::string_view (*images)(std::uint32_t)) {
  badge_images.store(images);
}
}  // namespace detail

}  // namespace taveno::services
