#pragma once
// The Sent copy: after an accepted send, the exact text that went out is appended to the
// account's Sent folder on its IMAP server. A failure costs only the copy and is logged; it
// never reaches the sender. Gmail and Google accounts file their own copy and are skipped.
#include <functional>
#include <memory>
#include <string>

#include "mail/compose/outgoing_mail.hpp"

namespace taveno::mail::imap {
class ImapClient;
}

namespace taveno::mail::compose {

// What the copy needs from the accounts side, passed in from above. Both throw AppError.
struct SentCopyServices {
  // A new signed-in connection to the account's IMAP server (no time limit of its own: the
  // client's own bounds apply).
  std::function<std::unique_ptr<imap::ImapClient>(const SendAccount&)> connect_imap;
  // The name of the account's Sent folder on that connection.
  std::function<std::string(imap::ImapClient&)> find_sent_folder;
  // The copy is in Sent, or none is wanted: the text kept for a later start is no longer owed.
  // Empty when nothing was kept. Never throws.
  std::function<void(std::int64_t account_id, const std::string& message_id)> forget;
};

// Files the copy on the calling thread. Never throws; logs one of its three failure lines.
void save_to_sent(const SendAccount& account, const std::string& message,
                  const SentCopyServices& services) noexcept;

// The same for a copy an earlier run kept but may not have filed: when Sent already holds a
// message with its Message-ID (that run was stopped between filing and forgetting it), the
// copy is forgotten and not filed again.
void refile_to_sent(const SendAccount& account, const std::string& message,
                    const SentCopyServices& services) noexcept;

// Runs save_to_sent as a detached task of its own and returns at once.
void spawn_save_to_sent(SendAccount account, std::shared_ptr<const std::string> message,
                        SentCopyServices services);

}  // namespace taveno::mail::compose
