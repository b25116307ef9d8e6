/*
 * Turns stored rows and values into what the mail code needs to reach a server: an account row
 * becomes a plain MailAccount, a 64-bit stored uid a checked 32-bit one, and the open store is
 * looked up in the state registry. Each step throws a core::AppError where it has nothing valid to
 * give, so callers use the results without testing them.
 */
#include "mail/mail_account.hpp"

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::mail {

MailAccount load_account(db::Connection& conn, std::int64_t id) {
  db::Statement stmt = conn.prepare(
      "SELECT id, name, email, COALESCE(imap_host,''), COALESCE(imap_port,993), COALESCE(smtp_host,''), "
      "COALESCE(smtp_port,587), COALESCE(secret_ref, email), COALESCE(auth_kind,'password') FROM accounts "
      "WHERE "
      "id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) throw core::AppError::db("Query returned no rows");
  MailAccount account;
  // The column numbers follow the order of the SELECT list, so both must change together.
  account.id = stmt.column_int(0);
  account.name = stmt.column_text(1);
  account.email = stmt.column_text(2);
  account.imap_host = stmt.column_text(3);
  account.imap_port = static_cast<std::uint16_t>(stmt.column_int(4));
  account.smtp_host = stmt.column_text(5);
  account.smtp_port = static_cast<std::uint16_t>(stmt.column_int(6));
  account.secret_ref = stmt.column_text(7);
  account.auth_kind = stmt.column_text(8);
  return account;
}

std::uint32_t server_uid(std::int64_t uid) {
  // Tested before the cast: 4,294,967,297 cut to 32 bits would be 1.
  if (uid < 1 || uid > 0xFFFFFFFFLL)
    throw core::AppError::imap("refusing a message uid outside the server's range: " + std::to_string(uid));
  return static_cast<std::uint32_t>(uid);
}

// One uid out of range refuses the whole list; order and duplicates are kept.
std::vector<std::uint32_t> server_uids(const std::vector<std::int64_t>& uids) {
  std::vector<std::uint32_t> out;
  out.reserve(uids.size());
  for (std::int64_t uid : uids) out.push_back(server_uid(uid));
  return out;
}

std::shared_ptr<db::Db> published_store(core::Ctx& ctx) {
  std::shared_ptr<db::Db> db = ctx.app().state().get<db::Db>();
  if (!db) throw core::AppError::db("the store is not open");
  return db;
}

}  // namespace taveno::mail
