#include <gtk/gtk.h>

#include <future>

#include "platform/confirm_dialog.hpp"
#include "platform/main_thread.hpp"

namespace taveno::platform {
namespace {

// One question in flight. Its promise breaks (no answer) when the task is dropped unrun, since
// the task owns the last reference then.
struct Pending {
  std::promise<bool> answer;
  bool answered = false;
};

void answer_once(const std::shared_ptr<Pending>& pending, bool yes) {
  if (pending->answered) return;
  pending->answered = true;
  pending->answer.set_value(yes);
}

class GtkConfirmDialog final : public ConfirmDialog {
 public:
  explicit GtkConfirmDialog(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::optional<bool> confirm(const std::string& title, const std::string& message,
                              const std::string& ok_label, const std::string& cancel_label) override {
    auto pending = std::make_shared<Pending>();
    std::future<bool> answer = pending->answer.get_future();
    // Only the task holds the question, so a task dropped unrun breaks the promise. Without a
    // main loop to show the box no answer can come, and the box is never built on this thread.
    const bool queued =
        queue_on_main_loop([this, pending = std::move(pending), title, message, ok_label, cancel_label] {
          GtkWindow* parent = parent_ ? parent_() : nullptr;
          GtkWidget* box =
              gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                     GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
          gtk_window_set_title(GTK_WINDOW(box), title.c_str());
          gtk_window_set_modal(GTK_WINDOW(box), TRUE);
          GtkWidget* cancel =
              gtk_dialog_add_button(GTK_DIALOG(box), cancel_label.c_str(), GTK_RESPONSE_REJECT);
          gtk_dialog_add_button(GTK_DIALOG(box), ok_label.c_str(), GTK_RESPONSE_ACCEPT);
          gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_REJECT);
          // The heap copy lives until the box is destroyed, whichever way it closes.
          auto* held = new std::shared_ptr<Pending>(pending);
          g_signal_connect_data(
              box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                answer_once(*static_cast<std::shared_ptr<Pending>*>(p), response == GTK_RESPONSE_ACCEPT);
                gtk_widget_destroy(GTK_WIDGET(dialog));
              }),
              held,
              +[](gpointer p, GClosure*) {
                auto* h = static_cast<std::shared_ptr<Pending>*>(p);
                answer_once(*h, false);
                delete h;
              },
              GConnectFlags{});
          gtk_widget_show_all(box);
          gtk_widget_grab_focus(cancel);
          gtk_window_present(GTK_WINDOW(box));
        });
    if (!queued) return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::shared_ptr<ConfirmDialog> make_gtk_confirm_dialog(std::function<GtkWindow*()> parent) {
  return std::make_shared<GtkConfirmDialog>(std::move(parent));
}

}  // namespace taveno::platform
