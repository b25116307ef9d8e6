// The real window under Xvfb: WebKit serves the embedded test pages from the app scheme, the
// page calls through the bridge, events arrive, and everything off the app stays refused.
#include "platform/web_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/display_session.hpp"
#include "platform/page_script.hpp"
#include "platform/test_pages.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a real WebWindow in the GTK main loop and checks it from both ends, as the page sees it
// through scripts and as the native side sees it through recorded state. Harness builds the app
// context and window, answers page commands in handle, and keeps calls, parked replies and log
// lines under its mutex m, because replies and events may come from other threads. Tests run
// JavaScript with js and turn the main loop with spin_until or spin_for, since nothing reaches the
// page while the loop stands still. RecordingOpener collects the addresses handed to the system,
// so a test can tell a refused link from an opened one.
class RecordingOpener final : public Opener {
 public:
  void open(const std::string& uri) override {
    std::lock_guard g(m);
    opened.push_back(uri);
  }
  // Returns a copy made under the lock, so a test can compare it while the window may still call
  // open.
  std::vector<std::string> list() {
    std::lock_guard g(m);
    return opened;
  }
  std::mutex m;
  std::vector<std::string> opened;
};

using testkit::js;
using testkit::JsResult;
using testkit::run_js;
using testkit::spin_for;
using testkit::spin_until;

// One test window over the embedded test pages, with a scriptable command handler.
struct Harness {
  testkit::TempDataDir dir;
  RecordingOpener opener;
  AppContext ctx = build_app_context(test_pages());
  // Guards calls, held and log. Tests take it too, before they look at held or log.
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<ReplyFn> held;
  // Replies parked by "hold" and "record". The page's promise stays pending until a test calls the
  // stored function, from whichever thread it chooses.
  std::vector<std::string> log;
  // Declared last so that it is destroyed first: its callbacks capture this and use m, calls, held
  // and log, and it was given ctx and opener.
  std::unique_ptr<WebWindow> window;

  explicit Harness(std::string start = "/") {
    // Has to come before open, which creates GTK widgets and needs a display for them.
    testkit::ensure_display_session();
    open(std::move(start));
  }

  // Can be called again after window.reset(): the data folder belongs to the harness, so the
  // second window starts over what the first one stored.
  void open(std::string start) {
    WebWindowOptions o;
    o.data_dir = dir.data_dir().string();
    o.start_path = std::move(start);
    o.log = [this](std::string_view l) {
      std::lock_guard g(m);
      log.emplace_back(l);
    };
    window = std::make_unique<WebWindow>(
        ctx, o,
        [this](std::string c, std::string a, ReplyFn r) {
          return handle(std::move(c), std::move(a), std::move(r));
        },
        opener, [] { return false; });
    gtk_widget_show(GTK_WIDGET(window->gtk_window()));
    wait_loaded();
  }

  void wait_loaded() {
    // ASSERT_TRUE leaves only this function. A page that never finishes loading is reported as a
    // fatal failure, but the calling test still carries on.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view()); }));
  }

  // Returns true when the command is known, whether its reply is sent here, from another thread or
  // later by the test. False means reply was not called and the window rejects the call itself,
  // which the page sees as "command nope not found".
  bool handle(std::string cmd, std::string args, ReplyFn reply) {
    {
      // The lock ends with this block. The hold branch below takes the same non-recursive mutex
      // again and would deadlock if it were still held.
      std::lock_guard g(m);
      // Stored as name, space, JSON arguments, for example "ping {}". The concurrency test relies
      // on this layout when it cuts the first five characters of "hold {...}".
      calls.push_back(cmd + " " + args);
    }
    if (cmd == "ping") {
      reply(true, "\"pong\"");
    } else if (cmd == "echo") {
      // Answered from a pool-like thread, as every command but the inline ones is.
      std::thread([args = std::move(args), reply] { reply(true, args); }).detach();
    } else if (cmd == "fail") {
      reply(false, json("That's a PDF \u2014 save it as text first.").dump());
    } else if (cmd == "hold" || cmd == "record") {
      std::lock_guard g(m);
      held.push_back(std::move(reply));
    } else {
      return false;
    }
    return true;
  }

  std::vector<std::string> recorded_calls() {
    std::lock_guard g(m);
    return calls;
  }

  WebKitWebView* view() const { return window->web_view(); }
  std::string uri() const { return webkit_web_view_get_uri(view()); }
};

