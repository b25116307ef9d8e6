#include "mail/search/server_search.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/elastic_pool.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"
#include "mail/sync/conversations.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::mail::search {
namespace {

using ServerHit = sync::SyncedEnvelope;

struct FolderHits {
  std::int64_t account_id = 0;
  std::string folder;  // the server's name
  std::vector<ServerHit> hits;
  std::optional<std::uint32_t> uid_validity;  // what the folder was opened under
};

struct FolderProgress {
  std::string account;  // the account's name
  std::string folder;
  std::size_t index = 0;  // from 1
  std::size_t total = 0;
  std::size_t found = 0;
};

using SearchMessage = std::variant<FolderHits, FolderProgress>;

// An unbounded channel that closes when its last sender is gone. Once the receiver has given up,
// whatever is still sent is dropped, so a task never blocks or fails on its sending.
class Channel {
 public:
  void send(SearchMessage message) {
    std::lock_guard<std::mutex> guard(m_);
    if (!receiving_) return;
    queue_.push_back(std::move(message));
    cv_.notify_one();
  }
  // The next message, or none once every sender is gone and the queue is empty.
  std::optional<SearchMessage> receive() {
    std::unique_lock<std::mutex> guard(m_);
    cv_.wait(guard, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    SearchMessage next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  void stop_receiving() {
    std::lock_guard<std::mutex> guard(m_);
    receiving_ = false;
    queue_.clear();
  }
  void add_sender() {
    std::lock_guard<std::mutex> guard(m_);
    ++senders_;
  }
  void remove_sender() {
    std::lock_guard<std::mutex> guard(m_);
    if (--senders_ == 0) cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SearchMessage> queue_;
  int senders_ = 0;
  bool receiving_ = true;
};

// The sending end; every copy counts as one sender until it is destroyed.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) { channel_->add_sender(); }
  Sender(const Sender& other) : channel_(other.channel_) { channel_->add_sender(); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (channel_) channel_->remove_sender();
  }
  void send(SearchMessage message) const { channel_->send(std::move(message)); }

 private:
  std::shared_ptr<Channel> channel_;
};

// All Mail alone when the account has it (it holds every message already), else every folder but
// trash, junk and drafts. A name that holds no messages itself is never opened.
std::vector<imap::Folder> folders_to_search(const std::vector<imap::Folder>& listed) {
  for (const imap::Folder& folder : listed) {
    if (folder.selectable() && core::unicode_lower(folder.name).find("all mail") != std::string::npos)
      return {folder};
  }
  std::vector<imap::Folder> chosen;
  for (const imap::Folder& folder : listed) {
    if (!folder.selectable()) continue;
    if (folder_role_of(folder.name, folder_kind_text(folder.kind)) == FolderRole::None)
      chosen.push_back(folder);
  }
  return chosen;
}

// The account's shared connection, signed in again when a step has left it unusable (a timeout,
// a cut or an unreadable answer); none when that sign-in fails.
SharedImapHandle usable_connection(const MailAccount& account, SharedImapHandle handle) {
  if (handle && handle->client && !handle->client->broken()) return handle;
  drop_cached_connection(account.id, true);
  try {
    return login_within_limit(account, true);
  } catch (const core::AppError&) {
    return nullptr;
  }
}

// One folder's hits under the connection's lock: the newest 400 matches by UID, fetched 200 at a
// time; a failed step keeps what was fetched before it. Message-IDs met in an earlier folder of
// the account are dropped, so a message filed twice is stored once.
std::vector<ServerHit> search_folder(imap::ImapClient& client, const std::string& folder,
                                     const std::string& query, std::set<std::string>& seen_ids,
                                     std::optional<std::uint32_t>& validity) {
  std::vector<std::uint32_t> uids;
  try {
    client.select(folder);
    validity = client.uid_validity();
    uids = client.search_text(query);
  } catch (const std::exception&) {
    return {};
  }
  std::sort(uids.begin(), uids.end(), std::greater<>());
  if (uids.size() > kServerHitsPerFolder) uids.resize(kServerHitsPerFolder);
  std::vector<ServerHit> hits;
  for (std::size_t start = 0; start < uids.size(); start += kServerFetchChunk) {
    const std::vector<std::uint32_t> chunk(
        uids.begin() + static_cast<std::ptrdiff_t>(start),
        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), start + kServerFetchChunk)));
    std::vector<imap::Envelope> envelopes;
    try {
      envelopes = client.envelopes_by_uid(chunk);
    } catch (const std::exception&) {
      break;
    }
    for (const imap::Envelope& envelope : envelopes) {
      ServerHit hit = sync::synced_envelope(envelope);
      if (!hit.message_id.empty() && !seen_ids.insert(hit.message_id).second) continue;
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

void server_search_account(const MailAccount& account, const std::string& query, const Sender& out) {
  // A NUL cannot be written as an IMAP string: such a query finds nothing anywhere.
  if (query.find('\0') != std::string::npos) return;
  SharedImapHandle handle;
  try {
    handle = login_within_limit(account, true);
  } catch (const core::AppError&) {
    return;
  }
  std::vector<imap::Folder> listed;
  try {
    std::lock_guard<std::timed_mutex> hold(handle->lock);
    listed = core::imap_error_with_causes([&] { return handle->client->list_folders(); });
  } catch (const core::AppError&) {
    return;
  }
  const std::vector<imap::Folder> chosen = folders_to_search(listed);
  std::set<std::string> seen_ids;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    handle = usable_connection(account, std::move(handle));
    if (!handle) return;
    std::vector<ServerHit> hits;
    std::optional<std::uint32_t> validity;
    {
      std::lock_guard<std::timed_mutex> hold(handle->lock);
      hits = search_folder(*handle->client, chosen[i].name, query, seen_ids, validity);
    }
    const std::size_t found = hits.size();
    if (found > 0) out.send(FolderHits{account.id, chosen[i].name, std::move(hits), validity});
    out.send(FolderProgress{account.name, chosen[i].name, i + 1, chosen.size(), found});
  }
}

std::string stored_row_sql() {
  return "INSERT INTO messages (account_id, folder, uid, message_id, subject, from_name, from_addr, "
         "to_addrs, "
         "date_ts, snippet, seen, flagged, answered, has_attach) VALUES "
         "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,"
         "?14) ON CONFLICT(account_id, folder, uid) DO UPDATE SET " +
         std::string(sync::kSeenUnlessPending) + ", " + sync::kMarksUnlessPending;
}

// Stores one folder's hits under one store lock hold; answers how many statements went through.
std::int64_t store_hits(db::Db& db, const FolderHits& batch) {
  return db::lock_db(db, [&](db::Connection& conn) {
    const std::string local = sync::local_folder_name(conn, batch.account_id, batch.folder);
    // Hits under a new numbering are not written beside the old one's rows, nor do they clear
    // them: the folder's own sync rebuilds it whole, and tells new mail from mail read again.
    if (sync::uid_validity_changed(conn, batch.account_id, local, batch.uid_validity)) return std::int64_t{0};
    db::Statement stmt = conn.prepare(stored_row_sql());
    std::int64_t stored = 0;
    for (const ServerHit& hit : batch.hits) {
      stmt.reset();
      // The subject stands in as the preview until a body is known.
      stmt.bind_all(batch.account_id, local, hit.uid, hit.message_id, hit.subject, hit.from_name,
                    hit.from_addr, hit.to_addrs, hit.date_ts, hit.subject, hit.seen ? 1 : 0,
                    hit.flagged ? 1 : 0, hit.answered ? 1 : 0, hit.has_attach ? 1 : 0);
      stmt.run();
      ++stored;
    }
    return stored;
  });
}

}  // namespace

std::int64_t search_server(db::Db& db, core::EventSink& events, const std::string& query) {
  const std::string text(core::trim_white_space(query));
  if (core::count_chars(text) < 2) {
    // Too short for the servers, but the page waits for the end of every search it starts.
    sync::emit_to_webview(events, "search-progress", {{"done", true}, {"total", 0}});
    return 0;
  }
  const std::vector<MailAccount> accounts = db::lock_db(db, [&](db::Connection& conn) {
    db::Statement ids = conn.prepare("SELECT id FROM accounts ORDER BY id");
    std::vector<std::int64_t> found;
    while (ids.step()) found.push_back(ids.column_int(0));
    sync::SearchableAccounts loader(conn, std::move(found));
    std::vector<MailAccount> loaded;
    while (std::optional<MailAccount> account = loader.next_searchable_account()) loaded.push_back(*account);
    return loaded;
  });

  auto channel = std::make_shared<Channel>();
  {
    const Sender own(channel);
    for (const MailAccount& account : accounts) {
      core::command_pool().submit([account, text, out = own] { server_search_account(account, text, out); });
    }
  }

  std::int64_t total = 0;
  while (std::optional<SearchMessage> message = channel->receive()) {
    if (const auto* batch = std::get_if<FolderHits>(&*message)) {
      try {
        total += store_hits(db, *batch);
      } catch (...) {
        channel->stop_receiving();
        throw;
      }
      sync::emit_to_webview(events, "search-hits", {{"total", total}});
    } else {
      const auto& progress = std::get<FolderProgress>(*message);
      sync::emit_to_webview(events, "search-progress",
                            {{"account", progress.account},
                             {"folder", progress.folder},
                             {"folderIndex", progress.index},
                             {"folderTotal", progress.total},
                             {"foundInFolder", progress.found},
                             {"total", total}});
    }
  }
  sync::emit_to_webview(events, "search-progress", {{"done", true}, {"total", total}});
  return total;
}

nlohmann::ordered_json search_server_command(const core::Args& args, core::Ctx& ctx) {
  return search_server(*published_store(ctx), ctx.app().events(), args.text("query"));
}

}  // namespace taveno::mail::search
