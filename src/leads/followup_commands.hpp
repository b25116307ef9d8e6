#pragma once
// Follow-ups (answered mail whose sender has gone quiet) and the people the user hides. Each
// command takes the store lock once; none runs in a transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/db.hpp"
#include "db/rows_messages.hpp"

namespace taveno::leads {

struct FollowupWindow {
  std::optional<std::int64_t> days;         // quiet period; at least one day, 15 when absent
  std::optional<std::int64_t> limit;        // 300 when absent, otherwise as given
  std::optional<std::int64_t> window_days;  // 1 to 3650 days, 365 when absent
};

// INBOX messages the user answered more than the quiet period ago and within the window, whose
// sender has not written to that account since and that are neither dismissed nor snoozed;
// the most recently answered first.
std::vector<db::MessageDto> list_followups(db::Db& db, const FollowupWindow& window);

// A snooze replaces the time and clears a dismissal; a dismissal keeps any snooze time.
void snooze_followup(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid,
                     std::int64_t until_ts);
void dismiss_followup(db::Db& db, std::int64_t account_id, const std::string& folder, std::int64_t uid);

// The address is folded with the store's ASCII LOWER and otherwise kept as given, blanks too.
void hide_person(db::Db& db, const std::string& email);
void unhide_person(db::Db& db, const std::string& email);

nlohmann::ordered_json list_followups_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json snooze_followup_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json dismiss_followup_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json hide_person_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json unhide_person_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::leads
