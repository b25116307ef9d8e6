#pragma once
// One pass of the outreach sequence engine, awaited by every scheduler pass after the outbox
// sends. The paused agents are read first; then the decision phase over every active sequence
// (bounces, replies, away answers, the lead checks, the gates and quotas, and the claim of at
// most four due touches) reads what it needs on the pass's own connection, one query per kind of
// fact, decides in memory and writes its decisions in short slices of the store lock
// (pass_store.hpp); the stop reports start and the claimed touches are sent after it. Nothing
// outlives the pass: caps, warm-up and bounce pauses are worked out from the store every time.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "outreach/engine_checks.hpp"
#include "outreach/engine_send.hpp"
#include "outreach/pass_store.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Db;
}

namespace taveno::outreach {

inline constexpr std::int64_t kDefaultDailyCap = 40;
// At most this many touches are claimed in one pass, over all mailboxes.
inline constexpr int kClaimsPerPass = 4;

// A setting read as a whole signed integer after trimming: "+12" and " 12 " are 12, "12abc",
// "" and an out-of-range number are nothing.
std::optional<std::int64_t> parse_setting_integer(std::string_view text);

// The daily cap of every mailbox: `outreach_daily_cap` when it reads as 1 or more, else 40.
std::int64_t global_daily_cap(db::Connection& conn);
// The mailbox's own cap when it reads as 1 or more, else `global_cap`.
std::int64_t mailbox_daily_cap(db::Connection& conn, std::string_view mailbox, std::int64_t global_cap);
// Touches the mailbox sent in the 86,400 s before `now`; 0 when the count fails.
std::int64_t sent_in_last_day(db::Connection& conn, std::string_view mailbox, std::int64_t now);
// The warm-up limit of a young mailbox: 10 plus 2 a day since its current streak of sends began
// (a gap of more than 14 days starts a new one); none in a store whose older touches never
// recorded their mailbox.
std::optional<std::int64_t> warm_up_limit(db::Connection& conn, std::string_view mailbox, std::int64_t now);

// The run of one pass. Every member lives for this pass only.
class OutreachPass {
 public:
  OutreachPass(core::AppHandle& app, db::Db& db, TouchSending sending, PassSlices slices = {});
  // Answers whether "sequences-updated" was emitted.
  bool run();
  // The stop answers the pass reported, in the order found.
  const std::vector<StopReport>& stop_reports() const { return stop_reports_; }

 private:
  void read_paused_agents();
  // The decision phase; false when the active sequences could not be read.
  bool decide(PassReader& reader);
  void visit(const db::ActiveSequenceRow& seq);
  std::string sending_mailbox(const db::ActiveSequenceRow& seq);
  std::optional<std::int64_t> account_of(const std::string& mailbox);
  bool mailbox_connected(const std::string& mailbox);
  // The scheduler could not bring the mailbox's INBOX up to date in this pass.
  bool inbox_behind(const std::string& mailbox);
  std::int64_t& budget(const std::string& mailbox);

  core::AppHandle& app_;
  db::Db& db_;
  TouchSending sending_;
  PassWriter writer_;
  PassReader* reader_ = nullptr;  // during decide()
  std::int64_t now_ = 0;
  std::set<std::string> paused_agents_;
  std::set<std::int64_t> behind_;
  std::int64_t global_cap_ = kDefaultDailyCap;
  std::map<std::string, std::int64_t> budgets_;
  std::map<std::string, bool> connected_;
  std::map<std::string, std::optional<std::int64_t>> accounts_;
  std::map<std::optional<std::string>, std::string> senders_;
  int claims_ = 0;
  CheckState checks_;
  bool sent_ = false;
  std::vector<StopReport> stop_reports_;
  std::vector<OutreachJob> jobs_;
};

// The pass with the desk's own send path; what the scheduler runs.
bool run_outreach_tick(core::AppHandle& app);
// The pass with `sending` in place of the desk's own send path.
bool run_outreach_tick(core::AppHandle& app, const TouchSending& sending);
// The same with the write slices of `slices`.
bool run_outreach_tick(core::AppHandle& app, const TouchSending& sending, const PassSlices& slices);

}  // namespace taveno::outreach
