#pragma once
// The deep search: every account's IMAP server is asked for messages holding the query text, in
// all its folders but trash, junk and drafts (or in Gmail's All Mail alone), and each message
// found is stored as a row of messages (envelope and flags, no body), so the local search finds
// it afterwards. One pool task per account talks to its server and sends what it finds over a
// channel; only the command writes the store and tells the page (search-hits after each
// folder's rows are stored, search-progress per folder and once {"done": true} at the end).
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace taveno::core {
class Args;
class Ctx;
class EventSink;
}  // namespace taveno::core

namespace taveno::db {
class Db;
}

namespace taveno::mail::search {

inline constexpr std::size_t kServerHitsPerFolder = 400;
inline constexpr std::size_t kServerFetchChunk = 200;

// Answers the number of rows stored (inserted or updated). A query of fewer than two characters
// after trimming answers 0 at once, contacting nobody and telling the page nothing. A failing
// store statement fails the command with its error and ends its events; the account tasks still
// finish their folders, their findings dropped.
std::int64_t search_server(db::Db& db, core::EventSink& events, const std::string& query);

nlohmann::ordered_json search_server_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::search
