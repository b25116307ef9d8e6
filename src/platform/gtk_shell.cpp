/*
 * Runs the desk as one GTK application and supplies the services its hooks use: notifications,
 * tray, file choosers, restart and exit. run() registers the application, settles whether another
 * launch is already primary, and enters the main loop; the first command line then reaches
 * start(), which builds the window, connects events to it and calls the setup hook. Services
 * called from other threads hand their GTK work to the main loop, and those that need an outcome
 * wait on a future. A process ends either by run() returning or through exit(), and both run the
 * clean-exit steps first.
 */
#include "platform/gtk_shell.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/clean_exit.hpp"
#include "core/debug_log.hpp"
#include "platform/main_thread.hpp"
#include "platform/png_image.hpp"
#include "platform/processes.hpp"
#include "platform/web_window.hpp"

namespace taveno::platform {
namespace fs = std::filesystem;
namespace {

// Turns a GError into text and clears it, leaving the caller's pointer null so that the same
// variable can serve the next GLib call. The fallback is used when the call failed without setting
// an error.
std::string take_error(GError*& err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

// ---- notifications ------------------------------------------------------------------------

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app, std::string entry, std::string icon)
      : entry_(std::move(entry)), icon_(std::move(icon)) {
    // libnotify's initialisation is process-wide, so a second notifier must not repeat it; the
    // application name given first stays in force.
    if (!notify_is_initted()) notify_init(app.c_str());
  }

  // libnotify is a GTK-side library: the notification is made and shown on the main loop while
  // the calling task waits for the outcome.
  void show(const std::string& title, const std::string& body, std::function<void()> on_activated) override {
    // Shared between the caller and the queued task: when the wait below runs out, the caller
    // leaves while the task may still be pending, and its later set_value needs a live promise.
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = outcome->get_future();
    run_on_main_thread([this, title, body, on_activated = std::move(on_activated), outcome]() mutable {
      std::string failure;
      guard_main_thread("notification", [&] { failure = show_here(title, body, std::move(on_activated)); });
      outcome->set_value(std::move(failure));
    });
    // The wait ends after 30 seconds, so a stalled main loop or notification server cannot hold
    // the calling task for good.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("the notification service did not answer");
    // show_here reports a refusal as text, which becomes an exception here on the caller's thread;
    // empty text means the notification was shown.
    if (std::string failure = done.get(); !failure.empty()) throw std::runtime_error(failure);
  }

 private:
  // Answers the service's refusal, empty when shown.
  std::string show_here(const std::string& title, const std::string& body,
                        std::function<void()> on_activated) {
    // Notification servers read the body as markup; the desk's texts are plain.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n =
        notify_notification_new(title.c_str(), escaped, icon_.empty() ? nullptr : icon_.c_str());
    g_free(escaped);
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(entry_.c_str()));
    // A long-lasting notice: 25 s before the server may take it away.
    notify_notification_set_timeout(n, 25000);
    // The callback has to outlive this call because a click may come much later. Ownership passes
    // to the action, whose destroy function deletes the copy when the notification is finalised.
    auto* cb = new std::function<void()>(std::move(on_activated));
    notify_notification_add_action(
        n, "default", "Open",
        [](NotifyNotification*, char*, gpointer p) {
          // An empty callback is allowed: the action is registered all the same and a click then
          // does nothing.
          guard_main_thread("notification", [&] {
            if (auto* f = static_cast<std::function<void()>*>(p); *f) (*f)();
          });
        },
        cb, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    // The object must live until the server closes the notification, or a click finds nothing.
    g_signal_connect(n, "closed",
                     G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }), nullptr);
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      // A refused notification gets no "closed" signal, so the reference is dropped here; that
      // also frees the callback held by the action.
      g_object_unref(n);
      return take_error(err, "the notification service refused it");
    }
    return {};
  }

  std::string entry_, icon_;
};

// ---- tray ---------------------------------------------------------------------------------

