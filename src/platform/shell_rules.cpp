/*
 * Decides from the text alone which addresses the web view may load and which link clicks leave it
 * for the system, and hands a link to GIO. Both decisions name what is allowed and refuse the
 * rest.
 */
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/shell.hpp"

#include "core/text.hpp"

namespace taveno::platform {
namespace {

std::string lower_scheme(std::string_view uri) {
  // Only the part before the first colon is lowered, so "MAILTO:x" gives "mailto"; text without a
  // colon gives an empty scheme, which opens_with_system() refuses.
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return core::ascii_lower(uri.substr(0, colon));
}

}  // namespace

std::string command_not_found_text(std::string_view cmd) {
  return "command " + std::string(cmd) + " not found";
}

bool opens_with_system(const LinkClick& c) {
  if (!c.link_clicked || c.button != 1 || c.alt || c.meta || c.uri.empty()) return false;
  if (!c.new_window && !c.ctrl && !c.shift) return false;
  const std::string scheme = lower_scheme(c.uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool is_page_address_allowed(std::string_view uri, std::string_view dev_origin) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  const std::string app = std::string(kAppOrigin) + "/";
  if (uri.starts_with(app)) return true;
  // An attachment preview shows a PDF from an object URL of the page itself, drawn by WebKit's
  // own viewer; object URLs of any other origin stay out.
  if (uri.starts_with("blob:" + app)) return true;
  if (uri.starts_with("webkit-pdfjs-viewer:")) return true;
  // The added slash ends the origin: one ending in ":80" does not admit an address that goes on
  // with ":8080/".
  if (!dev_origin.empty() && uri.starts_with(std::string(dev_origin) + "/")) return true;
  return false;
}

void SystemOpener::open(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // The message is copied before the error that owns it is freed.
    std::string text = err ? err->message : "no application can open it";
    g_clear_error(&err);
    throw std::runtime_error(text);
  }
}

}  // namespace taveno::platform
