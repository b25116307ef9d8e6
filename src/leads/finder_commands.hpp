#pragma once
// Finders of the stored message behind a lead's state: its reply and the delivery-failure notice
// about its address. Both only read what the mailbox sync has stored, under one lock hold.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"

namespace taveno::leads {

// The newest INBOX message whose sender contains the lead's address; failing that, the newest
// message from someone at the lead's domain whose subject carries the subject of a touch sent
// to the lead. Addresses are matched literally, "_" and "%" included.
std::optional<std::int64_t> find_lead_reply(db::Db& db, const std::string& email);

// The newest INBOX notice from a mailer daemon or postmaster, dated at or after `since`, whose
// subject, snippet or body names the address.
std::optional<std::int64_t> find_bounce_message(db::Db& db, const std::string& email, std::int64_t since);

nlohmann::ordered_json find_lead_reply_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json find_bounce_message_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
