/*
 * Answers the page's update questions: whether a package manager owns this copy, whether a newer
 * release exists, and a request to install it. Both checking and installing refuse packaged copies
 * first, then copies without a usable signing key, and only then ask the server through the same
 * retrying check. An install asks the server again instead of relying on an earlier check, then
 * downloads, verifies and replaces in that order, so a failure up to the verification has touched
 * neither the installed file nor the other running copies. UpdateError stays inside; the handlers
 * log its text and throw an AppError worded for the user.
 */
#include "services/updates.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/build_version.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "net/vendor_site.hpp"
#include "platform/shell.hpp"
#include "services/quit_restart.hpp"

#ifndef TAVENO_DOWNLOAD_PAGE
#define TAVENO_DOWNLOAD_PAGE ""
#endif

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

// Process-wide, and raised only by check_update, once for each check whose attempts all failed.
// Skipped checks and installs leave it alone.
std::atomic<std::uint32_t> failed_checks{0};
std::atomic<bool (*)(const fs::path&)> writable_probe{nullptr};

constexpr const char* kPackagedText =
    "This copy was installed by your system's software manager, which keeps it up to date for you.";
// Ends in a space because check_update appends the error's own text to it.
constexpr const char* kCheckReachText =
    "Couldn't reach the update server. If you use a firewall, antivirus or VPN, allow TavenoDesk through "
    "it. ";

// A variable that is set but empty counts as not set.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// An installed probe decides alone. Otherwise any failure of access(2), a missing folder included,
// reads as not writable.
bool folder_writable(const fs::path& folder) {
  if (auto probe = writable_probe.load()) return probe(folder);
  return ::access(folder.c_str(), W_OK) == 0;
}

// Looks from the most specific source to the most general: a whole UpdateSetup, then bare
// settings, which get the default download limit, then the built-in ones. The result is a copy, so
// one check or install works with the same key and limit throughout.
UpdateSetup published_setup(core::Ctx& ctx) {
  if (auto setup = ctx.app().state().get<UpdateSetup>()) return *setup;
  if (auto settings = ctx.app().state().get<platform::UpdaterSettings>()) return UpdateSetup{*settings};
  return UpdateSetup{platform::built_in_updater_settings()};
}

// The page as the install texts name it: without its scheme, because every error text the page
// is given has its web addresses removed, and the address must reach the user to be of use.
std::string download_page_text() {
  std::string page = download_page();
  for (std::string_view scheme : {"https://", "http://"})
    if (page.starts_with(scheme)) return page.substr(scheme.size());
  return page;
}

std::string install_reach_text() {
  return "Couldn't reach the update server. Check your connection and press Restart again \u2014 nothing has "
         "been "
         "changed. If it keeps failing, you can download the newest version from " +
         download_page_text() + " and run it over the top.";
}

std::string signature_refused_text() {
  return "The downloaded update failed its signature check, so it was not installed. Your current version is "
         "untouched. Download the newest version from " +
         download_page_text() + " and run it over the top.";
}

// A copy built without the vendor's signing key, or with one that is no key, could never verify
// a release, so it offers none.
bool has_signing_key(const UpdateSetup& setup) {
  return !updater::signing_key_problem(setup.settings.public_key);
}

std::string download_failed_text() {
  return "The update did not finish downloading. Your current version is untouched. Try again on a better "
         "connection, or download the newest version from " +
         download_page_text() + " and run it over the top.";
}

}  // namespace

std::string download_page() {
  const std::string built = TAVENO_DOWNLOAD_PAGE;
  return built.empty() ? net::vendor_site_base() + "/download" : built;
}

// Inside an AppImage the running executable lies in a read-only mount, so the image file named by
// APPIMAGE is the one to replace. When the link cannot be read the path comes back empty instead
// of throwing.
fs::path default_install_target() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

bool is_packaged_build(const fs::path& target) {
  // The environment is asked first, so a sandboxed copy counts as packaged even where its folder
  // is writable. An empty target gives no folder to judge and counts as not packaged.
  if (env_set("FLATPAK_ID") || env_set("SNAP")) return true;
  // A copy in a folder this user cannot write came from a distribution's package.
  return !target.empty() && !folder_writable(target.parent_path());
}

std::uint32_t failed_checks_in_a_row() {
  return failed_checks.load();
}

std::optional<updater::Release> check_update_with_retry(const platform::UpdaterSettings& settings) {
  // The loop has no end condition: it leaves by the return or by the rethrow on attempt 3, so a
  // check that fails throughout sleeps twice. An answer of "no newer release" is a success and is
  // not retried. Errors other than UpdateError pass straight through.
  for (int attempt = 1;; ++attempt) {
    try {
      return updater::check(settings, core::kAppVersion);
    } catch (const updater::UpdateError& e) {
      if (attempt == 3) throw;
      core::log_throttled("update_check_retry", "update check: attempt " + std::to_string(attempt) +
                                                    " dropped, retrying (expected)");
      core::clock().sleep_for(std::chrono::seconds(1));
    }
  }
}

