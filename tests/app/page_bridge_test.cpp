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
#include "platform/page_script.hpp"
#include "platform/test_pages.hpp"
#include "platform/web_window.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Swallows requests to open something outside the window, so the test starts no other program.
struct NoOpener final : platform::Opener {
  void open(const std::string&) override {}
};

using testkit::js;
using testkit::spin_until;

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
  // The scripts below call invoke, so the page has to finish loading first.
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window.web_view()); }));
  WebKitWebView* view = window.web_view();

  EXPECT_EQ(js(view, "return JSON.parse(await invoke('ping'));"), "TavenoMail backend alive");
  // The bytes spell %PDF, though the name alone decides the refusal. The caught value is compared
  // with the bare sentence, so the page must receive it without the JSON quotes that the
  // dispatcher's reply carries.
  EXPECT_EQ(
      js(view,
         "try { await invoke('read_import_file', {name: 'list.pdf', bytes: [37, 80, 68, 70]}); "
         "return 'resolved'; } catch (e) { return e; }"),
      "PDFs aren't supported \u2014 the text in one has no reliable rows or columns, so a list read out of "
      "it would be wrong in ways you couldn't see. Copy the addresses and paste them instead.");
  EXPECT_EQ(js(view, "try { await invoke('nope'); return 'resolved'; } catch (e) { return e; }"),
            "command nope not found");
  // A row is 11 characters, so 762,600 rows fill 8,388,600 of the 8,388,608 characters and the
  // padding adds 8. All of it is ASCII, which makes the byte count equal to the length and puts
  // the file exactly at 8 MiB. The comparison runs inside the page, so only a small object travels
  // back to the test.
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
