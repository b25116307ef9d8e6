#pragma once
// Meeting invitations found in mail: their calendar texts fetched again from the server (the
// store keeps no message source), the scan that copies them into each account's read-only
// "Invites" calendar, the look-up behind the invitation bar, and the iCalendar REPLY that
// answers one from the account that received it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mail/mail_account.hpp"

namespace taveno::core {
class Args;
class Ctx;
}  // namespace taveno::core
namespace taveno::db {
class Db;
}

namespace taveno::calendar {

// At most this many messages per account per scan, newest first: the last 45 days, or the last
// 365 days for messages stored as having attachments.
inline constexpr int kInviteCandidates = 40;
inline constexpr std::int64_t kInviteRecentSeconds = 3888000;
inline constexpr std::int64_t kInviteAttachedSeconds = 31536000;

inline constexpr const char* kUnknownDecisionText = "unknown RSVP decision";
inline constexpr const char* kNoInviteText = "no meeting invite found in this email";
inline constexpr const char* kNoOrganizerText = "this invite has no organizer to reply to";

// The message's iCalendar texts (possibly none). The fetch's own errors pass on; a uid no longer
// in the folder is the message-moved error.
std::vector<std::string> invite_parts_of_message(const mail::MailAccount& account, const std::string& folder,
                                                 std::int64_t uid);

struct InviteInfo {
  std::string summary;
  std::string organizer;
};

// Scans every account's candidate messages (accounts in parallel, messages one by one) and
// stores their events; answers how many were stored.
std::int64_t sync_email_invites(db::Db& db);

nlohmann::ordered_json sync_email_invites_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json message_invite_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json rsvp_invite_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::calendar
