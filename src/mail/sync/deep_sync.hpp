#pragma once
// The deep read: every message of each account's INBOX and Sent folder, newest first in pages,
// written into the store in bounded chunks so that other work on the store keeps moving.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "mail/imap/client.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::core {
class EventSink;
}

namespace taveno::db {
class Db;
}

namespace taveno::mail::sync {

// Envelopes written per transaction and hold of the store lock, at most; a chunk also takes no
// further envelope once it has held the lock kDeepSyncChunkBudget, its commit following. With
// every stored row indexed as it is written, 500 envelopes held the lock 55 ms on a busy machine.
inline constexpr std::size_t kDeepSyncChunk = 500;
inline constexpr std::chrono::milliseconds kDeepSyncChunkBudget{25};
// Envelopes written per statement of a chunk, at most; fewer where the time the last statement
// took per row leaves room for fewer in the chunk's budget.
inline constexpr std::size_t kDeepSyncRowsPerStatement = 64;
// Envelopes listed per page of the deep read and of the Sent history fill.
inline constexpr std::uint32_t kDeepSyncPageSize = 200;
// Pages read of one folder at most (page numbers 0 to 400).
inline constexpr std::uint32_t kDeepSyncLastPage = 400;

// The whole folder, page by page from the newest, up to 401 pages; with `validity` the
// UIDVALIDITY it was opened under goes there. Throws AppError Imap; the pages read before a
// failure are dropped.
std::vector<SyncedEnvelope> list_folder_pages(imap::ImapClient& connection, const std::string& folder,
                                              std::uint32_t page_size,
                                              std::optional<std::uint32_t>* validity = nullptr);

struct OpenedSentFolder {
  std::string server_name;
  std::vector<SyncedEnvelope> envelopes;
  std::optional<std::uint32_t> uid_validity;
};
// The account's Sent folder read whole over a private connection of its own. Throws AppError.
OpenedSentFolder deep_sync_open_folder(const MailAccount& account, std::uint32_t page_size);

// Writes the envelopes in list order under `local`, with the rows and thread keys one upsert per
// envelope gives them, a chunk (as above) per transaction; between
// chunks a thread waiting for the store lock goes first. With a `validity` (the UIDVALIDITY the
// server folder `folder` was listed under) a renumbered folder is wiped in the first chunk's
// transaction, before anything is written. Answers the number of envelopes. A failure is
// thrown; the chunks committed before it stay.
std::uint64_t deep_sync_store_batch(db::Db& db, std::int64_t account_id, const std::string& local,
                                    const std::vector<SyncedEnvelope>& envelopes,
                                    std::optional<std::uint32_t> validity = std::nullopt,
                                    const std::string& folder = {});

// Every account's INBOX and Sent folder, with deep-sync-progress before each folder, then
// {done: true} and inbox-updated. Answers the rows written. Throws AppError.
std::uint64_t deep_sync(db::Db& db, core::EventSink& events);

// The page's `deep_sync`.
nlohmann::ordered_json deep_sync_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::sync
