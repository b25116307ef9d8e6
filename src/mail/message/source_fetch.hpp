#pragma once
// The raw source of one stored message, fetched on the account's shared connection of a slot:
// a bounded wait for that connection, one download deadline covering the folder lookup and the
// fetch, and a second attempt on a fresh connection. The fetch never sets \Seen.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mail/connections.hpp"
#include "mail/mail_account.hpp"

namespace taveno::mail::message {

// The download of one message's source (bodies, the move check).
inline constexpr std::chrono::seconds kSourceDownloadLimit{25};
// How long a fetch waits for the shared connection when another operation holds it. Slot false
// serves attachment requests: it gives up quickly and signs in afresh.
inline constexpr std::chrono::seconds kSlotTrueLockWait{15};
inline constexpr std::chrono::seconds kSlotFalseLockWait{2};

inline constexpr const char* kConnectionBusyText = "IMAP connection busy (timed out waiting for the socket)";
inline constexpr const char* kStaleConnectionText = "IMAP body fetch timed out (stale connection)";

// The time-out text of a download limit: the stale-connection text up to 25 s, else the
// slow-server text with the limit's whole seconds.
std::string download_timeout_text(std::chrono::nanoseconds download_limit);

// Where one attempt gets its shared connection and how a failed one is forgotten. The account's
// own connection map by default; tests hand in connections they can make go quiet.
struct SharedConnectionSource {
  std::function<SharedImapHandle()> acquire;
  std::function<void()> drop;
};
SharedConnectionSource shared_connection_of(const MailAccount& account, bool slot);

// The messages the server sent for `uid` in the local folder `folder` ("INBOX", "SENT", "SPAM",
// "TRASH", "ARCHIVE" or a server name), in its order: one, or none when the UID has left the
// folder (not a failure here). Throws AppError Imap: a sign-in failure at once, every other
// failure after the second attempt with that attempt's text. Never call it under the store lock.
std::vector<std::string> fetch_message_source(std::chrono::nanoseconds download_limit,
                                              const MailAccount& account, const std::string& folder,
                                              std::uint32_t uid, bool slot);

// The same over an explicit connection source.
std::vector<std::string> fetch_message_source_on(const SharedConnectionSource& source,
                                                 std::chrono::nanoseconds download_limit,
                                                 std::int64_t account_id, const std::string& folder,
                                                 std::uint32_t uid, bool slot);

// The header lines that mark automatic and list mail, of each of `uids` in the local folder
// `folder`, on the shared connection of slot true under the same waits, limit and two attempts as
// a source fetch. A UID that left the folder has no entry. Throws AppError Imap.
std::map<std::uint32_t, std::string> fetch_reply_headers(const MailAccount& account,
                                                         const std::string& folder,
                                                         const std::vector<std::uint32_t>& uids);
std::map<std::uint32_t, std::string> fetch_reply_headers_on(const SharedConnectionSource& source,
                                                            std::int64_t account_id,
                                                            const std::string& folder,
                                                            const std::vector<std::uint32_t>& uids);

}  // namespace taveno::mail::message
