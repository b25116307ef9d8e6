// A setting written and read back by the page in the real window, through the real bridge and
// dispatcher.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/gtk_desktop.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "platform/display_session.hpp"
#include "platform/test_pages.hpp"
#include "platform/web_window.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::services {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct NoOpener final : platform::Opener {
  void open(const std::string&) override { ADD_FAILURE() << "nothing should be opened"; }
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

json run_js(WebKitWebView* view, const std::string& body) {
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

TEST(SettingsPage, APageSettingSurvivesTheRoundTrip) {
  testkit::ensure_display_session();
  testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  auto desk = std::make_shared<app::DeskApp>();
  {
    db::Connection c = db::open_store(dir.data_dir());
    db::init_schema(c);
    ASSERT_TRUE(desk->state().manage(std::make_shared<db::Db>(std::move(c))));
  }
  NoOpener opener;
  const platform::AppContext ctx = platform::build_app_context(platform::test_pages());
  platform::WebWindowOptions o;
  o.data_dir = dir.data_dir().string();
  platform::WebWindow window(ctx, o, app::command_hook(desk), opener, [] { return false; });
  gtk_widget_show(GTK_WIDGET(window.gtk_window()));
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window.web_view()); }));

  // A value that would break out of a script if the bridge ever pasted it into one.
  const json answer = run_js(window.web_view(), R"(
    const before = JSON.parse(await invoke('get_setting', { key: 'ui_theme' }));
    const value = '</script>"); alert(1); ("\u00e9';
    const set = JSON.parse(await invoke('set_setting', { key: 'ui_theme', value }));
    const after = JSON.parse(await invoke('get_setting', { key: 'ui_theme' }));
    return { before, set, same: after === value };)");
  EXPECT_EQ(answer, (json{{"before", nullptr}, {"set", nullptr}, {"same", true}}));
}

}  // namespace
}  // namespace taveno::services
