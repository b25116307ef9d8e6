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
#include "platform/page_script.hpp"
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

using testkit::js;
using testkit::spin_until;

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
  const json answer = js(window.web_view(), R"(
    const before = JSON.parse(await invoke('get_setting', { key: 'ui_theme' }));
    const value = '</script>"); alert(1); ("\u00e9';
    const set = JSON.parse(await invoke('set_setting', { key: 'ui_theme', value }));
    const after = JSON.parse(await invoke('get_setting', { key: 'ui_theme' }));
    return { before, set, same: after === value };)");
  EXPECT_EQ(answer, (json{{"before", nullptr}, {"set", nullptr}, {"same", true}}));
}

}  // namespace
}  // namespace taveno::services
