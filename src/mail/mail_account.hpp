#pragma once
// One mail account as the mail code passes it around: a plain value read from its row.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taveno::core {
class Ctx;
}
namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail {

struct MailAccount {
  std::int64_t id = 0;
  std::string name;
  std::string email;  // also the IMAP login name
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string secret_ref;  // user name of the password entry
  std::string auth_kind = "password";
  bool operator==(const MailAccount&) const = default;
};

// Only this exact auth kind signs in with a Microsoft access token; any other, in whatever
// letter case, signs in with the stored password.
inline constexpr const char* kOutlookAuthKind = "oauth_outlook";

// The account of `id`; NULL columns become "", 993, 587, the email and "password". No row is
// AppError Db "Query returned no rows". Run it on the store connection under the store lock.
MailAccount load_account(db::Connection& conn, std::int64_t id);

// A stored uid as the server's 32-bit UID. The store keeps 64-bit values, and one outside
// 1 … 4,294,967,295 would name another message once cut, so it is refused (AppError Imap)
// before any connection is made. Every path that sends a stored uid to a server goes here.
std::uint32_t server_uid(std::int64_t uid);
std::vector<std::uint32_t> server_uids(const std::vector<std::int64_t>& uids);

// The store the desk published for its commands; AppError Db "the store is not open" before that.
std::shared_ptr<db::Db> published_store(core::Ctx& ctx);

}  // namespace taveno::mail