// The app indicator shows a menu only: it has no tooltip, cannot keep the menu shut on a left
// click and reports no double-click. Its title carries the tooltip text; a middle click
// (secondary activation) acts as "open".
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::string id) : id_(std::move(id)) {}

  // Builds the menu first and the indicator last, since the indicator takes a finished menu. The
  // spec is copied into the object because on_item and set_badge go on reading it after this call.
  void create(const TraySpec& def) override {
    spec_ = def;
    GtkWidget* menu = gtk_menu_new();
    if (!menu) throw std::runtime_error("could not create the tray menu");
    GtkWidget* open_item = nullptr;
    for (const auto& item : spec_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      if (!w) throw std::runtime_error("could not create the tray item " + item.id);
      gtk_widget_set_sensitive(w, item.enabled);
      // Each widget carries its own copy of the item id, freed with the widget, so that the one
      // shared handler on_item can tell which item was chosen.
      g_object_set_data_full(G_OBJECT(w), "tavenodesk-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(&IndicatorTray::on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      // Remembered for the middle click, which needs a widget from this menu as its target; a menu
      // without an "open" item simply gets no secondary action.
      if (item.id == "open") open_item = w;
    }
    gtk_widget_show_all(menu);
    indicator_ = app_indicator_new(id_.c_str(), spec_.icon_png_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) throw std::runtime_error("could not create the tray icon");
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (open_item) app_indicator_set_secondary_activate_target(indicator_, open_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Set last, because set_badge checks this flag and then uses indicator_ and spec_. It is
    // atomic so that a badge update from another thread sees either no tray or a complete one.
    created_ = true;
  }

  // Without a badge picture the plain icon is restored. The picture is composed on the calling
  // thread and just the indicator call goes to the main loop, with the path copied into the task.
  // The count is sent to the launcher in both cases.
  void set_badge(const std::optional<std::string>& png, std::uint32_t count) override {
    if (!created_) return;
    std::string icon = spec_.icon_png_path;
    if (png) icon = write_badged_icon(*png, count);
    run_on_main_thread([this, icon] {
      guard_main_thread("tray badge", [&] { app_indicator_set_icon_full(indicator_, icon.c_str(), ""); });
    });
    send_launcher_count(count);
  }

 private:
  // The plain icon scaled to 32 x 32 with the badge over its lower right, written beside it
  // under a name of its own for each count, so the indicator loads the new picture.
  std::string write_badged_icon(const std::string& png, std::uint32_t count) {
    RgbaImage badge = decode_png(png);
    // Read as PNG by name, not sniffed: sniffing needs the MIME database of $XDG_DATA_DIRS.
    gchar* plain_bytes = nullptr;
    gsize plain_size = 0;
    GError* err = nullptr;
    if (!g_file_get_contents(spec_.icon_png_path.c_str(), &plain_bytes, &plain_size, &err))
      throw std::runtime_error(take_error(err, "could not read the tray icon"));
    RgbaImage icon = decode_png(std::string_view(plain_bytes, plain_size));
    g_free(plain_bytes);
    // The pixbuf borrows the decoded pixels rather than copying them, so icon must stay alive
    // until plain is released. Scaling then gives base a buffer of its own.
    GdkPixbuf* plain = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4, nullptr, nullptr);
    constexpr int kSize = 32, kBadge = 18;
    GdkPixbuf* base = gdk_pixbuf_scale_simple(plain, kSize, kSize, GDK_INTERP_NEAREST);
    g_object_unref(plain);
    GdkPixbuf* over = gdk_pixbuf_new_from_data(badge.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, badge.width,
                                               badge.height, badge.width * 4, nullptr, nullptr);
    // The badge starts at 32 - 18 = 14 in both directions and fills the 18 x 18 corner. The scale
    // factors map any badge size onto it: a 36-pixel-wide badge gets 18 / 36 = 0.5.
    gdk_pixbuf_composite(over, base, kSize - kBadge, kSize - kBadge, kBadge, kBadge, kSize - kBadge,
                         kSize - kBadge, static_cast<double>(kBadge) / badge.width,
                         static_cast<double>(kBadge) / badge.height, GDK_INTERP_BILINEAR, 255);
    g_object_unref(over);
    // Counts from 10 up share one file: 3 gives "tavenodesk-tray-3.png", while 10 and 250 both
    // give "tavenodesk-tray-9plus.png".
    const std::string name = count >= 10 ? std::string("9plus") : std::to_string(count);
    const std::string file =
        (fs::path(spec_.icon_png_path).parent_path() / ("tavenodesk-tray-" + name + ".png")).string();
    const bool ok = gdk_pixbuf_save(base, file.c_str(), "png", &err, nullptr);
    g_object_unref(base);
    if (!ok) throw std::runtime_error(take_error(err, "could not write the tray icon"));
    return file;
  }

  // The Unity launcher's count, for docks that show one; best effort without a session bus.
  static void send_launcher_count(std::uint32_t count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    // A count of zero is still sent, with visibility off, so that a dock clears the number it
    // showed before.
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    g_dbus_connection_emit_signal(
        bus, nullptr, "/com/tavenolabs/tavenomail", "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", "application://com.tavenolabs.tavenomail.desktop", &props), nullptr);
    // Emitting the signal merely queues it; the flush blocks until it has been written out. The
    // unref after it gives up this function's reference to the shared session connection.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  static void on_item(GtkMenuItem* item, gpointer self) {
    guard_main_thread("tray menu", [&] {
      auto* t = static_cast<IndicatorTray*>(self);
      // The id attached in create() comes back here and goes to the menu hook; an unset hook
      // leaves the click without effect.
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavenodesk-id"));
      if (t->spec_.on_menu && id) t->spec_.on_menu(id);
    });
  }

  std::string id_;
  TraySpec spec_;
  AppIndicator* indicator_ = nullptr;
  std::atomic<bool> created_{false};
};

