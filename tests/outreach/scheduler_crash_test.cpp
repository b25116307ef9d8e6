// A scheduler pass killed part-way: two due outbox rows and an approved batch of two drafts
// against the kit's SMTP relay. For every store write and network step of the pass, a desk
// killed just before it, started again and left to run its passes until nothing changes: no
// mail reaches the server twice, a mail cut off before its hand-over record goes out exactly
// once, one cut off after it is settled as failed, sent or skipped and never sent again, and
// the store stays sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/dispatch_harness.hpp"
#include "batch_desk.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "killed_desk.hpp"
#include "mail/compose/outbox.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/batch_commands.hpp"
#include "outreach/batch_sending.hpp"
#include "outreach/batch_store.hpp"
#include "outreach/bounce_scan.hpp"
#include "outreach/scheduler.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"

namespace taveno::outreach {
namespace {

using testkit::CrashHarness;
using testkit::CrashRun;
using testkit::Dovecot;

using testing::KilledDesk;

constexpr std::int64_t kOpen = testing::kWindowOpen;  // Monday 10:00 at UTC+01:00
const char* const kSubjects[] = {"Outbox one", "Outbox two", "Batch one", "Batch two"};

constexpr std::size_t kShards = 6;

class SchedulerCrash : public KilledDesk {
 protected:
  // A fresh store: the account, two outbox rows due now and an approved batch of two drafts.
  void prepare() {
    clear_data_dir();
    auto db = std::make_shared<db::Db>(db::open_store(dir_.data_dir()));
    db::lock_db(*db, [&](db::Connection& c) {
      db::init_schema(c);
      c.exec(testing::loopback_account_insert(Dovecot::user(), dovecot_.port(), relay_.starttls_port()));
      mail::compose::ensure_outbox_table(c);
      for (int i = 0; i < 2; ++i) {
        db::Statement row = c.prepare(
            "INSERT INTO outbox (account_id, to_addrs, subject, body, attachments_json, send_at, status) "
            "VALUES (1, ?1, ?2, 'b', '[]', ?3, 'pending')");
        row.bind_all("row" + std::to_string(i) + "@mill.test", kSubjects[i], kOpen - 10 + i);
        row.run();
      }
    });
    std::vector<std::int64_t> drafts;
    std::vector<testing::BatchItemSeed> items;
    for (int i = 2; i < 4; ++i) {
      const std::string to = "buyer" + std::to_string(i) + "@farm.test";
      drafts.push_back(db::lock_db(*db, [&](db::Connection& c) {
        db::Statement s = c.prepare(
            "INSERT INTO drafts (account_id, to_addrs, subject, body, attachments_json, updated_at, author) "
            "VALUES (1, ?1, ?2, 'Hi,\n\nOur list.', '[]', ?3, 'mcp')");
        s.bind_all(to, kSubjects[i], kOpen - 3600);
        s.run();
        return c.last_insert_rowid();
      }));
      items.push_back({drafts.back(), to, kSubjects[i], kOpen - 3600});
    }
    const std::int64_t batch = db::lock_db(
        *db, [&](db::Connection& c) { return testing::request_batch(c, "Fairs", 30, {}, items); });
    testkit::TestApp app;
    batch_approve(*db, app, batch, drafts);
  }

  // The pass as the desk runs it, without the mailbox syncs, fills and the engine; no Sent copy.
  static SchedulerSteps steps() {
    mail::compose::SendHooks hooks = mail::compose::default_send_hooks();
    hooks.services.file_sent_copy = nullptr;
    SchedulerSteps s;
    s.outbox_row = [hooks](core::AppHandle& app, db::Db& db, const db::DueOutboxRow& row) {
      return mail::compose::send_due_outbox_row(hooks, db, app, row);
    };
    s.bounce_scan = [](core::AppHandle&, db::Db& db, std::int64_t t, std::int64_t& last) {
      run_bounce_scan(db, t, last);
    };
    s.batch_step = [hooks](core::AppHandle& app, db::Db& db, std::int64_t t) {
      run_batch_step(hooks, db, app, t);
    };
    return s;
  }

  // One pass on the store as it stands.
  const CrashHarness::Scenario pass_ = [this] {
    auto app = open_desk();
    SchedulerState state;
    run_scheduler_pass(*app, state, steps());
  };

