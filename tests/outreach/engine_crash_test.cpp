// An outreach pass killed part-way: two due touches to two leads, each with its own subject,
// sent through the kit's SMTP relay. For every store write and network step of the pass, a desk
// killed just before it, started again and left to run its passes until nothing changes: no
// subject reaches the server twice, a touch cut off before its hand-over record goes out exactly
// once, and one cut off after it is held for a person, never sent again by the desk, and sent
// once more only when the person resumes its sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch_harness.hpp"
#include "batch_desk.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "killed_desk.hpp"
#include "outreach/engine_pass.hpp"
#include "outreach/scheduler.hpp"
#include "outreach/sequence_activation.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"

namespace taveno::outreach {
namespace {

using testkit::CrashHarness;
using testkit::CrashRun;
using testkit::Dovecot;

using testing::KilledDesk;

constexpr std::int64_t kStart = testing::kWindowOpen;
const char* const kSubjects[] = {"Touch for Anna", "Touch for Ben"};
const char* const kLeads[] = {"anna@acme.test", "ben@bakery.test"};

constexpr std::size_t kShards = 8;

class EngineCrash : public KilledDesk {
 protected:
  void prepare() {
    clear_data_dir();
    db::Connection c = db::open_store(dir_.data_dir());
    db::init_schema(c);
    c.exec(testing::loopback_account_insert(Dovecot::user(), dovecot_.port(), relay_.starttls_port()));
    c.exec("INSERT INTO settings (key, value) VALUES ('outreach_from', '" + Dovecot::user() + "')");
    for (int i = 0; i < 2; ++i) {
      const std::string id = std::to_string(i + 1);
      c.exec("INSERT INTO leads (id, email, name) VALUES (" + id + ", '" + kLeads[i] + "', 'Anna')");
      c.exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (" + id + ", " + id +
             ", 'p', 'active')");
      c.exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at) "
          "VALUES (" +
          id + ", 1, 0, '" + kSubjects[i] + "', 'Hi,\n\nOur list.', 'scheduled', " +
          std::to_string(kStart - 60) + ")");
    }
  }

  static SchedulerSteps steps() {
    SchedulerSteps s;
    s.engine_tick = [](core::AppHandle& app) {
      TouchSending sending = desk_touch_sending(app);
      sending.services.file_sent_copy = nullptr;
      run_outreach_tick(app, sending);
    };
    return s;
  }

  const CrashHarness::Scenario pass_ = [this] {
    auto app = open_desk();
    SchedulerState state;
    run_scheduler_pass(*app, state, steps());
  };

  // Passes a retry time apart until one changes nothing.
  void settle_from(core::AppHandle& app, db::Db& db, std::int64_t from) { settle(app, db, from, 600, steps); }

  // The next start, then passes until nothing changes.
  const CrashHarness::Scenario restart_ = [this] {
    {
      db::Connection conn = db::open_store(dir_.data_dir());
      db::init_schema(conn);
    }
    auto app = open_desk();
    settle_from(*app, *app->state().get<db::Db>(), kStart);
  };

  // The person resumes every held sequence, then the desk runs on.
  const CrashHarness::Scenario resume_ = [this] {
    auto app = open_desk();
    auto db = app->state().get<db::Db>();
    for (const std::string& id : db::lock_db(*db, [](db::Connection& c) {
           return db::testing::query_rows(c, "SELECT id FROM sequences WHERE status='paused'");
         }))
      resume_sequence(*db, std::stoll(id));
    settle_from(*app, *db, kStart + 86400);
  };
};

// Touch subject to "status|last_error" once the desk has settled.
std::map<std::string, std::string> outcomes(const std::filesystem::path& dir) {
  db::Connection conn = db::open_store(dir);
  std::map<std::string, std::string> out;
  for (const std::string& row : db::testing::query_rows(
           conn, "SELECT subject, status || '|' || COALESCE(last_error, '') FROM sequence_touches"))
    out[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
  return out;
}

// The subjects whose hand-over record the killed run left behind.
std::vector<std::string> handed_over(const std::filesystem::path& dir) {
  db::Connection conn = db::open_store(dir);
  return db::testing::query_rows(conn,
                                 "SELECT t.subject FROM send_handovers h JOIN sequence_touches t ON h.road = "
                                 "'touch' AND t.id = h.item_id");
}

const std::string kHeldAtStart =
    "stopped|Held: TavenoDesk was closed while this email was being handed to the mail server, so it may "
    "already "
    "have arrived. Check your Sent folder first; if it is not there, press Resume to send it.";

TEST_P(EngineCrash, KilledAtAnyStepNoTouchGoesOutTwice) {
  const std::size_t shard = GetParam();
  std::size_t from = 0;
  if (shard == 0) {
    prepare();
    from = relay_.deliveries().size();
    const CrashRun whole = CrashHarness::run(pass_);
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(delivered_since(from), (std::map<std::string, int>{{kSubjects[0], 1}, {kSubjects[1], 1}}));
    EXPECT_EQ(outcomes(dir_.data_dir()).at(kSubjects[0]), "sent|");
  }

  std::size_t network = 0, recorded = 0;
  CrashHarness::kill_at_every_step(
      [&] {
        prepare();
        from = relay_.deliveries().size();
      },
      pass_,
      [&](std::size_t, const CrashRun& killed) {
        const std::string where = describe_stop(killed);
        if (killed.stopped_at == core::StepKind::Network) ++network;
        ASSERT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        const std::vector<std::string> cut_off = handed_over(dir_.data_dir());
        recorded += cut_off.size();

        const CrashRun again = CrashHarness::run(restart_);
        ASSERT_EQ(again.error, "") << where;
        EXPECT_TRUE(again.notes.empty()) << where;
        ASSERT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        EXPECT_TRUE(handed_over(dir_.data_dir()).empty()) << where;

        const std::map<std::string, int> got = delivered_since(from);
        const std::map<std::string, std::string> settled = outcomes(dir_.data_dir());
        std::map<std::string, int> held;
        for (const char* subject : kSubjects) {
          const int n = got.contains(subject) ? got.at(subject) : 0;
          if (std::find(cut_off.begin(), cut_off.end(), subject) == cut_off.end()) {
            EXPECT_EQ(n, 1) << subject << ", killed before " << where;
            EXPECT_TRUE(settled.at(subject).starts_with("sent|")) << subject << ", killed before " << where;
          } else {
            EXPECT_LE(n, 1) << subject << ", killed before " << where;
            EXPECT_EQ(settled.at(subject), kHeldAtStart) << subject << ", killed before " << where;
            held[subject] = n;
          }
        }
        if (held.empty()) return;
        // Resumed by the person: each held touch goes exactly once more.
        const CrashRun resumed = CrashHarness::run(resume_);
        ASSERT_EQ(resumed.error, "") << where;
        const std::map<std::string, int> after = delivered_since(from);
        for (const auto& [subject, n] : held) {
          EXPECT_EQ(after.at(subject), n + 1) << subject << ", killed before " << where;
          EXPECT_TRUE(outcomes(dir_.data_dir()).at(subject).starts_with("sent|")) << subject << ", " << where;
        }
      },
      1 + shard, kShards);
  EXPECT_GT(network, 2u);
  EXPECT_GT(recorded, 0u) << "no kill of this share fell between a record and its outcome";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, EngineCrash, ::testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace taveno::outreach