// ---- single instance without a session bus --------------------------------------------------

// Without D-Bus GLib runs every launch as its own primary. Then the first launch holds an flock
// on a file in the data folder and listens on a Unix socket beside it; a later launch that finds
// the lock taken knocks on the socket and exits.
class LockFileHandOff {
 public:
  enum class Role { Primary, Secondary, Unavailable };

  // Decides this launch's role. Holding the lock makes it Primary, even when the socket cannot be
  // set up; finding the lock taken makes it Secondary, after a knock. Unavailable means the lock
  // file could not be opened, and the caller then carries on as it does for Primary.
  Role claim(const fs::path& dir, std::function<void()> on_knock) {
    // An error here is not reported by itself: if the folder is missing afterwards, opening the
    // lock file fails and the answer is Unavailable.
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    const std::string lock = (dir / "tavenodesk.lock").string();
    sock_path_ = (dir / "tavenodesk.sock").string();
    // The descriptor stays open on purpose, since the flock lasts as long as the open file does.
    // The kernel drops it when the process ends, however that happens, so a leftover lock file
    // does not block the next launch. O_CLOEXEC keeps started programs from inheriting the lock.
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return Role::Unavailable;
    // LOCK_NB makes a taken lock answer at once; without it a later launch would hang here until
    // the first one ended.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      knock();
      return Role::Secondary;
    }
    // The path must fit into sun_path with its closing zero byte. Linux gives 108 bytes, so 107
    // characters fit and 108 do not; with a longer path this launch is Primary without a listener.
    if (sock_path_.size() >= sizeof(sockaddr_un{}.sun_path)) return Role::Primary;
    ::unlink(sock_path_.c_str());
    // The unlink before this clears a socket file left by an earlier run, which would make bind
    // fail with "address in use". Reaching it requires the lock, so no other lock holder's socket
    // is removed.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      core::append_debug_log(std::string("single-instance: could not listen for later launches: ") +
                             std::strerror(errno));
      return Role::Primary;
    }
    ::chmod(sock_path_.c_str(), 0600);
    // Stored before the descriptor is watched, so the first knock already finds its callback. The
    // watch keeps a pointer to this object, which must therefore stay in place while the main loop
    // runs.
    on_knock_ = std::move(on_knock);
    g_unix_fd_add(listen_fd_, G_IO_IN, &LockFileHandOff::on_ready, this);
    return Role::Primary;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and at most its size minus one byte is copied, so the path
    // remains zero-terminated.
    std::strncpy(a.sun_path, sock_path_.c_str(), sizeof a.sun_path - 1);
    return a;
  }

  // Best effort: if no socket can be made or nobody listens, the launch gets no error and still
  // counts as Secondary.
  void knock() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a = address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      static constexpr char kMsg[] = "show\n";
      // The first window may be closing at this moment: a knock it no longer hears must not end
      // this launch with SIGPIPE.
      [[maybe_unused]] ssize_t n = ::send(fd, kMsg, sizeof kMsg - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  static gboolean on_ready(gint fd, GIOCondition, gpointer self) {
    // The connection itself is the message, so it is closed unread. One connection is taken per
    // call; with more waiting, the descriptor stays readable and the main loop calls again.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    guard_main_thread("single instance", [&] {
      auto* h = static_cast<LockFileHandOff*>(self);
      if (h->on_knock_) h->on_knock_();
    });
    return G_SOURCE_CONTINUE;
  }

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string sock_path_;
  std::function<void()> on_knock_;
};

