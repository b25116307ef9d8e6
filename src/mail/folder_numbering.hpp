#pragma once
// The UIDVALIDITY under which the store holds each server folder's rows, as the last sync's store
// phase kept it, for the steps that act on a stored uid over a connection of their own (opening a
// body, moving, deleting, pushing a mark). A folder the server has numbered anew since then would
// have them act on whatever message holds that uid now; they refuse instead, until a sync has read
// the folder again. Process-wide, behind a lock of its own held only to read or write one entry.
#include <cstdint>
#include <optional>
#include <string>

namespace taveno::mail {

namespace imap {
class ImapClient;
}  // namespace imap

// Notes the value the store now holds for `server_folder` of the account.
void remember_uid_validity(std::int64_t account_id, const std::string& server_folder, std::uint32_t validity);

// Forgets every value of the account: its connection settings changed, so its next sync takes
// what the server answers as the folders' numbering.
void forget_uid_validity(std::int64_t account_id);

// After `client` has opened `server_folder`: throws AppError Imap "the mail server has renumbered
// <folder> since it was last synced; its messages are read again at the next sync" when the
// folder was opened under another UIDVALIDITY than the one remembered. Nothing remembered, or no
// value from the server, passes.
void check_folder_numbering(const imap::ImapClient& client, std::int64_t account_id,
                            const std::string& server_folder);

}  // namespace taveno::mail