TEST(WebWindow, PingRoundTripAndShellRefusals) {
  Harness h;
  EXPECT_EQ(js(h.view(), "return document.documentElement.getAttribute('data-tavenodesk-bridge');"), "1");
  // A resolved call yields the reply's JSON text unparsed, so the quotes are part of the value. A
  // rejected one, below, yields the decoded string.
  EXPECT_EQ(js(h.view(), "return await invoke('ping');"), "\"pong\"");
  // Rejections arrive as plain text, the em dash intact.
  EXPECT_EQ(js(h.view(), "try { await invoke('fail'); return 'resolved'; } catch (e) { return e; }"),
            "That's a PDF \u2014 save it as text first.");
  EXPECT_EQ(js(h.view(), "try { await invoke('nope'); return 'resolved'; } catch (e) { return e; }"),
            "command nope not found");
  // The page's own world has no handle on the native side.
  EXPECT_EQ(js(h.view(),
               "return typeof (window.webkit && window.webkit.messageHandlers"
               " && window.webkit.messageHandlers.tvdesk);"),
            "undefined");
}

TEST(WebWindow, LargeArgumentArrivesIntact) {
  Harness h;
  // 8 MiB of CSV-like text, with multi-byte characters, round trips unchanged.
  const json r = js(h.view(), R"(
    const line = 'name,email,notes — café ☕\n';
    let text = '';
    while (text.length < 8 * 1024 * 1024) text += line;
    const back = JSON.parse(await invoke('echo', { text }));
    return { same: back.text === text, length: back.text.length };)");
  // The comparison runs inside the page, so only a flag and a length come back. A line is 26
  // UTF-16 units, and the loop stops after 322639 lines at 8388614 units, a little over 8388608;
  // that is why the length is checked with "at least".
  EXPECT_EQ(r["same"], true);
  EXPECT_GE(r["length"].get<int>(), 8 * 1024 * 1024);
}

TEST(WebWindow, ConcurrentCallsSettleWithTheirOwnReplies) {
  Harness h;
  JsResult r;
  // Promise.all keeps the order of the requests, whatever order the replies come in. A reply given
  // to the wrong call would put another i at that position and turn the result false.
  const std::string body =
      "const ps = []; for (let i = 0; i < 200; i++) ps.push(invoke('hold', {i}));"
      "const got = await Promise.all(ps);"
      "return got.every((v, i) => JSON.parse(v).i === i);";
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  // Started without waiting, because the script finishes only after this test has sent the 200
  // replies it awaits.
  webkit_web_view_call_async_javascript_function(
      h.view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<JsResult*>(p);
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        // Set on failure as well, so the wait below ends and the text comparison reports the
        // error.
        out->done = true;
        out->ok = v != nullptr;
        if (v) {
          gchar* s = jsc_value_to_string(v);
          out->text = s;
          g_free(s);
          g_object_unref(v);
        }
      },
      &r);
  // The page must have all 200 calls waiting before the first answer, or the reverse order would
  // not be a real one.
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard g(h.m);
    return h.held.size() == 200;
  }));
  // Answer in reverse order, each with its own arguments, from several threads.
  std::vector<std::pair<std::string, ReplyFn>> pending;
  {
    std::lock_guard g(h.m);
    // Pairs the arguments with the reply at the same index; substr(5) drops "hold " and leaves,
    // say, {"i":7}. This needs handle to run for one command at a time, since it fills the two
    // lists under separate locks.
    for (size_t i = 0; i < h.held.size(); ++i) pending.emplace_back(h.calls[i].substr(5), h.held[i]);
    h.held.clear();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Splits the indexes without overlap: thread 0 takes 199, 195 down to 3, and thread 3 takes
      // 196, 192 down to 0. No two threads touch the same entry, so pending needs no lock.
      for (int i = 199 - t; i >= 0; i -= 4)
        pending[static_cast<size_t>(i)].second(true, pending[static_cast<size_t>(i)].first);
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(spin_until([&] { return r.done; }));
  EXPECT_EQ(r.text, "true");
}

TEST(WebWindow, EventFromAnotherThreadReachesThePageAsData) {
  Harness h;
  // The last value would end a script element or a string literal if the payload were pasted into
  // script source; it has to arrive as plain data.
  const json payload = {{"account", "a@example.com"}, {"count", 2}, {"x", "</script>\"); alert(1); (\""}};
  std::thread([sink = h.window->events(), payload] {
    sink->emit("new-mail", payload);
    // Not an event the window forwards. The later check finds notice-activated at index 1 with a
    // length of 2, which leaves no place for this one.
    sink->emit("not-an-event", payload);
  }).join();
  ASSERT_TRUE(spin_until([&] { return js(h.view(), "return tvEvents.length;") == 1; }));
  const json ev = js(h.view(), "return tvEvents[0];");
  EXPECT_EQ(ev["name"], "new-mail");
  EXPECT_EQ(json::parse(ev["payload"].get<std::string>()), payload);
  // A null payload (notice-activated) arrives as the JSON text "null".
  h.window->events()->emit("notice-activated", nullptr);
  ASSERT_TRUE(spin_until([&] { return js(h.view(), "return tvEvents.length;") == 2; }));
  EXPECT_EQ(js(h.view(), "return tvEvents[1].payload;"), "null");
}

