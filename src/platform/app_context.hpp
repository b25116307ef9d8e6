#pragma once
// The fixed description of the desk that the shell opens its window with. Built once at start,
// read-only afterwards.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/embedded_asset.hpp"

namespace taveno::platform {

// The URI scheme that serves the embedded page: tavenodesk://app/index.html.
inline constexpr const char* kAppScheme = "tavenodesk";
inline constexpr const char* kAppOrigin = "tavenodesk://app";
inline constexpr const char* kBundleId = "com.tavenolabs.tavenomail";

struct WindowSettings {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "TavenoDesk";
  int width = 1320;
  int height = 860;
  int min_width = 940;
  int min_height = 600;
  // Painted by the native window before the web view's first frame: opaque white.
  std::uint32_t background_rgba = 0xFFFFFFFFu;
};

struct UpdaterSettings {
  bool active = true;
  bool dialog = false;
  // The host is a setting; the shell fills target, arch and the running version.
  std::string endpoint_path = "/api/updates/{{target}}/{{arch}}/{{current_version}}";
  std::string target = "linux";
  std::string arch;        // the machine's architecture, "x86_64", "aarch64", ...
  std::string public_key;  // minisign public key (Base64 text), a build setting
};

inline constexpr int kDefaultIconSize = 16;
using DefaultIcon = std::array<std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4>;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_short_name;
  std::vector<WindowSettings> windows;
  std::string security_policy;
  std::vector<std::string> policy_exempt_directives;
  std::string dev_url;       // the development server a dev build loads instead of the embedded page
  DefaultIcon default_icon;  // 16 × 16 RGBA, also the tray's icon
  UpdaterSettings updater;
  AssetTable assets;
};

// The processor architecture as the kernel names it ("x86_64", "aarch64"), "unknown" when it
// does not say.
std::string machine_arch();

// The updater settings built into this program: the signing key is the CMake cache variable
// TAVENO_UPDATER_PUBKEY (empty by default: such a copy offers no updates).
UpdaterSettings built_in_updater_settings();

// Fills the record in its fixed order and takes the table the caller embedded.
AppContext build_app_context(AssetTable assets);

// The policy the page is served under: the context's text with every script asset's hash and
// the app scheme added to script-src, and frame-ancestors 'none' narrowed to the app origin.
// Nothing is added to the exempt directives.
std::string completed_policy(const AppContext& ctx);

// The window labelled `main` of the context; throws std::logic_error when there is none.
const WindowSettings& main_window_settings(const AppContext& ctx);

}  // namespace taveno::platform
