#pragma once
// How the window, the tray, a second launch and a notification click move the main window.
// Each looks the window `main` up afresh every time and keeps nothing.
#include <functional>
#include <string_view>

#include "core/event_sink.hpp"
#include "platform/shell.hpp"

namespace taveno::app {

using LogLine = std::function<void(std::string_view)>;

// A close request of `main` is cancelled and the window hidden (the desk keeps sending from the
// tray). Returns true when it cancelled the close; every other event is left to the shell.
bool hide_main_on_close(platform::WindowRegistry& windows, std::string_view label,
                        platform::WindowEventKind kind, const LogLine& log);

// "open" brings the window back; "quit" asks for exit code 0 at once; other ids do nothing.
void handle_tray_menu(platform::WindowRegistry& windows, std::string_view id,
                      const std::function<void(int)>& exit_process);

// A double-click brings the window back; every other icon event does nothing.
void handle_tray_icon_event(platform::WindowRegistry& windows, platform::TrayIconEvent event);

// Logs the hand-off and brings the window back. The launch's arguments are not used.
void on_second_instance(platform::WindowRegistry& windows, const LogLine& log);

// Brings the window back (unminimised first) and tells the page with `notice-activated` and a
// null payload, also when there is no window.
void on_notification_activated(platform::WindowRegistry& windows, core::EventSink& events);

}  // namespace taveno::app
