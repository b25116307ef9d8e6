#pragma once
// The engine link worker: the background task that reports every queued sent mail to
// TavenoEngine's record_email_sent tool, retries failures with a growing back-off, gives a row up
// 14 days after it was queued, and keeps the settings engine_tool and engine_problem that the
// status shows. It is the only writer of a queue row after its insert.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/pass_ends.hpp"
#include "engine/mcp_client.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Connection;
class Db;
}  // namespace taveno::db

namespace taveno::engine {

inline constexpr const char* kSignInProblem =
    "TavenoEngine asked TavenoDesk to sign in again. Press Connect TavenoEngine.";
inline constexpr const char* kRefusedProblem =
    "TavenoEngine refused: switch on AI access and Write drafts in TavenoEngine Settings.";

// "recorded", "unmatched", the missing-tool sentence, "refused: " / "sign-in: " + text, or the text.
std::string engine_failure_text(const EngineOutcome& outcome);

// Writes the row's answer (Matched, Unmatched) or charges it one failed attempt with its
// back-off, giving it up when the next try would fall beyond 14 days after it was queued.
// Called with the store lock held; an SQL failure is thrown.
void settle_engine_link(db::Connection& conn, const std::string& message_id, const EngineOutcome& outcome,
                        std::int64_t now);

// Upserts the setting, or deletes it without a value. Takes the store lock itself; a poisoned
// lock and SQL failures are ignored.
void set_or_clear_setting(db::Db& db, const std::string& key, const std::optional<std::string>& value);

// One pass over the due rows (at most ten); a call the engine lets run out its limit ends it.
void run_engine_link_pass(db::Db& db);

// What the loop keeps, so tests can join it.
class EngineLinkLoop : public core::PassEnds {
 public:
  // For tests: the loop returns after the wait it is in.
  std::atomic<bool> stop{false};
};

EngineLinkLoop& engine_link_loop();

// The task: waits 20 s, then runs a pass, then waits up to 60 s or until engine_link_wake() is
// signalled, forever. Each pass reads the store published at that moment.
void run_engine_link_queue(core::AppHandle& app);

}  // namespace taveno::engine
