#pragma once
// The out-of-office settings of the page: the reply's configuration in the setting ooo_config,
// and the list of people already answered.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"

namespace taveno::db {
class Connection;
}

namespace taveno::services {

inline constexpr const char* kOooBlankBodyText =
    "Write the message people will get before you switch this on — the box under \"What they'll "
    "receive\".";
inline constexpr const char* kOooReversedDatesText =
    "The last day is before the first day — check the two dates.";

// The stored configuration and the moment replies were switched on; the default (off) when the
// setting is missing, unreadable or cannot be read. Under the caller's store lock.
struct StoredOoo {
  db::OooConfig config;
  std::optional<std::int64_t> on_since;
};
StoredOoo read_stored_ooo(db::Connection& conn);

// No arguments: the stored configuration (its seven keys), else the default. Only a poisoned
// store lock fails it.
nlohmann::ordered_json get_ooo(const core::Args& args, core::Ctx& ctx);
// `config` (OooConfig): checked when it switches replies on, then stored as sent. Switching on
// records the moment (kept while replies stay on), so mail from before it is never answered.
nlohmann::ordered_json set_ooo(const core::Args& args, core::Ctx& ctx);
// `limit` (optional, 200 when absent): who got a reply, newest first.
nlohmann::ordered_json ooo_recipients(const core::Args& args, core::Ctx& ctx);
// No arguments: forgets every reply, so everyone may be answered again.
nlohmann::ordered_json ooo_clear_recipients(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::services
