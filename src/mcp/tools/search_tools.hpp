#pragma once
// The AI's view over the mail this computer holds, without contacting a mail server: search,
// the newest mail of a folder, the mailboxes and their folders, and the last exchange with one
// address. What the store cannot know (mail not synchronised yet) shows as sync times.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool_table.hpp"

namespace taveno::db {
class Connection;
}

namespace taveno::mcp::tools {

ToolOutcome search_mail(const ToolCall& call);
ToolOutcome list_recent(const ToolCall& call);
ToolOutcome list_accounts(const ToolCall& call);
ToolOutcome list_folders(const ToolCall& call);
ToolOutcome last_exchange(const ToolCall& call);

// One side of an exchange: a stored message and the mailbox it belongs to.
struct ExchangeRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string mailbox;  // the account's address; '' when the account row is gone
  std::string folder;
  std::string subject;
  std::int64_t date_ts = 0;
};

struct LastExchange {
  std::optional<ExchangeRow> from_them;
  std::optional<ExchangeRow> to_them;
};

// A character that may stand in an address: A-Z, a-z, 0-9 and . _ % + - @.
bool is_address_character(char c);

// The newest message from `address` in any folder, and the newest sent message whose recipients
// hold the whole address (not the tail of a longer one). `address` is lower-case already. On the
// store's connection under its lock or on a snapshot beside it; throws the store's AppError.
LastExchange find_last_exchange(db::Connection& conn, std::string_view address);
// The same for many addresses at once (distinct, lower-case), answered in their order: one read
// of the senders and one walk over the sent mail, however many addresses there are.
std::vector<LastExchange> find_last_exchanges(db::Connection& conn,
                                              const std::vector<std::string>& addresses);

}  // namespace taveno::mcp::tools
