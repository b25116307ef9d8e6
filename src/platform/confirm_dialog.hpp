#pragma once
// A blocking yes-or-no question to the person, in a native message box on their screen, and what
// the AI's confirmed send reaches of the shell to ask it: the box and the steps that bring the
// main window forward first.
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace taveno::platform {

class ConfirmDialog {
 public:
  virtual ~ConfirmDialog() = default;
  // Shows a warning box with `message` and two buttons, `cancel_label` then `ok_label`; the
  // cancel button is the default, so Enter and Escape both decline. Blocks the calling thread
  // (never the main one) until the person answers: true only for `ok_label`, false for every
  // other way of closing the box; none when no answer can come (the main loop has gone).
  virtual std::optional<bool> confirm(const std::string& title, const std::string& message,
                                      const std::string& ok_label, const std::string& cancel_label) = 0;
};

// Published by the desk in its state registry; a desk without a screen publishes none.
struct SendConfirmation {
  std::shared_ptr<ConfirmDialog> dialog;
  // Shows, unminimises and focuses the main window when there is one; failures are ignored.
  std::function<void()> bring_main_window_forward;
};

// The GTK message box, transient for the window `parent` gives (none: free-standing).
std::shared_ptr<ConfirmDialog> make_gtk_confirm_dialog(std::function<GtkWindow*()> parent);

}  // namespace taveno::platform
