#include "mail/message/attachment_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/private_file.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "docs/attachment_text.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mail/message/new_files.hpp"
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"

namespace taveno::mail::message {
namespace {

constexpr std::array<std::string_view, 33> kOpenableKinds = {
    "pdf", "txt",  "csv", "rtf", "odt",  "ods", "odp",  "doc",  "docx", "xls",  "xlsx",
    "ppt", "pptx", "png", "jpg", "jpeg", "gif", "webp", "bmp",  "tif",  "tiff", "heic",
    "svg", "mp3",  "wav", "m4a", "ogg",  "mp4", "mov",  "webm", "eml",  "ics",  "vcf"};

// Two previews in the same instant still get folders of their own: the next number is tried.
constexpr int kFolderNameAttempts = 1000;

std::optional<std::string_view> content_kind(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1A\n", 8);
  if (bytes.starts_with("%PDF-")) return "pdf";
  if (bytes.starts_with(kPng)) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  return std::nullopt;
}

bool looks_like_extension(std::string_view ext) {
  return !ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
}

std::string system_text(int err) {
  return std::strerror(err);
}

[[noreturn]] void fail(std::string_view step, const std::string& reason) {
  throw core::AppError::other(std::string(step) + ": " + reason);
}

// The shared preview folder, created 0700 when missing. It sits in a folder every local user can
// write to, so it is trusted only as a real folder (no symbolic link) of this user that no one
// else may enter; anything else could let another user read or redirect the previews.
core::UniqueFd open_preview_base(const std::filesystem::path& temp_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(temp_dir, ec)) {
    std::filesystem::create_directories(temp_dir, ec);
    if (ec) fail("preview folder", ec.message());
  }
  const std::filesystem::path base = temp_dir / kPreviewFolderName;
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) fail("preview folder", system_text(errno));
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) fail("preview folder", system_text(errno));
  if (!S_ISDIR(st.st_mode)) fail("preview folder", base.string() + " is not a real folder");
  if (st.st_uid != ::geteuid()) fail("preview folder", base.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) fail("preview folder", base.string() + " is open to other users");
  core::UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("preview folder", system_text(errno));
  // The folder checked above must be the one opened: compare again through the descriptor.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) fail("preview folder", system_text(errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    fail("preview folder", base.string() + " changed while it was opened");
  return fd;
}

// A new time-named folder, 0700, made exclusively inside the preview folder.
std::pair<core::UniqueFd, std::string> make_time_folder(int base_fd) {
  // Named by nanoseconds since 1970; the desk's clock reads milliseconds, so previews within one
  // millisecond take the following numbers.
  const std::int64_t nanos = core::clock().now_millis() * 1'000'000;
  for (int attempt = 0; attempt < kFolderNameAttempts; ++attempt) {
    const std::string name = std::to_string(nanos + attempt);
    if (::mkdirat(base_fd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      fail("preview folder", system_text(errno));
    }
    core::UniqueFd fd(::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("preview folder", system_text(errno));
    return {std::move(fd), name};
  }
  fail("preview folder", system_text(EEXIST));
}

}  // namespace

platform::Opener& published_opener(core::AppHandle& app, std::shared_ptr<platform::Opener>& holder) {
  holder = app.state().get<platform::Opener>();
  if (holder) return *holder;
  static platform::SystemOpener system_opener;
  return system_opener;
}

std::string sniff_attachment_kind(std::string_view name, std::string_view bytes) {
  const auto kind = content_kind(bytes);
  if (!kind) return std::string(name);
  const auto dot = name.rfind('.');
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? core::ascii_lower(name.substr(dot + 1)) : std::string();
  if (ext == *kind || (*kind == "jpg" && ext == "jpeg")) return std::string(name);
  // A real-looking extension stays visible, so invoice.exe with PDF content reads invoice.exe.pdf.
  if (looks_like_extension(ext)) return std::string(name) + "." + std::string(*kind);
  return std::string(stem) + "." + std::string(*kind);
}

bool is_openable_file_kind(std::string_view name_or_path) {
  const auto slash = name_or_path.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? name_or_path : name_or_path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = last.substr(dot + 1);
  if (ext.empty() || !core::is_valid_utf8(ext)) return false;
  const std::string lower = core::ascii_lower(ext);
  return std::find(kOpenableKinds.begin(), kOpenableKinds.end(), lower) != kOpenableKinds.end();
}

std::string preview_attachment(std::string_view filename, std::string_view data_b64,
                               const std::filesystem::path& temp_dir, platform::Opener& opener) {
  std::string bytes;
  try {
    bytes = core::base64_decode_exact(data_b64);
  } catch (const core::AppError& e) {
    fail("decode", e.detail());
  }
  const std::string name = parse::clean_attachment_filename(sniff_attachment_kind(filename, bytes));
  if (!is_openable_file_kind(name)) throw core::AppError::other(kNotOpenableText);

  const core::UniqueFd base = open_preview_base(temp_dir);
  const auto [folder, folder_name] = make_time_folder(base.get());
  const std::string written = name_for_writing(name);
  // Read by the user alone: a preview sits under the shared temporary folder.
  if (write_new_file(folder.get(), written, bytes, 0600) == NewFile::Taken)
    fail("write", system_text(EEXIST));
  const std::filesystem::path path = temp_dir / kPreviewFolderName / folder_name / written;
  platform::mark_file_from_internet(path);
  try {
    opener.open(platform::file_uri(path));
  } catch (const std::runtime_error& e) {
    fail("open", e.what());
  }
  return path.string();
}

std::string attachments_text(const std::vector<parse::FetchedAttachment>& attachments) {
  std::string text;
  for (const parse::FetchedAttachment& a : attachments) {
    if (text.size() > kAttachmentTextLimit) break;
    std::string bytes;
    try {
      bytes = core::base64_decode_exact(a.data_b64);
    } catch (const core::AppError&) {
      continue;  // the fetch encodes the data itself; an attachment it could not encode has no text
    }
    const auto read = docs::attachment_text(a.filename, a.mime, bytes);
    if (!read) continue;
    const std::string_view trimmed = core::trim_white_space(*read);
    if (trimmed.empty()) continue;
    text += "\n\n[Attachment: " + a.filename + "]\n";
    text += trimmed;
  }
  return std::string(core::cut_chars(text, kAttachmentTextLimit));
}

nlohmann::ordered_json preview_attachment_command(const core::Args& args, core::Ctx& ctx) {
  std::shared_ptr<platform::Opener> holder;
  platform::Opener& opener = published_opener(ctx.app(), holder);
  return preview_attachment(args.text("filename"), args.text("dataB64"), platform::system_temp_dir(), opener);
}

nlohmann::ordered_json read_attachment_text_command(const core::Args& args, core::Ctx& ctx) {
  const auto attachments =
      fetch_attachments(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  return attachments_text(attachments);
}

}  // namespace taveno::mail::message
