/*
 * Fits an attachment's name into one folder entry and creates a file that did not exist before.
 * Taken leaves the folder unchanged, so a caller can build the name again with another suffix and
 * retry.
 */
#include "mail/message/new_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app_error.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"

namespace taveno::mail::message {
namespace {

[[noreturn]] void fail_write(int err) {
  throw core::AppError::other(std::string("write: ") + std::strerror(err));
}

}  // namespace

NameParts split_file_name(std::string_view name) {
  // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" stays whole as the stem.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string name_for_writing(std::string_view name, std::string_view suffix) {
  const NameParts parts = split_file_name(name);
  if (name.size() + suffix.size() <= kMaxFileNameBytes)
    return parts.stem + std::string(suffix) + parts.extension;
  // The write reports a name that cannot fit at all; no sane kind gets here.
  if (parts.extension.size() + suffix.size() >= kMaxFileNameBytes)
    return parts.stem + std::string(suffix) + parts.extension;
  // For a 260-byte name ending in ".pdf" and the suffix " (2)", room is 255 - 4 - 4 = 247 bytes. A
  // stem of two-byte characters then keeps 123 of them, 246 bytes, as one more would pass the
  // limit.
  const std::size_t room = kMaxFileNameBytes - suffix.size() - parts.extension.size();
  std::size_t keep = 0;
  while (keep < parts.stem.size()) {
    const core::Utf8Char c = core::decode_utf8_char(parts.stem, keep);
    if (keep + c.length > room) break;
    keep += c.length;
  }
  return parts.stem.substr(0, keep) + std::string(suffix) + parts.extension;
}

NewFile write_new_file(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode) {
  core::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) return NewFile::Taken;
    fail_write(errno);
  }
  // From here on the file is ours: whatever goes wrong, a partial copy must not stay under the
  // attachment's name looking like the real one.
  const auto remove_and_fail = [&](int err) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    fail_write(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because closing the descriptor may change errno.
      const int err = errno;
      fd = core::UniqueFd();
      remove_and_fail(err);
    }
    // No progress without an error would repeat forever, so it is reported as a full disk.
    if (n == 0) {
      fd = core::UniqueFd();
      remove_and_fail(ENOSPC);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result counts. The descriptor is
  // released first so that it is not closed twice.
  if (::close(fd.release()) != 0) remove_and_fail(errno);
  return NewFile::Written;
}

}  // namespace taveno::mail::message
