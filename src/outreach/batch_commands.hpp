#pragma once
// The person's controls over send batches: approving an awaiting batch once with the drafts
// left ticked (each kept draft's fingerprint is stored, so only the approved text goes out),
// pausing, resuming and cancelling. Each runs its statements under one hold of the store lock,
// without a transaction, and emits "batches-updated" after a success only.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_records.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Db;
}

namespace taveno::outreach {

inline constexpr const char* kNotAwaitingText = "This batch is not waiting for approval.";
inline constexpr const char* kNothingKeptText = "Tick at least one email to approve, or cancel the batch.";
inline constexpr const char* kNotNowText = "That cannot be done to this batch now.";
inline constexpr const char* kNobodyNamedApprover = "the person, in TavenoDesk on this computer";

db::Batch batch_approve(db::Db& db, core::AppHandle& app, std::int64_t batch_id,
                        const std::vector<std::int64_t>& keep);

// Moves the batch to `new_state` when it is in one of `allowed`; resuming sets next_send_at to
// now, cancelling drops every pending item ("batch cancelled; still in Drafts").
void set_batch_state(db::Db& db, core::AppHandle& app, std::int64_t batch_id,
                     std::initializer_list<std::string_view> allowed, std::string_view new_state);

nlohmann::ordered_json batch_approve_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json batch_pause_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json batch_resume_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json batch_cancel_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::outreach