TEST(WebWindow, FramedDocumentCannotCall) {
  Harness h("/framed.html");
  // The framed page reports asynchronously, so wait for the report before reading it.
  ASSERT_TRUE(spin_until([&] { return js(h.view(), "return !!window.childReport;") == true; }));
  const json report = js(h.view(), "return window.childReport;");
  EXPECT_EQ(report["handler"], "undefined");
  EXPECT_TRUE(report["marked"].is_null());
  EXPECT_EQ(js(h.view(), "return await invoke('ping');"), "\"pong\"");
  // Gives a call from the frame time to arrive, so that the exact list below would show it beside
  // the top page's own ping.
  spin_for(300ms);
  EXPECT_EQ(h.recorded_calls(), std::vector<std::string>{"ping {}"});
}

TEST(WebWindow, NavigationOffTheAppIsRefused) {
  Harness h;
  const std::string start = h.uri();
  for (const char* target : {"https://example.com/", "file:///etc/hostname", "data:text/html,<p>x</p>"}) {
    // json().dump() turns the address into a quoted script literal. The returned 1 gives js a
    // plain result that does not depend on the navigation.
    js(h.view(), std::string("location.href = ") + json(target).dump() + "; return 1;");
    // A refusal gives nothing to wait for, so the test allows a fixed time in which a wrongly
    // accepted navigation would change the address.
    spin_for(300ms);
    EXPECT_EQ(h.uri(), start) << target;
  }
  EXPECT_EQ(js(h.view(), "return window.open('https://example.com/') === null;"), true);
  spin_for(200ms);
  EXPECT_TRUE(h.opener.list().empty());
  // An app page is still reachable.
  js(h.view(), "location.href = '/storage.html'; return 1;");
  ASSERT_TRUE(spin_until([&] { return h.uri() == std::string(kAppOrigin) + "/storage.html"; }));
}

// A real pointer click (press and release of the primary button) on an element of the page,
// with modifier keys held, as the X server delivers it.
void click_element(Harness& h, const std::string& id, GdkModifierType mods) {
  // Aims three pixels inside the element's top-left corner, so the click does not fall on its
  // edge.
  const json box = js(h.view(), "const r = document.getElementById('" + id +
                                    "').getBoundingClientRect(); return [r.x + 3, r.y + 3];");
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(h.view()));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.send_event = FALSE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = box[0].get<double>();
    ev->button.y = box[1].get<double>();
    ev->button.state = mods;
    ev->button.button = 1;
    // gdk_event_new sets no device, and GTK expects one on a pointer event.
    gdk_event_set_device(ev, pointer);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    spin_for(50ms);
  }
  // The link decision passes through the web process, so its result arrives some time after the
  // release.
  spin_for(300ms);
}

TEST(WebWindow, LinkRuleDecidesWhatTheSystemOpens) {
  Harness h;
  gtk_window_present(h.window->gtk_window());
  spin_for(300ms);
  const struct {
    const char* id;
    GdkModifierType mods;
  } clicks[] = {
      {"blank", GdkModifierType(0)},  // opens
      {"blank", GDK_MOD1_MASK},       // not: Alt held
      {"same", GdkModifierType(0)},   // not: no new window and no Ctrl or Shift (and not followed)
      {"same", GDK_CONTROL_MASK},     // opens
      {"file", GdkModifierType(0)},   // not: file scheme
      {"ftp", GdkModifierType(0)},    // not: ftp scheme
  };
  for (const auto& c : clicks) click_element(h, c.id, c.mods);
  // Six clicks, two openings, listed in click order; an extra or a swapped entry fails the
  // comparison.
  EXPECT_EQ(h.opener.list(),
            (std::vector<std::string>{"https://example.com/blank", "https://example.com/same"}));
  EXPECT_EQ(h.uri(), std::string(kAppOrigin) + "/");
  // A script's own click is no user's click: nothing opens.
  js(h.view(), "document.getElementById('blank').click(); return 1;");
  spin_for(300ms);
  EXPECT_EQ(h.opener.list().size(), 2u);
}