// ---- dialogs --------------------------------------------------------------------------------

// Native choosers (the desktop portal's when GTK_USE_PORTAL asks for it), shown on the main
// thread, modal to the window; the asking pool task waits for the answer.
class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  DialogAnswer choose_folder(const std::string& title) override {
    return ask(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {});
  }

  DialogAnswer choose_file(const std::string& title, const std::string& filter_name,
                           const std::vector<std::string>& extensions) override {
    return ask(title, GTK_FILE_CHOOSER_ACTION_OPEN, filter_name, extensions);
  }

 private:
  // One question in flight. It is allocated in ask() and freed in on_response(), which also drops
  // the chooser's reference; the asking thread holds nothing but the future.
  struct Pending {
    std::promise<DialogAnswer> answer;
    GtkFileChooserNative* chooser = nullptr;
  };

  // Queues the chooser and blocks until on_response() delivers the answer. The main loop has to
  // keep running for that, so calling this on the main thread would wait forever.
  DialogAnswer ask(const std::string& title, GtkFileChooserAction action, const std::string& filter_name,
                   const std::vector<std::string>& extensions) {
    auto* pending = new Pending;
    std::future<DialogAnswer> answer = pending->answer.get_future();
    run_on_main_thread([this, pending, title, action, filter_name, extensions] {
      GtkFileChooserNative* n =
          gtk_file_chooser_native_new(title.c_str(), parent_ ? parent_() : nullptr, action, nullptr, nullptr);
      pending->chooser = n;
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
      if (!filter_name.empty()) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter_name.c_str());
        // Extensions are given without a dot: "pdf" becomes the pattern "*.pdf". An empty filter
        // name, as choose_folder passes, skips the filter altogether.
        for (const auto& ext : extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(n), f);  // the chooser takes the filter
      }
      g_signal_connect(n, "response", G_CALLBACK(&NativeDialogs::on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    });
    return answer.get();
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer p) {
    auto* pending = static_cast<Pending*>(p);
    // Stands for every response other than accept, including closing the chooser by the window
    // manager.
    DialogAnswer out = DialogAnswer::cancelled();
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
      // A chosen place without a local path, such as some remote locations, yields null here and
      // becomes an error rather than a cancellation.
      gchar* path = file ? g_file_get_path(file) : nullptr;
      if (path) {
        out = DialogAnswer::path(path);
      } else {
        out = DialogAnswer::error("not a local path");
      }
      g_free(path);
      if (file) g_object_unref(file);
    }
    // The answer goes out before the clean-up; after the delete nothing may touch pending, and the
    // future keeps its result independently of it.
    pending->answer.set_value(std::move(out));
    g_object_unref(pending->chooser);
    delete pending;
  }

  std::function<GtkWindow*()> parent_;
};

// ---- process control ------------------------------------------------------------------------

// The executable a restart starts: the AppImage the desk runs from, else this process's own file.
struct StartImage {
  std::string path;
  // Why no path was found; filled when path is empty, and surfaced later by executable_path() and
  // restart_in_place().
  std::string error;
};

