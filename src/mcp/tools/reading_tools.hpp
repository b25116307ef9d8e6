#pragma once
// Reading one message in full, the conversation it belongs to, and the person's writing voice.
// Only read_message may reach a mail server, to download a text that is not on this computer
// yet; reading never marks anything read.
#include <string>
#include <vector>

#include "db/rows_messages.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome read_message(const ToolCall& call);
ToolOutcome get_thread(const ToolCall& call);
ToolOutcome get_writing_voice(const ToolCall& call);

// The rows without repeats of a Message-ID: a blank one always stays, otherwise the first stays.
std::vector<db::MessageDto> keep_first_message_id(std::vector<db::MessageDto> rows);
// The date_ts of every row in "SENT", in thread order.
std::vector<std::int64_t> next_sent_date(const std::vector<db::MessageDto>& rows);

}  // namespace taveno::mcp::tools
