// The confirmation box on a real display: a worker asks, the main loop shows a warning box with
// the two buttons, "Don't send" is the default, and only "Send it" answers yes. Without a main
// loop to show it there is no answer, and no box is built on the asking thread.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <future>
#include <string>
#include <thread>

#include "platform/confirm_dialog.hpp"
#include "platform/display_session.hpp"
#include "platform/main_thread.hpp"
#include "platform/page_script.hpp"

namespace taveno::platform {
namespace {

using testkit::spin_until;

// The open message box, if any.
GtkWidget* open_box() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The button of `response`, when it carries `label`.
GtkWidget* button(GtkWidget* box, const std::string& label) {
  for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
    if (b && GTK_IS_BUTTON(b) && label == gtk_button_get_label(GTK_BUTTON(b))) return b;
  }
  return nullptr;
}

// Asks on a worker, as the send tool does, and waits for the box. The test's thread owns the
// main context throughout, as the desk's main loop does, so the box is made there.
struct Asked {
  std::shared_ptr<ConfirmDialog> dialog = make_gtk_confirm_dialog(nullptr);
  std::future<std::optional<bool>> answer;
  GtkWidget* box = nullptr;
  Asked() {
    testkit::ensure_display_session();
    g_main_context_acquire(nullptr);
    answer = std::async(std::launch::async, [d = dialog] {
      return d->confirm("TavenoDesk: your AI wants to send an email", "Bot wants to send this email.",
                        "Send it", "Don't send");
    });
    EXPECT_TRUE(spin_until([&] { return (box = open_box()) != nullptr; }));
  }
  ~Asked() { g_main_context_release(nullptr); }
  std::optional<bool> result() {
    EXPECT_TRUE(
        spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }
};

TEST(ConfirmDialog, TheBoxAndItsDefault) {
  testkit::ensure_display_session();
  Asked asked;
  ASSERT_NE(asked.box, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(asked.box)), "TavenoDesk: your AI wants to send an email");
  GtkMessageType kind = GTK_MESSAGE_OTHER;
  g_object_get(asked.box, "message-type", &kind, nullptr);
  EXPECT_EQ(kind, GTK_MESSAGE_WARNING);
  GtkWidget* no = button(asked.box, "Don't send");
  GtkWidget* yes = button(asked.box, "Send it");
  ASSERT_NE(no, nullptr);
  ASSERT_NE(yes, nullptr);
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(asked.box), GTK_RESPONSE_REJECT), no);
  EXPECT_TRUE(gtk_widget_has_default(no) || gtk_widget_has_focus(no));
  // Escape is bound to the box's "close", which declines.
  g_signal_emit_by_name(asked.box, "close");
  EXPECT_EQ(asked.result(), false);
}

TEST(ConfirmDialog, OnlySendItAnswersYes) {
  testkit::ensure_display_session();
  Asked yes;
  ASSERT_NE(yes.box, nullptr);
  gtk_button_clicked(GTK_BUTTON(button(yes.box, "Send it")));
  EXPECT_EQ(yes.result(), true);
  Asked closed;
  ASSERT_NE(closed.box, nullptr);
  gtk_widget_destroy(closed.box);
  EXPECT_EQ(closed.result(), false);
}

std::future<std::optional<bool>> ask_on_a_worker(const std::shared_ptr<ConfirmDialog>& dialog) {
  return std::async(std::launch::async, [dialog] {
    return dialog->confirm("TavenoDesk: your AI wants to send an email", "Bot wants to send this email.",
                           "Send it", "Don't send");
  });
}

bool ready(std::future<std::optional<bool>>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(ConfirmDialog, NoMainLoopGivesNoAnswerAndNoBox) {
  testkit::ensure_display_session();
  std::shared_ptr<ConfirmDialog> dialog = make_gtk_confirm_dialog(nullptr);
  // Nobody owns the main context: the desk's loop has returned, or never ran.
  auto answer = ask_on_a_worker(dialog);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the worker hangs";
  EXPECT_EQ(answer.get(), std::nullopt);
  testkit::spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(open_box(), nullptr);

  // The main loop's own thread would wait on itself.
  g_main_context_acquire(nullptr);
  EXPECT_EQ(dialog->confirm("t", "m", "Send it", "Don't send"), std::nullopt);
  EXPECT_EQ(open_box(), nullptr);
  g_main_context_release(nullptr);
}

TEST(ConfirmDialog, ALoopThatEndsBeforeShowingTheBoxGivesNoAnswer) {
  testkit::ensure_display_session();
  std::shared_ptr<ConfirmDialog> dialog = make_gtk_confirm_dialog(nullptr);
  // The test's thread owns the context, as a running loop does, but runs nothing queued.
  g_main_context_acquire(nullptr);
  auto answer = ask_on_a_worker(dialog);
  // The worker's question may not be queued yet when the loop ends; each end drops what is.
  for (int i = 0; i < 2000 && !ready(answer); ++i) {
    drop_unrun_main_loop_tasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_main_context_release(nullptr);
  ASSERT_TRUE(ready(answer)) << "the worker hangs";
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_EQ(open_box(), nullptr);
}

}  // namespace
}  // namespace taveno::platform