  // The next start (its repairs and the settling of hand-overs), then passes a pacing pause
  // apart until one changes nothing.
  const CrashHarness::Scenario restart_ = [this] {
    {
      db::Connection conn = db::open_store(dir_.data_dir());
      db::init_schema(conn);
      resolve_batch_handovers(conn);
    }
    auto app = open_desk();
    settle(*app, *app->state().get<db::Db>(), kOpen, 301, steps);
  };
};

// What the store says of each mail once the desk has settled: "sent", "failed: <error>",
// "skipped: <reason>" or "pending".
std::map<std::string, std::string> outcomes(const std::filesystem::path& dir) {
  db::Connection conn = db::open_store(dir);
  std::map<std::string, std::string> out;
  for (const std::string& row :
       db::testing::query_rows(conn, "SELECT subject, status || COALESCE(': ' || error, '') FROM outbox"))
    out[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
  for (const char* subject : {kSubjects[0], kSubjects[1]})
    if (!out.contains(subject)) out[subject] = "sent";
  for (const std::string& row : db::testing::query_rows(
           conn, "SELECT subject, state || COALESCE(': ' || reason, '') FROM send_batch_items"))
    out[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
  return out;
}

// The subjects whose hand-over record a killed run left behind.
std::vector<std::string> handed_over(const std::filesystem::path& dir) {
  db::Connection conn = db::open_store(dir);
  std::vector<std::string> out;
  for (const std::string& row : db::testing::query_rows(
           conn,
           "SELECT o.subject FROM send_handovers h JOIN outbox o ON h.road = 'outbox' AND o.id = h.item_id "
           "UNION ALL SELECT i.subject FROM send_handovers h JOIN send_batch_items i ON h.road = 'batch' AND "
           "i.draft_id = h.item_id"))
    out.push_back(row);
  return out;
}

TEST_P(SchedulerCrash, KilledAtAnyStepNothingGoesOutTwiceAndNothingUntriedIsLost) {
  const std::size_t shard = GetParam();
  std::size_t from = 0;
  if (shard == 0) {
    // Uninterrupted, the pass and the passes after it send all four once.
    prepare();
    from = relay_.deliveries().size();
    const CrashRun whole = CrashHarness::run(pass_);
    ASSERT_EQ(whole.error, "");
    const CrashRun rest = CrashHarness::run(restart_);
    ASSERT_EQ(rest.error, "");
    EXPECT_TRUE(rest.notes.empty()) << rest.notes.front();
    const std::map<std::string, int> all_once = {
        {kSubjects[0], 1}, {kSubjects[1], 1}, {kSubjects[2], 1}, {kSubjects[3], 1}};
    EXPECT_EQ(delivered_since(from), all_once);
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

        const std::map<std::string, int> got = delivered_since(from);
        const std::map<std::string, std::string> settled = outcomes(dir_.data_dir());
        for (const char* subject : kSubjects) {
          const int n = got.contains(subject) ? got.at(subject) : 0;
          const std::string& end = settled.at(subject);
          if (std::find(cut_off.begin(), cut_off.end(), subject) == cut_off.end()) {
            EXPECT_EQ(n, 1) << subject << ", killed before " << where;
            EXPECT_EQ(end, "sent") << subject << ", killed before " << where;
            continue;
          }
          // Cut off after its record: it may have reached the server, so the desk leaves it to
          // the person and never sends it again.
          EXPECT_LE(n, 1) << subject << ", killed before " << where;
          const bool outbox = std::string(subject).starts_with("Outbox");
          if (outbox)
            EXPECT_EQ(end, std::string("failed: ") + db::sql::kOutboxMayHaveGoneText) << subject << ", " << where;
          else
            EXPECT_TRUE(end == "sent" || end == std::string("skipped: ") + kHandedOverReason)
                << subject << ": " << end << ", " << where;
        }
        // The killed run's hand-over records are all settled.
        EXPECT_TRUE(handed_over(dir_.data_dir()).empty()) << where;
      },
      1 + shard, kShards);
  EXPECT_GT(network, 5u);
  EXPECT_GT(recorded, 0u) << "no kill of this share fell between a record and its outcome";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, SchedulerCrash, ::testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace taveno::outreach