// Called once, while the shell is constructed. Linux appends " (deleted)" to the /proc/self/exe
// link once the running file has been replaced, so a path read early stays usable for a restart
// after an update.
StartImage resolve_start_image() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return {appimage, {}};
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {{}, std::strerror(errno)};
  // readlink writes no closing zero byte, so the string is built from the returned length.
  return {std::string(buf, static_cast<std::size_t>(n)), {}};
}

// ---- the application ------------------------------------------------------------------------

class GtkShell final : public WindowRegistry, private ProcessControl {
 public:
  // The parent lambdas look at window_ when a dialog opens, not now, because the window does not
  // exist until start(). services_ is built last, as it refers to the tray, notifier, dialogs and
  // this object.
  GtkShell(const AppContext& ctx, const ShellOptions& opt, ShellHooks hooks)
      : ctx_(ctx),
        opt_(opt),
        hooks_(std::move(hooks)),
        tray_(make_indicator_tray(ctx.identifier)),
        dialogs_([this] { return window_ ? window_->gtk_window() : nullptr; }),
        image_(resolve_start_image()) {
    const fs::path icon = opt_.data_dir / "tavenodesk-notify.png";
    notifier_ = make_libnotify_notifier(ctx.product_name, ctx.identifier, icon.string());
    services_ = std::make_unique<ShellServices>(
        ShellServices{ctx_, *this, forwarding_events_, *tray_, *notifier_, opener_, dialogs_, *this,
                      [](int code) {
                        core::run_clean_exit_steps();
                        _exit(code);
                      },
                      make_gtk_confirm_dialog([this] { return window_ ? window_->gtk_window() : nullptr; })});
  }

  // Answers null for any label but "main", and for "main" as well until start() has created the
  // window.
  Window* find_window(std::string_view label) override {
    return (label == "main" && window_) ? window_.get() : nullptr;
  }

