// A restored backup resends nothing. The backup was saved before a touch, a scheduled email and
// a batch draft went out (their copies are in Sent now); a second scheduled email never went.
// The start that swaps the backup in is killed (SIGKILL) before every store write and file step
// of the swap, the store's upgrade and the settling of the restore; the next start and three
// scheduler passes with the desk's real steps run against Dovecot and the kit's SMTP relay. At the
// relay: only the email that never went arrives, once, whatever the kill.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "app/desktop_hooks.hpp"
#include "app/dispatch_harness.hpp"
#include "app/setup_hook.hpp"
#include "batch_desk.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "local_zone.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/connections.hpp"
#include "outreach/scheduler.hpp"
#include "services/backup_restore.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

namespace fs = std::filesystem;
using testing::Rows;
using testkit::CrashHarness;
using testkit::CrashRun;
using testkit::Dovecot;

constexpr std::int64_t kBackupAt = testing::kMonday + 9 * 3600;  // Monday 09:00 UTC
constexpr std::int64_t kRestoreAt = kBackupAt + 3600;

struct NoTray final : platform::Tray {
  void create(const platform::TraySpec&) override {}
  void set_badge(const std::optional<std::string>&, std::uint32_t) override {}
};

class RestoreResendsNothing : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    fs::create_directories(data_);
    fs::create_directories(kept_);
    make_store(kept_ / "live.db", account_sql());
    make_store(kept_ / "backup.db", account_sql() + backup_rows());
    // What went out between the backup and the restore, as its copies in Sent show it.
    const auto copy = [](const std::string& to, const std::string& subject, const std::string& id) {
      return "From: " + Dovecot::user() + "\r\nTo: " + to + "\r\nSubject: " + subject +
             "\r\nDate: Mon, 2 Mar 2026 09:20:00 +0000\r\nMessage-ID: <" + id + "@desk.test>\r\n\r\nSent.\r\n";
    };
    dovecot_.save("Sent", copy("ann@acme.test", "Samples for Acme", "t1"));
    dovecot_.save("Sent", copy("order@mill.test", "Our order", "o1"));
    dovecot_.save("Sent", copy("ben@bakery.test", "Autumn list", "d1"));
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  std::string account_sql() const {
    return testing::loopback_account_insert(Dovecot::user(), dovecot_.port(), relay_.starttls_port()) +
           ";INSERT INTO settings (key, value) VALUES ('outreach_from', '" + Dovecot::user() + "');";
  }
  static std::string backup_rows() {
    const std::string due = std::to_string(kBackupAt - 60), at = std::to_string(kBackupAt - 600);
    return "INSERT INTO leads (id, email, name, status) VALUES (1, 'ann@acme.test', 'Ann', 'in_sequence');"
           "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (1, 1, 'fairs', 'active');"
           "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at) VALUES "
           "(1, 1, 0, 'Samples for Acme', 'Hello Ann,\n\nour list.', 'scheduled', " + due + ");"
           "INSERT INTO outbox (account_id, to_addrs, subject, body, attachments_json, send_at, status, "
           "created_at) VALUES (1, 'order@mill.test', 'Our order', 'Ten sacks.', '[]', " + due + ", 'pending', " +
           at + "), (1, 'late@mill.test', 'Not sent yet', 'Later.', '[]', " + due + ", 'pending', " + at + ");"
           "INSERT INTO drafts (id, account_id, to_addrs, subject, body, attachments_json, updated_at, author) "
           "VALUES (1, 1, 'ben@bakery.test', 'Autumn list', 'Hi Ben,\n\nour list.', '[]', " + at + ", 'mcp');";
  }
  static void make_store(const fs::path& file, const std::string& sql) {
    const fs::path work = file.parent_path() / ("work-" + file.filename().string());
    fs::create_directories(work);
    {
      db::Connection c = db::open_store(work);
      db::init_schema(c);
      c.exec(sql);
      if (file.filename() == "backup.db") {
        const std::int64_t batch = testing::request_batch(c, "Fairs", 30, std::nullopt,
                                                          {{1, "ben@bakery.test", "Autumn list", kBackupAt - 600}});
        c.exec("UPDATE send_batches SET state='approved' WHERE id=" + std::to_string(batch));
      }
      c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::rename(work / db::kStoreFileName, file);
    fs::remove_all(work);
  }

  // The folder as the desk left it when the person pressed "Replace my mail with this backup".
  void prepare() {
    for (const auto& e : fs::directory_iterator(data_)) fs::remove_all(e.path());
    fs::copy_file(kept_ / "live.db", data_ / db::kStoreFileName);
    fs::copy_file(kept_ / "backup.db", data_ / services::kStagedRestoreFileName);
  }

  // One start of the desk over the data folder, with nothing started after it; the store stays
  // published in `app`.
  std::optional<std::string> start(testkit::RecordingApp& app) {
    app::SetupDeps deps;
    deps.shell_data_dir = [this] { return data_; };
    deps.credentials = &credentials_;
    deps.state = &app.registry;
    deps.tray = &tray_;
    deps.log = [](std::string_view line) { core::append_debug_log(line); };
    deps.spawn_task = [](std::function<void()>) {};
    return app::setup_app(deps);
  }

  // The next start, then three scheduler passes with the desk's steps (the fills left out): the
  // recipients the relay took meanwhile.
  std::map<std::string, int> next_start_and_three_passes() {
    const std::size_t before = relay_.deliveries().size();
    {
      testkit::RecordingApp app;
      const std::optional<std::string> failed = start(app);
      EXPECT_EQ(failed, std::nullopt);
      if (failed) return {};
      mail::compose::SendHooks hooks = mail::compose::default_send_hooks();
      hooks.services.file_sent_copy = nullptr;  // Sent stays as the backup left the world
      app.registry.manage(std::make_shared<mail::compose::SendHooks>(hooks));
      SchedulerSteps steps = app::desk_scheduler_steps();
      steps.prefetch_bodies = nullptr;
      steps.sent_history_backfill = nullptr;
      SchedulerState state;
      for (int pass = 0; pass < 3; ++pass) {
        clock_->set_wall_seconds(kRestoreAt + 45 * pass);
        run_scheduler_pass(app, state, steps);
      }
      mail::drop_account_connections(1);
    }
    std::map<std::string, int> got;
    const std::vector<testkit::SmtpDelivery> all = relay_.deliveries();
    for (std::size_t i = before; i < all.size(); ++i) ++got[all[i].recipient];
    return got;
  }

  testing::LocalZone zone_{"UTC0"};
  testkit::InstalledFakeClock clock_{kRestoreAt * 1000};
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  testkit::MemoryCredentialStore credentials_;
  NoTray tray_;
  testkit::TempDataDir tmp_;
  fs::path data_ = tmp_.data_dir();
  fs::path kept_ = tmp_.root() / "kept";
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
};

