#pragma once
// Replies the assistant prepared in the background, at most one per received message, kept so
// that they survive a restart until the person sends a reply. The page writes and reviews
// them; they are not drafts and never show in the Drafts view.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_messages.hpp"

namespace taveno::mail::compose {

// Stores the text for the message; a second save replaces the text and renews created_at, the
// Message-ID stays the one of the first save.
void save_auto_draft(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                     const std::optional<std::string>& message_id, const std::string& draft_text);
std::vector<db::AutoDraftDto> list_auto_drafts(db::Db& db);
// No error when the message has none.
void delete_auto_draft(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

nlohmann::ordered_json save_auto_draft_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_auto_drafts_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_auto_draft_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::compose
