#pragma once
// Three small services of the vendor's site: telling it that a lead asked us to stop writing
// (so every research agent of the account leaves the address alone), testing a mailbox's
// outgoing server from outside the user's computer, and passing on a suggestion.
#include <cstdint>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {

// Adds the address to the account's suppressions, within 15 s, with the stored relay credential.
// A refusal of the credential is RelayAuth; every other failure Llm.
void report_stop_reply(const std::string& address, const std::string& company);

// Reports one stop reply on the command pool and writes its outcome to the debug log: after a
// refusal of the credential it collects a new one once and reports once more. Nothing waits for
// it and nothing retries it later; the future is only for tests.
std::future<void> spawn_stop_reply_report(std::string address, std::string company);

// Asks the relay to test host:port from outside, within 25 s. A refusal of the credential is
// RelayAuth; every other failure Llm.
db::MailProbe probe_mail_server(const std::string& host, std::uint16_t port);

// The test of the outgoing server of the mailbox that sends as `address` (its own address or an
// alias). The store lock is held only for the lookup and the account's row.
db::MailboxProbe probe_mailbox_server(db::Db& db, const std::string& address);

// Posts the idea, trimmed, with the reply address and the desk's version.
void send_suggestion(const std::string& text, const std::string& email);

nlohmann::ordered_json probe_mailbox_server_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json send_suggestion_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::cloud
