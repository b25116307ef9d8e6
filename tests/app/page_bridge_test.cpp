// The real dispatcher behind the real window: what the page gets back for the inline commands,
// an unknown name and an 8 MiB argument.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/gtk_desktop.hpp"
#include "platform/display_session.hpp"
#include "platform/test_pages.hpp"
#include "platform/web_window.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct NoOpener final : platform::Opener {
  void open(const std::string&) override {}
};

bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

json js(WebKitWebView* view, const std::string& body) {
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) {
          gchar* s = jsc_value_to_string(v);
          o->text = s;
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(spin_until([&] { return out.done; }, 120s));
  return out.text.empty() ? json() : json::parse(out.text);
}

TEST(PageBridge, RealDispatcherAnswersThePage) {
  testkit::ensure_display_session();
  testkit::TempDataDir dir;
  NoOpener opener;
  const platform::AppContext ctx = platform::build_app_context(platform::test_pages());
  platform::WebWindowOptions o;
  o.data_dir = dir.data_dir().string();
  auto desk = std::make_shared<DeskApp>();
  platform::WebWindow window(ctx, o, command_hook(desk), opener, [] { return false; });
  gtk_widget_show(GTK_WIDGET(window.gtk_window()));
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window.web_view()); }));
  WebKitWebView* view = window.web_view();

  EXPECT_EQ(js(view, "return JSON.parse(await invoke('ping'));"), "TavenoMail backend alive");
  EXPECT_EQ(
      js(view,
         "try { await invoke('read_import_file', {name: 'list.pdf', bytes: [37, 80, 68, 70]}); "
         "return 'resolved'; } catch (e) { return e; }"),
      "PDFs aren't supported \u2014 the text in one has no reliable rows or columns, so a list read out of "
      "it would be wrong in ways you couldn't see. Copy the addresses and paste them instead.");
  EXPECT_EQ(js(view, "try { await invoke('nope'); return 'resolved'; } catch (e) { return e; }"),
            "command nope not found");
  const json big = js(view, R"(
    const row = 'name,email\n';
    let csv = 'name,email\n';
    while (csv.length + row.length <= 8 * 1024 * 1024) csv += row;
    csv += 'x'.repeat(8 * 1024 * 1024 - csv.length);
    const bytes = Array.from(new TextEncoder().encode(csv));
    const text = JSON.parse(await invoke('read_import_file', { name: 'list.csv', bytes }));
    return { size: bytes.length, same: text === csv };)");
  EXPECT_EQ(big["size"], 8 * 1024 * 1024);
  EXPECT_EQ(big["same"], true);
}

}  // namespace
}  // namespace taveno::app
