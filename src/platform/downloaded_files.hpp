#pragma once
// Files the desk writes for the user out of mail (previews, saved attachments): where temporary
// copies go, and the mark that tells other programs a file came from the internet.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::platform {

// The extended attribute that carries a downloaded file's origin on Linux desktops; file
// managers and some viewers warn before running or trusting a file that has it.
inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";

// What the mark holds: attachments have no web address of their own, so the mark names the
// internet as a whole.
inline constexpr std::string_view kInternetOrigin = "about:internet";

// The system's temporary folder (TMPDIR, else /tmp), as GLib reports it.
std::filesystem::path system_temp_dir();

// The user's Downloads folder: the desktop's own setting (user-dirs.dirs), else $HOME/Downloads;
// none when there is no home folder either. The folder may not exist yet.
std::optional<std::filesystem::path> downloads_dir();

// The file: URI of an absolute path, every byte outside the URI's safe set percent-encoded, for
// handing a written file to the system's opener.
std::string file_uri(const std::filesystem::path& path);

// Marks the file at `path` as downloaded from the internet. Best effort: on a file system
// without user attributes, or on any other failure, nothing happens. A symbolic link is never
// followed, so the mark lands on no other file.
void mark_file_from_internet(const std::filesystem::path& path) noexcept;

}  // namespace taveno::platform
