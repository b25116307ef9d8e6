#pragma once
// When the desk asks for updates, how often it retries, what it logs and tells the user, and
// the order of an install: download, verify, write the new file, then stop the other copies and
// put it in place. Copies installed by a package manager are left to it.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/command_args.hpp"
#include "platform/app_context.hpp"
#include "services/updater.hpp"

namespace taveno::services {

// The vendor's download page, named in the install texts (the CMake cache variable
// TAVENO_DOWNLOAD_PAGE, by default the vendor site followed by "/download").
std::string download_page();

// The file an install replaces: $APPIMAGE when set, else this process's executable.
std::filesystem::path default_install_target();

// True for a copy that a package manager keeps up to date: FLATPAK_ID or SNAP is set, or this
// user cannot write the folder of `target`.
bool is_packaged_build(const std::filesystem::path& target = default_install_target());

// Checks made in a row that failed; reset by every check that got an answer.
std::uint32_t failed_checks_in_a_row();

// Up to three attempts, a second apart (on the installed clock), the retries logged as
// expected. The release, none, or the last attempt's failure.
std::optional<updater::Release> check_update_with_retry(const platform::UpdaterSettings& settings);

// The UpdateInfo record the page reads: version, notes, date.
nlohmann::ordered_json update_info_json(const updater::Release& release);

// What a desk configures for its updates; the command handlers read the instance published in
// the application's registry and otherwise these defaults (tests publish their own).
struct UpdateSetup {
  platform::UpdaterSettings settings;  // endpoint path, target, arch and signing key
  std::size_t max_download_bytes = updater::kMaxDownloadBytes;
};

nlohmann::ordered_json is_store_build(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json check_update(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json install_update(const core::Args& args, core::Ctx& ctx);

namespace detail {
// Replaces the folder-writable check of the packaged test process-wide (nullptr: access(2)).
void set_folder_writable_probe(bool (*probe)(const std::filesystem::path& folder));
// Sets the failure counter, for tests that start from a known count.
void set_failed_checks(std::uint32_t n);
}  // namespace detail

}  // namespace taveno::services
