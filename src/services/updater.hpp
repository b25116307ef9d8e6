#pragma once
// The desk's own updater: asks the vendor's update service for a newer release, downloads it,
// checks its minisign signature against the key built into the program, and puts the verified
// executable in place of the running one. Nothing downloaded is ever run or installed unchecked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/app_context.hpp"

namespace taveno::services::updater {

// A failure of one step; its text is what the log and the page are told.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A release the update service offered, newer than the running version.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the publication date in its display form, see date_text
  std::string url;                  // https
  std::string signature;            // Base64 of the minisign signature text
};

// The most of a release the updater holds in memory.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{512} * 1024 * 1024;

// The check address: the vendor site's base and the endpoint path with target, arch and version.
std::string endpoint_url(const platform::UpdaterSettings& settings, std::string_view current_version);

// One question to the update service: a newer release, or none (204, or a version not above
// `current_version`). Throws UpdateError for any other status, a transport failure or a
// malformed manifest.
std::optional<Release> check(const platform::UpdaterSettings& settings, std::string_view current_version);

// -1, 0 or 1 as `a` is below, equal to or above `b`, comparing dot-separated numbers part by
// part (a missing part counts as 0). Throws UpdateError when either is not such a version.
int compare_versions(std::string_view a, std::string_view b);

// An RFC 3339 time as the page shows a release date: "2026-01-14 9:30:05.0 +00:00:00" (hour
// unpadded, fraction without trailing zeros but at least one digit, offset with seconds).
// Throws UpdateError when `rfc3339` is not a valid RFC 3339 date-time.
std::string date_text(std::string_view rfc3339);

// The release's bytes (https only, at most `max_bytes`). Throws UpdateError with "Download
// request failed with status: 404 Not Found" for a status outside 200-299, or the client's text.
std::string download(const Release& release, std::size_t max_bytes = kMaxDownloadBytes);

// Why `public_key_b64` is no minisign Ed25519 public key ("no update signing key is built into
// this copy", "the update signing key is not valid Base64 (…)"), or nothing when it is one.
std::optional<std::string> signing_key_problem(std::string_view public_key_b64);

// Checks `bytes` against the Base64 signature text with the Base64 minisign public-key text.
// Both the signature over the file (prehashed "ED" or legacy "Ed") and the global signature
// over it and its trusted comment must hold, under the same key id. Throws UpdateError.
void verify_signature(std::string_view bytes, std::string_view signature_b64,
                      std::string_view public_key_b64);

// Replaces `target` with `bytes`: a new file beside it (created exclusively, with the target's
// mode) is written and synced, `before_replace` runs, the file is renamed over the target and
// the folder synced. On a failure before the rename the new file is removed and the target left
// as it was. Throws UpdateError.
void replace_executable(const std::filesystem::path& target, std::string_view bytes,
                        const std::function<void()>& before_replace);

}  // namespace taveno::services::updater