// Missing notes or date are written as null, so the record has the same three keys in the same
// order for each release. The address and signature are not handed to the page.
nlohmann::ordered_json update_info_json(const updater::Release& release) {
  nlohmann::ordered_json info;
  info["version"] = release.version;
  info["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nlohmann::ordered_json(nullptr);
  info["date"] = release.date ? nlohmann::ordered_json(*release.date) : nlohmann::ordered_json(nullptr);
  return info;
}

nlohmann::ordered_json is_store_build(const core::Args&, core::Ctx&) {
  return is_packaged_build();
}

nlohmann::ordered_json check_update(const core::Args&, core::Ctx& ctx) {
  if (is_packaged_build()) {
    core::log_throttled("update_check",
                        "update check: skipped, packaged build (its package manager updates it)");
    // Null is the answer for "nothing to offer", whether the check was skipped or found no newer
    // version; only a failed check throws.
    return nullptr;
  }
  const UpdateSetup setup = published_setup(ctx);
  if (const std::optional<std::string> problem = updater::signing_key_problem(setup.settings.public_key)) {
    core::log_throttled("update_check", "update check: skipped, " + *problem);
    return nullptr;
  }
  std::optional<updater::Release> release;
  try {
    release = check_update_with_retry(setup.settings);
  } catch (const updater::UpdateError& e) {
    // fetch_add returns the count before this failure: 0 and 1 for the first two, which are logged
    // as expected, and 2 for the third, which is logged without that note.
    const std::uint32_t before = failed_checks.fetch_add(1);
    // The first two failures in a row are the network's weather; from the third on they count.
    core::log_throttled("update_check",
                        std::string("update check failed: ") + e.what() +
                            (before <= 1 ? " \u2014 will check again in 45 minutes (expected)" : ""));
    throw core::AppError::other(kCheckReachText + std::string(e.what()));
  }
  // Reset before looking at the release, since "already on the latest version" is also an answer
  // from the server.
  failed_checks.store(0);
  if (!release) {
    core::log_throttled("update_check", "update check: already on the latest version");
    return nullptr;
  }
  return update_info_json(*release);
}

// Has no normal return: each refusal or failure throws, and after a successful replacement the
// process is restarted.
nlohmann::ordered_json install_update(const core::Args&, core::Ctx& ctx) {
  platform::ProcessControl& process = published_process_control(ctx);
  fs::path target;
  try {
    target = process.executable_path();
  } catch (const std::exception&) {
    target = default_install_target();
  }
  if (is_packaged_build(target)) throw core::AppError::other(kPackagedText);
  const UpdateSetup setup = published_setup(ctx);
  if (!has_signing_key(setup)) throw core::AppError::other("No update available.");
  std::optional<updater::Release> release;
  try {
    release = check_update_with_retry(setup.settings);
  } catch (const updater::UpdateError& e) {
    core::append_debug_log(std::string("update: install could not reach the update server: ") + e.what());
    throw core::AppError::other(install_reach_text());
  }
  if (!release) throw core::AppError::other("No update available.");
  // Taken before the file is replaced, so the other copies are looked for under the image that was
  // in place while they started.
  const std::string image = copy_image(ctx);
  // Logs the technical reason and returns the user's error instead of throwing it, so the throw
  // stays visible at both places that use it.
  auto failed = [](const updater::UpdateError& e) {
    core::append_debug_log(std::string("update: download or install failed: ") + e.what());
    return core::AppError::other(download_failed_text());
  };
  std::string bytes;
  try {
    bytes = updater::download(*release, setup.max_download_bytes);
  } catch (const updater::UpdateError& e) {
    throw failed(e);
  }
  // Checked before anything is stopped: a bad or cut-off download leaves every other copy, the
  // outside AI clients' bridges among them, running. A refused signature is no connection
  // trouble, and the user is told so.
  try {
    updater::verify_signature(bytes, release->signature, setup.settings.public_key);
  } catch (const updater::UpdateError& e) {
    core::append_debug_log(std::string("update: signature refused: ") + e.what());
    throw core::AppError::other(signature_refused_text());
  }
  try {
    // The callback runs once the new file is fully written and synced, just before the rename. A
    // full disk therefore fails while the other copies are still running.
    updater::replace_executable(target, bytes, [&] { stop_other_instances("update", image); });
  } catch (const updater::UpdateError& e) {
    throw failed(e);
  }
  core::append_debug_log("update: installed, restarting");
  // Reached with the new version already in place. When restart hands back a text, that text goes
  // to the user as the reason the relaunch did not happen.
  throw core::AppError::other("Couldn't start the relauncher: " + process.restart(true));
}

namespace detail {
void set_folder_writable_probe(bool (*probe)(const fs::path&)) {
  writable_probe.store(probe);
}
void set_failed_checks(std::uint32_t n) {
  failed_checks.store(n);
}
}  // namespace detail

}  // namespace taveno::services
