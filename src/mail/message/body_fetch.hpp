#pragma once
// One message's body fetched from the server and parsed, its storing into the message's row, and
// the guarded read that outside AI clients use.
#include <chrono>
#include <cstdint>
#include <string>

#include "mail/mail_account.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::mail::message {

using parse::ParsedBody;

// Fetches `uid` of the local folder `folder` on the account's connection of `slot` and parses
// it. Throws AppError Imap: the fetch's failures, "message_moved: uid … (expected)" when the
// UID has left the folder, "cannot parse email message". Touches neither the store nor the log.
ParsedBody parse_message_body(const MailAccount& account, const std::string& folder, std::int64_t uid,
                              bool slot);

// Writes the parsed body, recipients, header fields and a fresh snippet into the row `id`.
// Empty recipients and an empty snippet keep what the sync stored; has_attach is only raised.
// Runs under the caller's store lock; throws AppError Db.
void store_message_body(db::Connection& conn, std::int64_t id, const ParsedBody& parsed);

// The AI read of one message: one at a time, at most 30 admitted within an hour, 20 s in all.
inline constexpr int kAiReadsPerHour = 30;
inline constexpr std::chrono::seconds kAiReadWindow{3600};
inline constexpr std::chrono::seconds kAiReadLimit{20};

inline constexpr const char* kAiReadGoneText = "that message is no longer on this computer";
inline constexpr const char* kAiReadTimedOutText = "the mail server did not answer within 20 seconds";

struct AiReadOutcome {
  enum class Kind { Fetched, Busy, OverLimit, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the failure's text for Failed, else empty
};

// Fetches and stores the body of message `id` for an AI client. Every admitted read counts
// towards the hour's limit, whether it succeeds or not. Takes the store lock only around its
// statements; never call it under the store lock.
AiReadOutcome fetch_message_body(db::Db& db, std::int64_t id);

// For tests: AI reads' fetches still running, one given up on after the limit included.
int ai_read_fetches_running();

}  // namespace taveno::mail::message