const std::map<std::string, int> kOnlyTheUnsent = {{"late@mill.test", 1}};

TEST_F(RestoreResendsNothing, UninterruptedTheRestoreHoldsWhatWentAndSendsWhatDidNot) {
  prepare();
  EXPECT_EQ(next_start_and_three_passes(), kOnlyTheUnsent);
  db::Connection c = db::open_store(data_);
  EXPECT_EQ(db::testing::query_rows(c, "SELECT subject, status, COALESCE(error,'') FROM outbox ORDER BY id"),
            (Rows{std::string("Our order|failed|") + db::sql::kOutboxSentBeforeRestoreText}));
  EXPECT_EQ(db::testing::query_rows(c, "SELECT status FROM sequences"), (Rows{"paused"}));
  EXPECT_EQ(db::testing::query_rows(c, "SELECT state FROM send_batches"), (Rows{"paused"}));
  EXPECT_FALSE(fs::exists(data_ / services::kRestoreMarkFileName));
}

// Every step of the swap (the mark, the renames, the companions) and of the settling (the holds
// and the mark's removal) is a kill point; of the store's upgrade between them, which leaves the
// folder in one state throughout (swapped, not settled), every tenth step.
TEST_F(RestoreResendsNothing, KilledAtEveryStepOfTheSwapAndItsSettling) {
  const CrashHarness::Scenario killed_start = [this] {
    testkit::RecordingApp app;
    const std::optional<std::string> failed = start(app);
    CrashHarness::note(failed ? *failed : "started");
  };
  prepare();
  const CrashRun whole = CrashHarness::run(killed_start);
  ASSERT_EQ(whole.notes, (std::vector<std::string>{"started"})) << whole.error;
  const std::size_t steps = whole.steps;
  ASSERT_GT(steps, 30u);
  constexpr std::size_t kEnds = 14;
  std::vector<std::size_t> kill_points;
  for (std::size_t n = 1; n <= steps; ++n)
    if (n <= kEnds || n + kEnds > steps || n % 10 == 0) kill_points.push_back(n);

  for (const std::size_t n : kill_points) {
    prepare();
    const CrashRun run = CrashHarness::run(killed_start, n);
    ASSERT_TRUE(run.killed) << "step " << n << " of " << steps << ": " << run.error;
    const std::string where = testkit::describe_stop(run);
    EXPECT_EQ(next_start_and_three_passes(), kOnlyTheUnsent) << "killed before " << where;
    EXPECT_FALSE(fs::exists(data_ / services::kRestoreMarkFileName)) << where;
  }
}

}  // namespace
}  // namespace taveno::outreach
