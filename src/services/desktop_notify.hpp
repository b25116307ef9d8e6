#pragma once
// Desktop notifications under the desk's own name and icon, and the count badge on its tray
// icon. Both reach the running shell's notifier and tray through the application's registry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/command_args.hpp"

namespace taveno::services {

// What a click on a notification does on this desk (bring the window back, tell the page),
// published by the desk's hooks beside the notifier.
struct NoticeActivation {
  std::function<void()> run;
};

inline constexpr const char* kDesktopEntryName = "com.tavenolabs.tavenomail.desktop";

// Notification servers find the desk's name and icon through a desktop entry named after its
// bundle identifier: the logo is written as "tavenodesk-notify.png" in the data folder, and
// $XDG_DATA_HOME/applications/com.tavenolabs.tavenomail.desktop names it, unless a folder of
// $XDG_DATA_DIRS already has that entry (a package's own is never shadowed). Logs the outcome;
// never fails.
void register_toast_identity();

// register_toast_identity once per process: concurrent first callers wait for the one run, and
// a failed run counts as done.
void register_toast_identity_once();

nlohmann::ordered_json notify(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json set_taskbar_badge(const core::Args& args, core::Ctx& ctx);

namespace detail {
// Replaces the badge images (nullptr: the desk's own), for tests of images that do not decode.
void set_badge_images(std::string_view (*images)(std::uint32_t count));
}  // namespace detail

}  // namespace taveno::services
