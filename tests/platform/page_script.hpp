#pragma once
// Driving a real web view from a test: spin the main loop until something holds, and run an
// async function body in the page, getting back what it resolves to as JSON.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace taveno::testkit {

// Spins the default main context until pred() holds or `limit` passes; false on time-out.
bool spin_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
// Spins the main context for `d`.
void spin_for(std::chrono::milliseconds d);

struct JsResult {
  bool done = false;
  bool ok = false;
  std::string text;  // the JSON text of the value, or the exception message
};

// Runs `body` as an async function in the page's own world (failing the test on time-out).
JsResult run_js(WebKitWebView* view, const std::string& body);
// The same, parsed; a script failure fails the test and gives null.
nlohmann::json js(WebKitWebView* view, const std::string& body);

}  // namespace taveno::testkit
