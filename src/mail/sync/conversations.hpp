#pragma once
// The threaded list of a folder (one row per conversation, its newest message standing for it)
// and the address autocomplete of the compose form. Both only read the store.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/rows_messages.hpp"
#include "db/rows_people.hpp"
#include "mail/mail_account.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

inline constexpr std::int64_t kDefaultConversationLimit = 200;
inline constexpr std::int64_t kDefaultContactLimit = 500;

// Newest conversation first; snoozed messages are left out. With an account the folder is
// first mapped to its local key; a negative limit lists every conversation. Reads beside the
// store lock, on a reading connection (db::read_db): the grouping walks the whole folder.
std::vector<db::MessageDto> list_conversations(db::Db& db, const std::string& folder,
                                               std::optional<std::int64_t> account_id, std::int64_t limit);

// Senders ("Name <addr>" or the bare address) and whole recipient texts holding the query
// (percent signs dropped; "_" matches any one character), in ascending order, without duplicates.
std::vector<std::string> contacts(db::Db& db, const std::string& query, std::int64_t limit);

// The accounts of the given ids, in list order, for the server search; an id whose account does
// not load (deleted meanwhile, unreadable row) is skipped. Reads on the caller's store connection,
// under the caller's store lock.
class SearchableAccounts {
 public:
  SearchableAccounts(db::Connection& conn, std::vector<std::int64_t> ids)
      : conn_(conn), ids_(std::move(ids)) {}
  std::optional<MailAccount> next_searchable_account();

 private:
  db::Connection& conn_;
  std::vector<std::int64_t> ids_;
  std::size_t at_ = 0;
};

// One correspondent gathered for the people view.
struct Correspondent {
  std::string address;  // lower-cased
  std::string name;
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::int64_t last_ts = 0;
};

// The correspondents the people view lists, in their given order: the desk's own addresses, the
// hidden ones and automated senders are dropped, and with a query only those whose address or
// lower-cased name holds it pass. Own and hidden addresses and the query come lower-cased.
class PersonCandidates {
 public:
  PersonCandidates(const std::vector<Correspondent>& gathered, const std::set<std::string>& own,
                   const std::set<std::string>& hidden, std::string query)
      : gathered_(gathered), own_(own), hidden_(hidden), query_(std::move(query)) {}
  std::optional<db::PersonDto> next_person_candidate();

 private:
  const std::vector<Correspondent>& gathered_;
  const std::set<std::string>& own_;
  const std::set<std::string>& hidden_;
  std::string query_;
  std::size_t at_ = 0;
};

// The addresses of a list trimmed and with ASCII letters lower-cased; empty ones are skipped.
class ParsedAddresses {
 public:
  explicit ParsedAddresses(const std::vector<std::string>& texts) : texts_(texts) {}
  std::optional<std::string> next_parsed_address();

 private:
  const std::vector<std::string>& texts_;
  std::size_t at_ = 0;
};

nlohmann::ordered_json list_conversations_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json contacts_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
