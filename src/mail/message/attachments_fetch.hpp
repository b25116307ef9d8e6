#pragma once
// A message's attachments with their data, downloaded again from the server on every request
// (attachment data is never stored), and the small list of names, types and sizes the row keeps.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_account.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::mail::message {

using parse::AttachmentMeta;
using parse::FetchedAttachment;

// Download limit for unknown sizes, and the bounds of the size-based one.
inline constexpr std::chrono::seconds kUnknownSizeDownloadLimit{120};
inline constexpr std::chrono::seconds kLargestDownloadLimit{600};

// 25 s plus about one second for every 256 KiB of base64-encoded mail, at most 600 s; 120 s when
// the expected size is unknown.
std::chrono::seconds attachment_download_limit(std::optional<std::uint64_t> expected_size);

// The sum of the sizes of a stored attachments_meta list; none when it is not such a list.
std::optional<std::uint64_t> expected_attachment_size(const std::optional<std::string>& attachments_meta);

// The attachments of `uid` in the local folder `folder`, on the account's slot-false connection.
// Throws AppError Imap: the fetch's failures, "message_moved: uid … (expected)" when the UID has
// left the folder, "cannot parse email message". Touches neither the store nor the log.
std::vector<FetchedAttachment> fetch_message_attachments(const MailAccount& account,
                                                         const std::string& folder, std::int64_t uid,
                                                         std::optional<std::uint64_t> expected_size);

// The attachments of a stored message. When its UID has moved on the server, other stored copies
// with the same Message-ID (All Mail first, then the newest) are tried in turn. A successful
// fetch records the list on the row asked for, when that row has none yet. Takes the store lock
// only around its statements; never call it under the store lock. Throws AppError.
std::vector<FetchedAttachment> fetch_attachments(db::Db& db, std::int64_t account_id,
                                                 const std::string& folder, std::int64_t uid);

// Records the list on the message's row unless it already has one; never fails.
void store_attachments_meta(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                            const std::vector<FetchedAttachment>& attachments);

}  // namespace taveno::mail::message
