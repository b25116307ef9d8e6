#pragma once
// The desk's main window: a GTK window holding one WebKit web view that shows the embedded page
// from the app scheme, answers the page's calls through a CommandHandler and delivers events.
// Create, use and destroy it on the GTK main thread only.
#include <functional>
#include <memory>
#include <string>

#include "core/event_sink.hpp"
#include "platform/app_context.hpp"
#include "platform/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace taveno::platform {

struct WebWindowOptions {
  std::string data_dir;          // website data lives in <data_dir>/webkit (local storage survives)
  std::string start_path = "/";  // first page on the app scheme
  bool load_dev_server = false;  // load the context's dev_url instead of the embedded page
  bool automation = false;       // the view is driven by WebDriver (test builds only)
  bool developer_extras = false;
  std::function<void(std::string_view)> log;  // one debug-log line; defaults to the desk's log
};

class WebWindow final : public Window {
 public:
  // `on_close_request` returns true to keep the window (the close is cancelled).
  WebWindow(const AppContext& ctx, WebWindowOptions options, CommandHandler on_command, Opener& opener,
            std::function<bool()> on_close_request);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void show() override;
  void unminimise() override;
  void focus() override;
  void hide() override;

  // Events to the page; usable from any thread and for as long as the process lives (events
  // emitted after the window is gone are dropped).
  std::shared_ptr<core::EventSink> events() const;

  WebKitWebView* web_view() const;
  GtkWindow* gtk_window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The ten events the page listens to; others are refused by the page's event sink.
bool is_page_event(std::string_view name);

}  // namespace taveno::platform
