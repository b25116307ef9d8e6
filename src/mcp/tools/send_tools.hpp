#pragma once
// Sending one of the outside AI's own drafts, only with AI sending switched on and only after
// the person pressed "Send it" in a box on their own screen that shows this very mail.
#include <string>

#include "mail/compose/outgoing_mail.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome send_draft(const ToolCall& call);

inline constexpr const char* kSendDialogTitle = "TavenoDesk: your AI wants to send an email";

// The box's text: who asks, from where, to whom, the subject, the files and the body (a long one
// shortened in the middle). The requester and the header values are shown on one line each,
// whatever control characters they hold.
std::string send_dialog_message(const std::string& requester, const std::string& mailbox,
                                const mail::compose::OutgoingMail& mail);

}  // namespace taveno::mcp::tools
