#include "mail/account_commands.hpp"

#include <nlohmann/json.hpp>

#include "accounts/account_store.hpp"
#include "accounts/microsoft_signin.hpp"
#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "platform/shell.hpp"

namespace taveno::mail {
namespace {

constexpr int kTestSeconds = 15;

// The next short operation must connect with the new settings and resolve its folders anew.
void forget_account_caches(std::int64_t account_id) {
  drop_account_connections(account_id);
  forget_folder_roles(account_id);
}

}  // namespace

std::vector<std::string> test_account(const db::NewAccount& input) {
  const std::string user = "__test__" + input.email;
  accounts::store_account_secret(user, input.password);

  MailAccount account;
  account.id = 0;
  account.name = input.name;
  account.email = input.email;
  account.imap_host = input.imap_host;
  account.imap_port = input.imap_port;
  account.smtp_host = input.smtp_host;
  account.smtp_port = input.smtp_port;
  account.secret_ref = user;
  account.auth_kind = "password";

  std::vector<std::string> names;
  try {
    ImapConnection connection = open_imap_session(account, kTestSeconds);
    const std::vector<imap::Folder> folders = folders_of(*connection)();
    // A \Noselect parent holds no mail and cannot be opened: it is never offered.
    for (const auto& folder : folders)
      if (folder.selectable()) names.push_back(folder.name);
  } catch (...) {
    try {
      accounts::delete_account_secret(user);
    } catch (const core::AppError&) {
      // The test's own outcome is what the user needs to see.
    }
    throw;
  }
  try {
    accounts::delete_account_secret(user);
  } catch (const core::AppError&) {
    // A leftover test entry is replaced by the next test of this address.
  }
  return names;
}

nlohmann::ordered_json update_account_command(const core::Args& args, core::Ctx& ctx) {
  const std::int64_t id = args.integer("accountId");
  accounts::update_account(ctx.db(), id, args.record<db::UpdateAccount>("input"));
  forget_account_caches(id);
  return nullptr;
}

nlohmann::ordered_json delete_account_command(const core::Args& args, core::Ctx& ctx) {
  const std::int64_t id = args.integer("accountId");
  accounts::delete_account(ctx.db(), id);
  forget_account_caches(id);
  return nullptr;
}

nlohmann::ordered_json test_account_command(const core::Args& args, core::Ctx&) {
  return test_account(args.record<db::NewAccount>("input"));
}

nlohmann::ordered_json add_microsoft_account_command(const core::Args& args, core::Ctx& ctx) {
  std::shared_ptr<platform::Opener> published = ctx.app().state().get<platform::Opener>();
  static platform::SystemOpener system_opener;
  platform::Opener& opener = published ? *published : system_opener;
  const std::int64_t id =
      accounts::add_microsoft_account(ctx.db(), args.text("emailHint"), args.opt_text("name"), opener);
  // A password account converted in place must not go on with its old connection.
  forget_account_caches(id);
  return id;
}

}  // namespace taveno::mail
