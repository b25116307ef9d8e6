/*
 * Creates folders and files restricted to the current user and replaces a file in one step.
 * write_private_file_atomic ties the pieces together: open_private_file makes a temporary file,
 * write_all fills it, a rename puts it in place and fsync_folder follows. UniqueFd owns each open
 * descriptor, so early returns close it. Errors travel through errno, which has to be read before
 * another system call can overwrite it.
 */
#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace taveno::core {
namespace {

std::error_code last_error() noexcept {
  return {errno, std::generic_category()};
}

// write(2) until every byte is out; EINTR is retried.
bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // write may take fewer bytes than asked for; the rest stays in `data` for the next round.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Together with the process id this gives each temporary file its own name, even when several
// threads write the same path at once.
std::atomic<unsigned> temp_counter{0};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code ensure_private_dir(const std::filesystem::path& dir) noexcept {
  try {
    if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      // Only the owner's folder is narrowed; one owned by another user is accepted with the mode
      // it has.
      if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return last_error();
      return {};
    }
    if (errno != ENOENT) return last_error();
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      struct stat pst {};
      if (::stat(parent.c_str(), &pst) != 0) {
        // The recursion makes the outermost missing folder first and stops at a parent that
        // exists, at the root or at an empty parent of a relative path.
        if (auto ec = ensure_private_dir(parent)) return ec;
      }
    }
    // EEXIST means that someone else created the folder after the stat above, which is as good as
    // creating it here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    // The umask can only narrow the mode, but a restrictive one (such as 0200) could take the
    // owner's own rights away; set the exact mode.
    if (::chmod(dir.c_str(), 0700) != 0) return last_error();
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

UniqueFd open_private_file(const std::filesystem::path& path, int flags) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::error_code fsync_folder(const std::filesystem::path& dir) noexcept {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The error is read before `fd` goes out of scope, so the closing cannot change errno first.
  if (!fd || ::fsync(fd.get()) != 0) return last_error();
  return {};
}

std::error_code write_private_file_atomic(const std::filesystem::path& path,
                                          std::string_view contents) noexcept {
  try {
    const std::filesystem::path dir =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::filesystem::path temp =
        dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(temp_counter.fetch_add(1)));
    std::error_code ec;
    {
      // O_EXCL refuses a name already taken, so a failure here leaves no temporary file of this
      // call to remove.
      UniqueFd fd = open_private_file(temp, O_WRONLY | O_EXCL | O_NOFOLLOW);
      if (!fd) return last_error();
      if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0) ec = last_error();
      // release() hands the descriptor over, so the destructor does not close it a second time.
      // close is checked because it can report a late write error.
      if (!ec && ::close(fd.release()) != 0) ec = last_error();
    }
    // The contents were synced before this point, so the new name does not appear ahead of its
    // data. Both names are in one folder, which lets rename swap them atomically.
    if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = last_error();
    if (ec) {
      ::unlink(temp.c_str());
      return ec;
    }
    // Make the rename itself durable.
    fsync_folder(dir);
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace taveno::core
