#pragma once
// The outreach pass's decision phase as it landed before it was sliced: the whole phase under
// one hold of the store lock, with a look-up per sequence for every fact. Kept only in the tests,
// as the measure the desk's sliced phase is held to.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/rows_working.hpp"
#include "db/sqlite.hpp"
#include "leads/eligibility.hpp"
#include "outreach/engine_checks.hpp"
#include "outreach/engine_pass.hpp"
#include "outreach/engine_send.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::outreach::testing {

// What the checks of the one-hold pass read once and shared.
struct OneHoldChecks {
  std::int64_t now = 0;
  ReplyIndex replies;
  std::int64_t messages_seen = 0;
  std::vector<std::pair<std::int64_t, std::string>> bounces;
  leads::BlockMap closed_companies;
  leads::WrittenTo written_to;
  std::unordered_map<std::string, AwayAnswer> away;
  bool changed = false;
  std::vector<StopReport> stop_reports;
};

// One pass: the paused agents, the decision phase in one hold, then the sends. The stop reports
// are kept instead of reported.
class OneHoldPass {
 public:
  OneHoldPass(db::Db& db, TouchSending sending, std::set<std::int64_t> behind = {});
  // Whether the pass would emit "sequences-updated".
  bool run();
  const std::vector<StopReport>& stop_reports() const { return stop_reports_; }

 private:
  bool decide(db::Connection& conn);
  void visit(db::Connection& conn, const db::ActiveSequenceRow& seq);
  std::string sending_mailbox(db::Connection& conn, const db::ActiveSequenceRow& seq);
  bool mailbox_connected(db::Connection& conn, const std::string& mailbox);
  bool inbox_behind(db::Connection& conn, const std::string& mailbox);
  std::int64_t& budget(db::Connection& conn, const std::string& mailbox);

  db::Db& db_;
  TouchSending sending_;
  std::int64_t now_ = 0;
  std::set<std::string> paused_agents_;
  std::set<std::int64_t> behind_;
  std::int64_t global_cap_ = kDefaultDailyCap;
  std::map<std::string, std::int64_t> budgets_;
  std::map<std::string, bool> connected_;
  int claims_ = 0;
  OneHoldChecks checks_;
  bool sent_ = false;
  std::vector<StopReport> stop_reports_;
  std::vector<OutreachJob> jobs_;
};

}  // namespace taveno::outreach::testing
