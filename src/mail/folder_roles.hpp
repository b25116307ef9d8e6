#pragma once
// The special folders of an account under their canonical names: "SENT", "SPAM", "TRASH" and
// "ARCHIVE" resolved to the server's own folders, and the role of any folder for the server
// search. A resolved name is kept for the rest of the run, per account.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/client.hpp"

namespace taveno::mail {

// The account's folders in the server's order; throws AppError Imap when the listing fails.
using FolderLister = std::function<std::vector<imap::Folder>()>;
// Lists through a signed-in connection, with the client's failures as Imap errors.
FolderLister folders_of(imap::ImapClient& connection);

// A name that may be canonical: "SENT", "SPAM", "TRASH" or "ARCHIVE" (ASCII case ignored)
// becomes the account's server folder; every other name, "INBOX" included, comes back as it
// is. Never fails: when no folder is found or the listing fails, the name comes back unchanged.
std::string find_trash_folder(const FolderLister& list, std::int64_t account_id, const std::string& name);
std::string find_trash_folder(imap::ImapClient& connection, std::int64_t account_id, const std::string& name);

// The first folder flagged \Sent; when none is, the first whose name holds the word "sent".
std::string find_sent_folder(const FolderLister& list);
std::string find_sent_folder(imap::ImapClient& connection);
std::string find_spam_folder(const FolderLister& list);
std::string find_spam_folder(imap::ImapClient& connection);
// The Archive folder: the first whose name holds "archiv" (not an All Mail folder), else Gmail's
// All Mail; nothing when the account has neither (an ordinary answer, not a failure). A failed
// listing still throws.
std::optional<std::string> find_archive_folder(const FolderLister& list);
std::optional<std::string> find_archive_folder(imap::ImapClient& connection);

// Gmail's All Mail folder in one of its supported languages.
bool gmail_all_mail_name(std::string_view name);

// The kind the client reports, as the page and the role test write it: "inbox", "sent",
// "drafts" or "trash"; none for a folder without one.
std::optional<std::string> folder_kind_text(imap::FolderKind kind);

enum class FolderRole { Trash, Spam, Drafts, None };
// The role of a listed folder from its role text ("trash", "spam", "drafts") or its name.
FolderRole folder_role_of(std::string_view name, const std::optional<std::string>& role);

// The role cache's entry of (account, role) and its filling, for a caller that searches the
// role's folder itself and must tell a missing folder from a failed listing (the archive path of
// a move).
std::optional<std::string> cached_folder_role(std::int64_t account_id, const std::string& role);
void remember_folder_role(std::int64_t account_id, const std::string& role, const std::string& folder);

// Forgets the account's resolved folders: its id may come back with other folders, or its
// server may have changed.
void forget_folder_roles(std::int64_t account_id);

}  // namespace taveno::mail
