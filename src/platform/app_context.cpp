#include "platform/app_context.hpp"

#include <sys/utsname.h>

#include <stdexcept>

#include "core/build_version.hpp"

#ifndef TAVENO_UPDATER_PUBKEY
#define TAVENO_UPDATER_PUBKEY ""
#endif

namespace taveno::platform {
namespace {

// A small round badge in the desk's green with a white envelope flap: drawn in code so the
// tray and notifications always have an icon, with no file to lose.
constexpr DefaultIcon make_default_icon() {
  DefaultIcon px{};
  for (int y = 0; y < kDefaultIconSize; ++y) {
    for (int x = 0; x < kDefaultIconSize; ++x) {
      const int dx = 2 * x + 1 - kDefaultIconSize, dy = 2 * y + 1 - kDefaultIconSize;
      const bool inside = dx * dx + dy * dy <= (kDefaultIconSize - 1) * (kDefaultIconSize - 1);
      const bool envelope = x >= 4 && x <= 11 && y >= 5 && y <= 10;
      const bool flap = envelope && (y - 5 == x - 4 || y - 5 == 11 - x);
      const bool body = envelope && (y == 5 || y == 10 || x == 4 || x == 11);
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kDefaultIconSize + x) * 4)];
      if (!inside) continue;  // transparent
      if (flap || body) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 0x1f;
        p[1] = 0x7a;
        p[2] = 0x4d;
      }
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace

std::string machine_arch() {
  utsname u{};
  if (uname(&u) == 0) return u.machine;
  return "unknown";
}

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings u;
  u.arch = machine_arch();
  u.public_key = TAVENO_UPDATER_PUBKEY;
  return u;
}

AppContext build_app_context(AssetTable assets) {
  AppContext c;
  c.product_name = "TavenoDesk";
  c.version = std::string(core::kAppVersion);
  c.identifier = kBundleId;
  c.description = "TavenoDesk \u2014 the AI sales desk for the food and drink trade";
  c.package_short_name = "moxel";
  c.windows.push_back(WindowSettings{});
  // Everything comes from the app itself unless a directive says otherwise. Styles may be inline
  // (the screens and the mail they show carry style attributes). Pictures come from the app,
  // data: and the page's object URLs, and from the web for "Show images": WebKit hands this
  // policy on to the reader's srcdoc frame, so web images cannot be left out here; held images
  // stay held by the sanitiser and the frame's own policy until the person asks for them.
  // Fonts and sound may be inline data; frames are the app's and its object URLs (the PDF
  // preview).
  c.security_policy =
      "script-src 'self'; default-src 'self' tavenodesk:; style-src 'self' tavenodesk: 'unsafe-inline'; "
      "img-src 'self' tavenodesk: data: blob: http: https:; font-src 'self' tavenodesk: data:; "
      "media-src 'self' tavenodesk: data: blob:; frame-src 'self' tavenodesk: blob:; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  c.policy_exempt_directives = {"style-src"};
  c.dev_url = "http://127.0.0.1:1420";
  c.default_icon = make_default_icon();
  c.updater = built_in_updater_settings();
  c.assets = assets;
  return c;
}

std::string completed_policy(const AppContext& ctx) {
  std::string extra = std::string(" ") + kAppScheme + ":";
  for (const auto& a : ctx.assets)
    if (is_script_asset(a)) extra += " " + std::string(a.sha256);
  std::string policy = ctx.security_policy;
  const std::string directive = "script-src";
  const auto at = policy.find(directive);
  if (at == std::string::npos) return "script-src 'self'" + extra + "; " + policy;
  const auto end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, extra);
  // WebKit hands the page's policy on to the object URLs the page makes, frame-ancestors
  // included, so 'none' would leave the attachment preview's PDF frame blank. Naming the app's
  // own origin keeps every other page from framing ours and lets that one frame render.
  const std::string no_ancestors = "frame-ancestors 'none'";
  if (const auto fa = policy.find(no_ancestors); fa != std::string::npos)
    policy.replace(fa, no_ancestors.size(), std::string("frame-ancestors ") + kAppOrigin);
  return policy;
}

const WindowSettings& main_window_settings(const AppContext& ctx) {
  for (const auto& w : ctx.windows)
    if (w.label == "main") return w;
  throw std::logic_error("the application context has no window main");
}

}  // namespace taveno::platform