  int run(int argc, char** argv) {
    // Keeps the caller's pointers, not copies of the strings, for a restart with the same
    // arguments; argv must stay valid as long as the shell.
    argv_.assign(argv, argv + argc);
    // Marked as a copy serving this data folder, so that the quit, restart or update of another
    // copy of the same folder ends this one, and no other folder's.
    if (const std::optional<std::string> failed = hold_copy_mark(opt_.data_dir))
      core::append_debug_log("single-instance: could not mark this copy in the data folder: " + *failed);
    app_ = gtk_application_new(ctx_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);
    GError* err = nullptr;
    // Registering ahead of the run makes it possible to ask below whether another process is
    // primary and whether there is a bus at all. A failure is logged and the launch goes on.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      core::append_debug_log("single-instance: could not register the application: " +
                             take_error(err, "unknown error"));
    }
    if (!g_application_get_is_remote(G_APPLICATION(app_)) &&
        !g_application_get_dbus_connection(G_APPLICATION(app_))) {
      // Reached when GLib found no bus and so no other primary. A Secondary has already knocked
      // and ends with status 0, before any window is built.
      if (fallback_.claim(opt_.data_dir, [this] { second_instance(); }) == LockFileHandOff::Role::Secondary) {
        g_object_unref(app_);
        return 0;
      }
    }
    // In a remote launch this passes the command line to the primary process and returns its
    // status; in the primary it runs the main loop until the application ends.
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    core::run_clean_exit_steps();
    // Nothing runs queued work from here on; a worker waiting on some learns it gets no answer.
    drop_unrun_main_loop_tasks();
    g_object_unref(app_);
    return status;
  }

 private:
  void hide_main() override {
    run_on_main_thread([this] {
      if (window_) window_->hide();
    });
  }

  // Leaves through _exit, which runs no destructors and no atexit handlers, so whatever must be
  // finished has to be among the clean-exit steps.
  void exit(int code) override {
    core::run_clean_exit_steps();
    _exit(code);
  }

  fs::path executable_path() override {
    if (image_.path.empty()) throw std::runtime_error(image_.error);
    return image_.path;
  }

  // Returns only on failure, with the reason: a successful exec replaces the process while the
  // caller is still waiting on the future.
  std::string restart(bool keep_arguments) override {
    std::promise<std::string> failed;
    std::future<std::string> answer = failed.get_future();
    run_on_main_thread([&] { failed.set_value(restart_in_place(keep_arguments)); });
    return answer.get();
  }

  // Runs on the main thread. The bus name goes first, synchronously, so the new image finds it
  // free and becomes the desk instead of handing over to this one; every descriptor but the
  // standard three closes at the exec (the store, the fallback lock, the sockets).
  std::string restart_in_place(bool keep_arguments) {
    if (image_.path.empty()) return image_.error;
    GDBusConnection* bus = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
    // Must come before the exec. The call is synchronous, so the bus has answered, or the wait has
    // run out, by the time the new image starts.
    if (bus) call_bus(bus, "ReleaseName", g_variant_new("(s)", ctx_.identifier.c_str()));
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(image_.path.c_str()));
    if (keep_arguments) {
      // Starts at 1 because the image path already takes the place of the program name; the null
      // pushed after the loop ends the list, as execv requires.
      for (std::size_t i = 1; i < argv_.size(); ++i) args.push_back(argv_[i]);
    }
    args.push_back(nullptr);
    ::execv(image_.path.c_str(), args.data());
    // Reached just when execv failed. errno is read first, before logging or bus calls can
    // overwrite it. Descriptors were marked rather than closed, so this process can carry on: it
    // asks for its name again and shows the window.
    const std::string why = std::strerror(errno);
    core::append_debug_log("restart: could not start " + image_.path + " again — " + why);
    if (bus) call_bus(bus, "RequestName", g_variant_new("(su)", ctx_.identifier.c_str(), 4U));
    if (window_) window_->show();
    return why;
  }

  // Calls the bus daemon and waits up to 5000 ms. A failure is logged and not passed on, so a
  // silent bus delays a restart but does not stop it.
  static void call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r) g_variant_unref(r);
    if (err) core::append_debug_log(std::string("restart: ") + method + " failed — " + take_error(err, ""));
  }

  // Events emitted before the window exists are dropped; afterwards they reach the page.
  class ForwardingEvents final : public core::EventSink {
   public:
    void emit(std::string_view name, const nlohmann::json& payload) override {
      // Loaded atomically because events may come from other threads while start() sets the
      // target. The local reference keeps the target alive for the whole emit.
      std::shared_ptr<core::EventSink> t = std::atomic_load(&target_);
      if (t) t->emit(name, payload);
    }
    void set(std::shared_ptr<core::EventSink> t) { std::atomic_store(&target_, std::move(t)); }

   private:
    std::shared_ptr<core::EventSink> target_;
  };

  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    int status = 0;
    guard_main_thread("command line", [&] {
      auto* s = static_cast<GtkShell*>(self);
      // A remote command line comes from a later launch handed over by GLib and brings up the
      // running desk; a local one is this process's own and starts it.
      if (g_application_command_line_get_is_remote(cl))
        s->second_instance();
      else
        s->start();
    });
    return status;
  }

  // GLib passes the callback no signal number, so the signal is a template argument and each
  // instantiation can name its own in the log.
  template <int Signal>
  static gboolean on_end_signal(gpointer self) {
    guard_main_thread("end signal", [&] {
      core::append_debug_log(std::string("exit: ") + (Signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                             " received, ending as a quit does");
      static_cast<GtkShell*>(self)->exit(0);
    });
    return G_SOURCE_REMOVE;
  }

  void second_instance() {
    if (hooks_.on_second_instance) hooks_.on_second_instance(*services_);
  }

  void start() {
    // A repeated local command line must not build a second window or run the setup hook again.
    if (started_) return;
    started_ = true;
    g_application_hold(G_APPLICATION(app_));  // hidden to the tray is still running
    // A session logout, `kill`, or the quit, update or restart of another copy sends SIGTERM; a
    // terminal sends SIGINT. Either ends the desk as a quit does. GLib hands the signal over to
    // the main loop, so the clean-exit steps run there and never inside a signal handler.
    g_unix_signal_add(SIGTERM, &GtkShell::on_end_signal<SIGTERM>, this);
    g_unix_signal_add(SIGINT, &GtkShell::on_end_signal<SIGINT>, this);
    // No answer from the portal leaves GTK's own theme setting untouched; an answer overrides it
    // in either direction. It is applied before the window is built.
    if (auto dark = portal_prefers_dark())
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE,
                   nullptr);

    WebWindowOptions wo;
    wo.data_dir = opt_.data_dir.string();
    wo.automation = opt_.automation;
#ifdef TAVENO_DEV_SERVER
    wo.load_dev_server = opt_.dev_server;
    wo.developer_extras = true;
#endif
    // The close callback passes the hook's verdict back to the window; with no hook set it answers
    // false.
    window_ = std::make_unique<WebWindow>(ctx_, wo, hooks_.on_command, opener_, [this] {
      return hooks_.on_window_event &&
             hooks_.on_window_event(*services_, "main", WindowEventKind::CloseRequested);
    });
    gtk_application_add_window(app_, window_->gtk_window());
    // Done before the setup hook runs, so events that setup emits already have a target.
    forwarding_events_->set(window_->events());
    if (wo.automation) {
      g_signal_connect(webkit_web_view_get_context(window_->web_view()), "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) {
                                            // Hands the automation session the desk's existing
                                            // view instead of a new one, so a driver works on the
                                            // real page.
                                            return static_cast<GtkShell*>(s)->window_->web_view();
                                          }),
                                          self);
                       }),
                       this);
    }
    gtk_widget_show(GTK_WIDGET(window_->gtk_window()));

    if (hooks_.setup) {
      // Runs once window, events and services are all in place. Returned text means setup failed:
      // it is logged and the process ends at once with status 101.
      if (auto error = hooks_.setup(*services_)) {
        core::append_debug_log("Failed to setup app: " + *error);
        _exit(101);
      }
    }
  }

  // A reference, so the context must outlive the shell; the options and hooks beside it are held
  // by value.
  const AppContext& ctx_;
  ShellOptions opt_;
  ShellHooks hooks_;
  GtkApplication* app_ = nullptr;
  bool started_ = false;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifier> notifier_;
  SystemOpener opener_;
  NativeDialogs dialogs_;
  StartImage image_;
  std::vector<char*> argv_;
  std::shared_ptr<ForwardingEvents> forwarding_events_ = std::make_shared<ForwardingEvents>();
  std::unique_ptr<ShellServices> services_;
  // Declared after services_ and so destroyed before it, because the window's close callback uses
  // the services.
  std::unique_ptr<WebWindow> window_;
  LockFileHandOff fallback_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name,
                                                  const std::string& desktop_entry,
                                                  const std::string& icon_path) {
  return std::make_unique<LibnotifyNotifier>(app_name, desktop_entry, icon_path);
}

