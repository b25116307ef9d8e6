#include "mail/folder_counts.hpp"

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"

namespace taveno::mail {
namespace {

void close_session(ImapConnection& session) {
  if (session) session->logout();
  session.reset();
}

}  // namespace

std::vector<db::FolderInfoDto> folder_counts(db::Db& db, std::int64_t account_id) {
  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, account_id); });
  ImapConnection session = open_imap_session(account, kImapSignInSeconds);
  std::vector<imap::Folder> folders;
  try {
    folders = core::imap_error_with_causes([&] { return session->list_folders(); });
  } catch (...) {
    close_session(session);
    throw;
  }

  std::vector<db::FolderInfoDto> answer;
  bool reopened = false;
  for (const imap::Folder& folder : folders) {
    if (!folder.selectable()) continue;  // a \Noselect name holds no mail of its own
    if (!session || session->broken()) {
      // A timed-out or cut step leaves the client unusable; one fresh sign-in carries the
      // remaining folders, and when even that fails they are left out like unopenable ones.
      if (reopened) break;
      reopened = true;
      close_session(session);
      try {
        session = open_imap_session(account, kImapSignInSeconds);
      } catch (const core::AppError&) {
        break;
      }
    }
    std::uint32_t total = 0;
    try {
      total = session->select(folder.name);
    } catch (const std::exception&) {
      continue;  // a container holding only subfolders cannot be opened
    }
    std::int64_t unread = 0;
    try {
      unread = static_cast<std::int64_t>(session->search_unseen().size());
    } catch (const std::exception&) {
      unread = 0;
    }
    answer.push_back({folder.name, folder_kind_text(folder.kind), total, unread});
  }
  close_session(session);
  return answer;
}

nlohmann::ordered_json folder_counts_command(const core::Args& args, core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = published_store(ctx);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::FolderInfoDto& folder : folder_counts(*db, args.integer("accountId"))) {
    out.push_back(db::to_json(folder));
  }
  return out;
}

}  // namespace taveno::mail
