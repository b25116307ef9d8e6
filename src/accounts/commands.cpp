/*
 * Translates between the page's named arguments and the account, alias and discovery functions:
 * each handler reads its arguments, makes one call and wraps the result as JSON. Nothing is caught
 * here, so a core::AppError from below reaches the caller of the handler unchanged.
 */
#include "accounts/commands.hpp"

#include <nlohmann/json.hpp>

#include "accounts/account_store.hpp"
#include "accounts/aliases.hpp"
#include "accounts/discovery.hpp"
#include "accounts/microsoft_signin.hpp"
#include "accounts/provider_detection.hpp"

namespace taveno::accounts {

nlohmann::ordered_json list_accounts_command(const core::Args&, core::Ctx& ctx) {
  return list_accounts(ctx.db());
}

nlohmann::ordered_json get_account_command(const core::Args& args, core::Ctx& ctx) {
  return get_account(ctx.db(), args.integer("accountId"));
}

nlohmann::ordered_json add_account_command(const core::Args& args, core::Ctx& ctx) {
  // The result is a bare JSON number, the new account's id, not an object.
  return add_account(ctx.db(), args.record<db::NewAccount>("input"));
}

nlohmann::ordered_json account_stats_command(const core::Args&, core::Ctx& ctx) {
  return account_stats(ctx.db());
}

nlohmann::ordered_json list_aliases_command(const core::Args&, core::Ctx& ctx) {
  return list_aliases(ctx.db());
}

nlohmann::ordered_json save_alias_command(const core::Args& args, core::Ctx& ctx) {
  return save_alias(ctx.db(), args.record<db::AliasDto>("input"));
}

nlohmann::ordered_json delete_alias_command(const core::Args& args, core::Ctx& ctx) {
  delete_alias(ctx.db(), args.integer("id"));
  // Becomes JSON null, whether or not a row had this id.
  return nullptr;
}

nlohmann::ordered_json microsoft_connected_command(const core::Args& args, core::Ctx&) {
  return microsoft_connected(args.text("email"));
}

nlohmann::ordered_json discover_account_command(const core::Args& args, core::Ctx&) {
  // Needs no database: the settings found are only reported, and nothing is saved until the page
  // adds the account.
  const Discovered found = discover_account(args.text("email"));
  nlohmann::ordered_json out;
  out["imap_host"] = found.imap_host;
  out["imap_port"] = found.imap_port;
  out["smtp_host"] = found.smtp_host;
  out["smtp_port"] = found.smtp_port;
  return out;
}

nlohmann::ordered_json detect_mail_provider_command(const core::Args& args, core::Ctx&) {
  const std::optional<std::string> provider = detect_mail_provider(args.text("email"));
  // An address without a known provider is an ordinary answer, given as null and not as an error.
  if (!provider) return nullptr;
  return *provider;
}

}  // namespace taveno::accounts
