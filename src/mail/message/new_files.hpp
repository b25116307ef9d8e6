#pragma once
// Writing an attachment as a new file for the user (a preview, a file saved into Downloads):
// the name cut to what one folder entry can hold, and a creation that never replaces or follows
// anything already there and never leaves a damaged file behind.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace taveno::mail::message {

// The longest name one folder entry may have on the file systems the desk writes to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name split at its last dot when that dot is not the first character: stem and extension
// (dot included); otherwise the whole name is the stem.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts split_file_name(std::string_view name);

// The name as written, with `suffix` (a number such as " (2)") before its extension: a stem too
// long for one folder entry is cut at a UTF-8 character boundary so that stem, suffix and
// extension fit 255 bytes. The extension is what picks the program, so it is never touched.
std::string name_for_writing(std::string_view name, std::string_view suffix = {});

enum class NewFile { Written, Taken };

// Creates `name` inside the open folder `dir_fd` (O_EXCL, never through a symbolic link, close
// on exec) with `mode` before the umask and writes `bytes`. Answers Taken, writing nothing,
// when anything already has that name. A failed or short write or a failed close removes the
// file this call created, then throws AppError Other "write: " + the system's message.
NewFile write_new_file(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode);

}  // namespace taveno::mail::message