std::unique_ptr<Tray> make_indicator_tray(const std::string& id) {
  return std::make_unique<IndicatorTray>(id);
}

void write_icon_png(const DefaultIcon& icon, const fs::path& file) {
  // The pixbuf borrows the icon's bytes and is released before returning. Rows are
  // kDefaultIconSize * 4 bytes long, one byte each for red, green, blue and alpha.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconSize,
                                           kDefaultIconSize, kDefaultIconSize * 4, nullptr, nullptr);
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) throw std::runtime_error(take_error(err, "could not write the icon"));
  ::chmod(file.c_str(), 0600);
}

// Asks the desktop portal for its colour scheme. None means no bus, no reply or a reply of another
// type, so the caller can tell "unknown" from "not dark".
std::optional<bool> portal_prefers_dark() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GError* err = nullptr;
  // NO_AUTO_START keeps the question from launching a portal that is not running, and the 300 ms
  // limit bounds how long start-up can wait for the reply.
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "ReadOne",
                                  g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 300, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    g_clear_error(&err);
    return std::nullopt;
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<bool> out;
  // The portal answers 1 for a dark preference, giving true; 0 (no preference) and 2 (light) both
  // give false.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v) == 1;
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

int run_gtk_shell(const AppContext& ctx, const ShellOptions& options, ShellHooks hooks, int argc,
                  char** argv) {
  // The shell lives in this frame, so the pointers to it held by signal handlers and queued tasks
  // are good until run() returns.
  GtkShell shell(ctx, options, std::move(hooks));
  return shell.run(argc, argv);
}

}  // namespace taveno::platform
