/*
 * Turns window, tray, second-launch and notification events into show, hide and focus calls on the
 * main window. Closing only hides it, and the tray, a second launch or a notification click can
 * bring it back, so the quit entry is the one route here that asks for the process to end. A
 * window that is not found is skipped, while the log line or page event of that path still goes
 * out.
 */
#include "app/shell_callbacks.hpp"

#include <nlohmann/json.hpp>

namespace taveno::app {
namespace {

void show_unminimise_focus(platform::WindowRegistry& windows) {
  if (platform::Window* w = windows.find_window("main")) {
    w->show();
    w->unminimise();
    w->focus();
  }
}

}  // namespace

bool hide_main_on_close(platform::WindowRegistry& windows, std::string_view label,
                        platform::WindowEventKind kind, const LogLine& log) {
  if (kind != platform::WindowEventKind::CloseRequested || label != "main") return false;
  // The lookup result does not affect the return value: a close request of main is cancelled even
  // when no window was found to hide.
  if (platform::Window* w = windows.find_window(label)) w->hide();
  log("window: hidden to tray \u2014 outreach keeps running");
  return true;
}

void handle_tray_menu(platform::WindowRegistry& windows, std::string_view id,
                      const std::function<void(int)>& exit_process) {
  if (id == "open") {
    show_unminimise_focus(windows);
  } else if (id == "quit") {
    exit_process(0);
  }
}

void handle_tray_icon_event(platform::WindowRegistry& windows, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::DoubleClick) show_unminimise_focus(windows);
}

void on_second_instance(platform::WindowRegistry& windows, const LogLine& log) {
  log("single-instance: second launch handed off to live window");
  show_unminimise_focus(windows);
}

void on_notification_activated(platform::WindowRegistry& windows, core::EventSink& events) {
  if (platform::Window* w = windows.find_window("main")) {
    w->unminimise();
    w->show();
    w->focus();
  }
  try {
    events.emit("notice-activated", nullptr);
  } catch (const std::exception&) {
    // The page may be gone; the window steps above already happened.
  }
}

}  // namespace taveno::app
