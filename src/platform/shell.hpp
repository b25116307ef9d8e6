#pragma once
// What the desk asks of its desktop shell: the window, the page's calls, tray, notifications and
// the opener. The GTK implementation lives in gtk_shell.cpp and web_window.cpp; tests use
// in-memory doubles of these interfaces.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.hpp"

namespace taveno::platform {

// Completes one page call with a JSON value text (ok) or the error value's JSON text (not ok;
// a JSON string reaches the page as its plain text). Callable from any thread; only the first
// call counts.
using ReplyFn = std::function<void(bool ok, std::string text)>;

// Receives one page call: the command name and the JSON text of its argument object. Returns
// false when it does not know the command (the shell then answers "command <name> not found").
using CommandHandler = std::function<bool(std::string cmd, std::string args_json, ReplyFn reply)>;

// The shell's own refusal of an unknown command.
std::string command_not_found_text(std::string_view cmd);

// One window operation set. Failures are ignored by design: the callers try the next step anyway.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
};

class WindowRegistry {
 public:
  virtual ~WindowRegistry() = default;
  // The window with this label, or nullptr when none exists now.
  virtual Window* find_window(std::string_view label) = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Resized, Moved, Destroyed, Other };

enum class TrayIconEvent { Click, DoubleClick, Enter, Move, Leave };

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TraySpec {
  std::vector<TrayMenuItem> items;  // in menu order
  std::string tooltip;
  std::string icon_png_path;  // the default window icon, written out for the indicator
  std::function<void(std::string_view id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the menu and shows the icon. Throws std::runtime_error with the component's text
  // when an item, the menu or the icon cannot be created.
  virtual void create(const TraySpec& def) = 0;
  // Draws the badge (a PNG image) over the lower right of the icon, or with none shows the plain
  // icon again; `count` also goes to docks that show a count of their own. Does nothing before
  // create(). Throws std::runtime_error with the decoder's text when the image cannot be
  // decoded, leaving the icon as it was.
  virtual void set_badge(const std::optional<std::string>& png, std::uint32_t count) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one desktop notification; `on_activated` runs on the main loop when the user clicks
  // it. Throws std::runtime_error when the notification service refuses it.
  virtual void show(const std::string& title, const std::string& body,
                    std::function<void()> on_activated) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands a link or a file URI to the system's default handler; throws std::runtime_error
  // with the system's text on failure.
  virtual void open(const std::string& uri) = 0;
};

// What a native file or folder dialog answered: the user cancelled, chose a local path, or chose
// something that is no local path (the text says why).
struct DialogAnswer {
  enum class Kind { Cancelled, Path, Error };
  Kind kind = Kind::Cancelled;
  std::string text;  // the path for Path, the reason for Error

  static DialogAnswer cancelled() { return {}; }
  static DialogAnswer path(std::string p) { return {Kind::Path, std::move(p)}; }
  static DialogAnswer error(std::string why) { return {Kind::Error, std::move(why)}; }
};

// The native dialogs a command waits for on its pool task. Callable from any thread except the
// main one; each call blocks until the user answers.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogAnswer choose_folder(const std::string& title) = 0;
  // One filter named `filter_name` over the file-name `extensions` (without the dot).
  virtual DialogAnswer choose_file(const std::string& title, const std::string& filter_name,
                                   const std::vector<std::string>& extensions) = 0;
};

// Ending and restarting the running desk.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Hides the window "main" when it exists; a failure is ignored.
  virtual void hide_main() = 0;
  // Ends the process at once with `code`.
  virtual void exit(int code) = 0;
  // Replaces the running desk with a fresh start of its executable, with the arguments it was
  // started with or with none. Returns only when that failed, with the system's text; the
  // window is then shown again and the desk goes on.
  virtual std::string restart(bool keep_arguments) = 0;
  // The executable as resolved when the desk started; throws std::runtime_error with the
  // system's text when it could not be found.
  virtual std::filesystem::path executable_path() = 0;
};

// The desk's one opener: GIO's default handler for the URI's scheme, never a shell command.
class SystemOpener final : public Opener {
 public:
  void open(const std::string& uri) override;
};

// Link clicks the page did not handle itself open with the system when they are primary-button
// clicks without Meta or Alt, aim at a new window ("_blank", or Ctrl or Shift held), and the
// address is http, https, mailto or tel.
struct LinkClick {
  bool link_clicked = false;  // the navigation came from a link click (not script, not a form)
  unsigned button = 0;        // 1 is the primary button
  bool ctrl = false, shift = false, alt = false, meta = false;
  bool new_window = false;  // the link's target is "_blank"
  std::string uri;
};
bool opens_with_system(const LinkClick& click);

// Addresses the web view may show: the app scheme, about:blank and about:srcdoc (and, in a
// development build, the development server's origin).
bool is_page_address_allowed(std::string_view uri, std::string_view dev_origin = {});

}  // namespace taveno::platform
