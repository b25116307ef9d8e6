#pragma once
// Files and folders that only the current user may read: the data folder is 0700 and every file
// in it is created 0600, whatever the umask. Secrets are replaced atomically.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace taveno::core {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Creates `dir` and every missing parent with mode 0700. When `dir` already exists, is a folder
// owned by this user and is open to group or others, it is narrowed to 0700. Parents that exist
// are left alone. Returns the system's error, empty on success.
std::error_code ensure_private_dir(const std::filesystem::path& dir) noexcept;

// open(2) with O_CREAT | O_CLOEXEC added to `flags` and mode 0600 for a new file. An existing file
// keeps its mode. On failure the descriptor is empty and errno holds the reason.
UniqueFd open_private_file(const std::filesystem::path& path, int flags) noexcept;

// Makes the entries of folder `dir` durable (a file renamed into it or created in it): opens the
// folder and fsyncs it. Returns the system's error, empty on success.
std::error_code fsync_folder(const std::filesystem::path& dir) noexcept;

// Replaces `path` with `contents`: writes a 0600 temporary file in the same folder, fsyncs it,
// renames it over `path` and fsyncs the folder. On any failure the temporary file is removed
// and `path` is left as it was. Returns the system's error, empty on success.
std::error_code write_private_file_atomic(const std::filesystem::path& path,
                                          std::string_view contents) noexcept;

}  // namespace taveno::core