TEST(WebWindow, ReloadDuringASlowCallDropsTheLateReply) {
  Harness h;
  // Not awaited, so js returns at once while the command stays parked in held.
  js(h.view(), "invoke('hold'); return 1;");
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard g(h.m);
    return h.held.size() == 1;
  }));
  webkit_web_view_reload(h.view());
  // Lets the reload begin; wait_loaded could otherwise see the old page's finished state and
  // return too early.
  spin_for(100ms);
  h.wait_loaded();
  ReplyFn late;
  {
    std::lock_guard g(h.m);
    late = h.held[0];
    h.held.clear();
  }
  // Answers a call whose page is gone. The ping afterwards shows that the new page's bridge still
  // works.
  std::thread([late] { late(true, "\"late\""); }).join();
  spin_for(200ms);
  EXPECT_EQ(js(h.view(), "return await invoke('ping');"), "\"pong\"");
}

TEST(WebWindow, EndedWebProcessIsLoggedAndThePageReloaded) {
  Harness h;
  webkit_web_view_terminate_web_process(h.view());
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard g(h.m);
    return !h.log.empty();
  }));
  {
    std::lock_guard g(h.m);
    EXPECT_EQ(h.log[0], "shell: the page's web process was ended \u2014 reloading");
  }
  spin_for(200ms);
  h.wait_loaded();
  EXPECT_EQ(js(h.view(), "return await invoke('ping');"), "\"pong\"");
}

TEST(WebWindow, InlineScriptIsBlockedByThePolicy) {
  Harness h("/inline.html");
  // Violation reports arrive as events after the page has loaded, hence the wait before the
  // script's missing effect is checked.
  ASSERT_TRUE(spin_until([&] { return js(h.view(), "return window.violations.length > 0;") == true; }));
  EXPECT_EQ(js(h.view(), "return window.inlineRan === undefined;"), true);
  EXPECT_TRUE(js(h.view(), "return window.violations[0];").get<std::string>().starts_with("script-src"));
}

TEST(WebWindow, UnknownPathIsNotFound) {
  Harness h;
  EXPECT_EQ(js(h.view(), "return (await fetch('/missing.js')).status;"), 404);
  // The query takes no part in the asset lookup, so this still finds client.js with its content
  // type.
  EXPECT_EQ(
      js(h.view(),
         "const r = await fetch('/client.js?v=1#x'); return [r.status, r.headers.get('content-type')];"),
      (json{200, "text/javascript; charset=utf-8"}));
}

TEST(WebWindow, GeometryBackgroundAndSnapshot) {
  Harness h;
  GtkWindow* w = h.window->gtk_window();
  spin_for(200ms);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1320);
  EXPECT_EQ(height, 860);
  // Asks for less than the minimum on purpose; the window has to stay at 940 by 600 or more.
  gtk_window_resize(w, 300, 200);
  spin_for(500ms);
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 940);
  EXPECT_GE(height, 600);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(h.view(), &bg);
  EXPECT_EQ(bg.red, 1.0);
  EXPECT_EQ(bg.green, 1.0);
  EXPECT_EQ(bg.blue, 1.0);
  EXPECT_EQ(bg.alpha, 1.0);

  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      h.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<Shot*>(p);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  // Cairo requires a flush before the pixels are read directly from memory.
  cairo_surface_flush(shot.surface);
  const unsigned char* data = cairo_image_surface_get_data(shot.surface);
  const int stride = cairo_image_surface_get_stride(shot.surface);
  // ARGB32 in memory order B, G, R, A on little-endian machines; the block is #e0102f.
  const unsigned char* px = data + 50 * stride + 50 * 4;
  EXPECT_EQ(px[2], 0xe0);
  EXPECT_EQ(px[1], 0x10);
  EXPECT_EQ(px[0], 0x2f);
  // Same row, column 600: to the right of the coloured block, where the background shows.
  const unsigned char* white = data + 50 * stride + 600 * 4;
  EXPECT_EQ(white[0], 0xff);
  cairo_surface_destroy(shot.surface);
}

TEST(WebWindow, LocalStorageSurvivesARestart) {
  Harness h("/storage.html");
  js(h.view(), "localStorage.setItem('kept', 'yes'); return 1;");
  h.window.reset();
  // Time for WebKit to finish writing its storage after the window is gone and before a new one
  // opens the same folder.
  spin_for(1500ms);
  h.open("/storage.html");
  EXPECT_EQ(js(h.view(), "return localStorage.getItem('kept');"), "yes");
}

}  // namespace
}  // namespace taveno::platform
