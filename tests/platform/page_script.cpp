/*
 * Lets a test wait on GTK and WebKit work without blocking the main loop that has to carry it out.
 * The waits poll a condition between non-blocking loop turns; run_js starts a script, then waits
 * that way for its callback to fill the result, and js parses that result as JSON.
 */
#include "platform/page_script.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

namespace taveno::testkit {

using namespace std::chrono_literals;

bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  // The extra second keeps the time-out from ending the wait before the condition does.
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

JsResult run_js(WebKitWebView* view, const std::string& body) {
  // JSON.stringify gives undefined for a body that returns nothing, so the fallback supplies text
  // that still parses, as null.
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})()) ?? 'null';";
  JsResult r;
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<JsResult*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        out->done = true;
        // A script that throws ends here with done set but ok false, so the wait stops at once and
        // the message is kept.
        if (!v) {
          out->text = err ? err->message : "failed";
          g_clear_error(&err);
          return;
        }
        out->ok = true;
        gchar* s = jsc_value_to_string(v);
        out->text = s ? s : "";
        g_free(s);
        g_object_unref(v);
      },
      &r);
  EXPECT_TRUE(spin_until([&] { return r.done; }, 120s)) << body;
  return r;
}

nlohmann::json js(WebKitWebView* view, const std::string& body) {
  JsResult r = run_js(view, body);
  EXPECT_TRUE(r.ok) << r.text;
  return r.ok ? nlohmann::json::parse(r.text) : nlohmann::json();
}

}  // namespace taveno::testkit
