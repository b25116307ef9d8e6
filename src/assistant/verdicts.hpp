#pragma once
// Judgements about single messages that the page makes or collects: the assistant's price-scan
// classification (buyer, supplier or none) and the user's spam reports and rescues. The backend
// stores what the page sends and checks no verdict.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_messages.hpp"

namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::assistant {

struct MessageKey {
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
};

// A later classification replaces the verdict and reason and renews the time; the first
// Message-ID and a dismissal stay.
void save_email_class(db::Db& db, const MessageKey& message, const std::optional<std::string>& message_id,
                      const std::string& verdict, const std::string& reason);
// Unanswered "buyer" messages of any folder that were never dismissed, newest first; at most
// `limit` (500 when absent; negative for all).
std::vector<db::MessageDto> list_price_requests(db::Db& db, std::optional<std::int64_t> limit);
// A message never classified gets no row.
void dismiss_price_request(db::Db& db, const MessageKey& message);

struct SpamVerdict {
  MessageKey message;
  std::optional<std::string> message_id;
  std::string from_addr;  // as the page gave it, case kept
  std::string subject;
  std::string verdict;  // "spam" or "not_spam" from the page
};
// Every report is a row of its own, repeats too.
void record_spam_feedback(db::Db& db, const SpamVerdict& feedback);
// The number of recorded verdicts of both kinds; 0 when the count cannot be read.
std::int64_t spam_feedback_count(db::Db& db);

// Creates the spam feedback table, without its indexes, on a store that lacks it. Runs under the
// caller's store lock; throws AppError Db.
void ensure_spam_feedback_table(db::Connection& conn);

nlohmann::ordered_json save_email_class_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_email_verdicts_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_price_requests_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json dismiss_price_request_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json record_spam_feedback_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json spam_feedback_count_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
