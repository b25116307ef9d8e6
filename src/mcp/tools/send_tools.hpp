#pragma once
// Sending one of the outside AI's own drafts, only with AI sending switched on and only after
// the person pressed "Send it" in a box on their own screen that shows this very mail.
#include <optional>
#include <string>

#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/outgoing_mail.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome send_draft(const ToolCall& call);

inline constexpr const char* kSendDialogTitle = "TavenoDesk: your AI wants to send an email";

// The box's text: who asks, from where, to whom, the subject, the files and the body (a long one
// shortened in the middle); for a reply, under the body, a line for the quoted original that goes
// out with it and a warning when the reply does not go to whom `replied` was between. The
// requester and the header values are shown on one line each, whatever control characters they
// hold.
std::string send_dialog_message(const std::string& requester, const std::string& mailbox,
                                const mail::compose::OutgoingMail& mail,
                                const std::optional<mail::compose::RepliedMessage>& replied = std::nullopt);

}  // namespace taveno::mcp::tools
