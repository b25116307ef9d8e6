#include "mail/message/attachment_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/app_handle.hpp"
#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/sqlite.hpp"
#include "mail/message/attachment_preview.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mail/message/new_files.hpp"
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"

namespace taveno::mail::message {
namespace {

// Far beyond any real folder; only a folder gone mad with copies of one name gets here.
constexpr int kNumberAttempts = 100000;

[[noreturn]] void fail(std::string_view step, const std::string& reason) {
  throw core::AppError::other(std::string(step) + ": " + reason);
}

// Creates the folder and its missing parents, 0755 before the umask. Failures are left to the
// write, which names them.
void make_folders(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (so_far == so_far.root_path()) continue;
    ::mkdir(so_far.c_str(), 0755);
  }
}

// Anything with the name counts, a dangling link included. A name that cannot be looked at is
// left to the exclusive creation, which refuses it with the system's own reason.
bool name_taken(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

nlohmann::ordered_json to_json(const parse::FetchedAttachment& a) {
  nlohmann::ordered_json out;
  out["filename"] = a.filename;
  out["mime"] = a.mime;
  out["size"] = a.size;
  out["data_b64"] = a.data_b64;
  return out;
}

std::vector<db::MessageDto> documents(db::Db& db, std::int64_t limit) {
  const std::string sql = "SELECT " + db::message_columns() +
                          " FROM messages WHERE has_attach = 1 ORDER BY date_ts DESC LIMIT ?1";
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(limit);
    return db::collect_rows(stmt, [](const db::Statement& row) { return db::read_message_row(row); });
  });
}

std::string save_attachment(std::string_view filename, std::string_view data_b64, bool open,
                            const std::optional<std::filesystem::path>& downloads, platform::Opener& opener) {
  std::string bytes;
  try {
    bytes = core::base64_decode_exact(data_b64);
  } catch (const core::AppError& e) {
    fail("decode", e.detail());
  }
  if (!downloads) fail("no downloads dir", "the home folder is unknown");
  make_folders(*downloads);

  // The cleaning leaves one path component that is never "", "." or "..": the file's folder is
  // always Downloads itself, whatever the sender named the attachment.
  const std::string name = parse::clean_attachment_filename(sniff_attachment_kind(filename, bytes));
  const core::UniqueFd dir(::open(downloads->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail("write", std::strerror(errno));

  std::string written;
  for (int n = 0;; ++n) {
    if (n == kNumberAttempts) fail("write", std::strerror(EEXIST));
    const std::string candidate =
        name_for_writing(name, n == 0 ? std::string() : " (" + std::to_string(n) + ")");
    if (name_taken(dir.get(), candidate)) continue;
    // Checked again by the exclusive creation: a file planted since the check is never replaced.
    if (write_new_file(dir.get(), candidate, bytes, 0644) == NewFile::Written) {
      written = candidate;
      break;
    }
  }
  const std::filesystem::path path = *downloads / written;
  platform::mark_file_from_internet(path);

  if (open) {
    if (!is_openable_file_kind(written)) {
      core::append_debug_log("save_attachment: saved but not opened, " + written + " is not an inert type");
      throw core::AppError::other(kSavedNotOpenedText);
    }
    try {
      opener.open(platform::file_uri(path));
    } catch (const std::runtime_error&) {
      // The file is saved; the person can open it from the folder.
    }
  }
  return path.string();
}

nlohmann::ordered_json message_attachments_command(const core::Args& args, core::Ctx& ctx) {
  const auto attachments =
      fetch_attachments(ctx.db(), args.integer("accountId"), args.text("folder"), args.integer("uid"));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : attachments) out.push_back(to_json(a));
  return out;
}

nlohmann::ordered_json documents_command(const core::Args& args, core::Ctx& ctx) {
  return db::json_list(documents(ctx.db(), args.opt_integer("limit").value_or(kDocumentsDefaultLimit)));
}

nlohmann::ordered_json save_attachment_command(const core::Args& args, core::Ctx& ctx) {
  std::shared_ptr<platform::Opener> holder;
  return save_attachment(args.text("filename"), args.text("dataB64"), args.boolean("open"),
                         platform::downloads_dir(), published_opener(ctx.app(), holder));
}

}  // namespace taveno::mail::message
