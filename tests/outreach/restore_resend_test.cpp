// A restored backup resends nothing and forgets nobody. The backup was saved before a touch, a
// batch draft and a scheduled email went out, before a scheduled email was cancelled and before
// a buyer went on the do-not-contact list; the store it replaces knows all of it (and still owes
// the Sent copy of the scheduled email). The first start over the swapped folder, resumes of
// the paused sequence and batch, the Scheduled page and three scheduler passes with the desk's
// real steps run against Dovecot and the kit's SMTP relay, also with the start killed (SIGKILL)
// before every store write and file step of the swap, the upgrade, the carry-over and the holds.
// At the relay only the email that never went arrives, once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
#include "mail/compose/outbox.hpp"
#include "mail/compose/pending_copies.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/connections.hpp"
#include "mail/mail_account.hpp"
#include "outreach/batch_commands.hpp"
#include "outreach/scheduler.hpp"
#include "outreach/sequence_activation.hpp"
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
    make_store(kept_ / "live.db", account_sql() + backup_rows(), after_backup_rows());
    make_store(kept_ / "backup.db", account_sql() + backup_rows(), "");
    // Sent as the world holds it: the weekly order of the week before the backup, and the touch
    // and Ben's draft, whose copies were filed. The order's copy is still owed.
    dovecot_.save("Sent", copy("repeat@mill.test", "Weekly order", "w1"));
    dovecot_.save("Sent", copy("ann@acme.test", "Samples for Acme", "t1"));
    dovecot_.save("Sent", copy("ben@bakery.test", "Autumn list", "d1"));
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  std::string account_sql() const {
    return testing::loopback_account_insert(Dovecot::user(), dovecot_.port(), relay_.starttls_port()) +
           ";INSERT INTO settings (key, value) VALUES ('outreach_from', '" + Dovecot::user() + "');";
  }
  // The desk as the backup saw it: a touch due to Ann, an approved batch with drafts to Ben and
  // Cara, and three scheduled emails: a second weekly order to the mill (the first went before
  // the backup, with the same subject), an order that goes after the backup and one that is
  // cancelled after it.
  static std::string backup_rows() {
    const std::string due = std::to_string(kBackupAt - 60), at = std::to_string(kBackupAt - 600);
    return "INSERT INTO leads (id, email, name, status) VALUES (1, 'ann@acme.test', 'Ann', 'in_sequence'),"
           "(2, 'cara@cafe.test', 'Cara', 'new');"
           "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (1, 1, 'fairs', 'active');"
           "INSERT INTO sequence_touches (id, sequence_id, step, day_offset, subject, body, status, send_at) "
           "VALUES "
           "(1, 1, 1, 0, 'Samples for Acme', 'Hello Ann,\n\nour list.', 'scheduled', " +
           due +
           ");"
           "INSERT INTO outbox (id, account_id, to_addrs, subject, body, attachments_json, send_at, status, "
           "created_at, message_id) VALUES (1, 1, 'order@mill.test', 'Our order', 'Ten sacks.', '[]', " +
           due + ", 'pending', " + at +
           ", '<o1@desk.test>'), (2, 1, 'gone@mill.test', 'Never mind', 'Cancel.', '[]', " + due +
           ", 'pending', " + at +
           ", '<c1@desk.test>'), (3, 1, 'repeat@mill.test', 'Weekly order', "
           "'Week two.', '[]', " +
           due + ", 'pending', " + at +
           ", '<w2@desk.test>');"
           "INSERT INTO drafts (id, account_id, to_addrs, subject, body, attachments_json, updated_at, "
           "author) "
           "VALUES (1, 1, 'ben@bakery.test', 'Autumn list', 'Hi Ben,\n\nour list.', '[]', " +
           at +
           ", 'mcp'),"
           "(2, 1, 'cara@cafe.test', 'Autumn list', 'Hi Cara,\n\nour list.', '[]', " +
           at + ", 'mcp');";
  }
  // What the desk wrote between the backup and the restore: the touch, Ben's draft and the order
  // went (the order's Sent copy is still owed), the cancelled email is gone, and Cara is on the
  // do-not-contact list.
  static std::string after_backup_rows() {
    const std::string sent = std::to_string(kBackupAt + 1200);
    return "UPDATE sequence_touches SET status='sent', sent_at=" + sent + ", sent_from='" + Dovecot::user() +
           "', message_id='<t1@desk.test>' WHERE id=1;"
           "DELETE FROM outbox WHERE id IN (1, 2);"
           "DELETE FROM drafts WHERE id=1;"
           "INSERT INTO drafts_gone (id, outcome, message_id, at, author, subject) VALUES (1, 'sent', "
           "'<d1@desk.test>', " +
           sent +
           ", 'mcp', 'Autumn list');"
           "UPDATE send_batch_items SET state='sent', message_id='<d1@desk.test>', sent_at=" +
           sent + ", mailbox='" + Dovecot::user() +
           "' WHERE draft_id=1;"
           "INSERT INTO lead_rejections (email, domain, company, reason) VALUES ('cara@cafe.test', "
           "'cafe.test', '', "
           "'not_a_fit');"
           "DELETE FROM leads WHERE id=2;"
           "INSERT INTO sent_record (message_id, mailbox, first_recipient, road, item_id, handed_at) VALUES "
           "('<t1@desk.test>', '" +
           Dovecot::user() + "', 'ann@acme.test', 'touch', 1, " + sent +
           "),"
           "('<d1@desk.test>', '" +
           Dovecot::user() + "', 'ben@bakery.test', 'batch', 1, " + sent +
           "),"
           "('<o1@desk.test>', '" +
           Dovecot::user() + "', 'order@mill.test', 'outbox', 1, " + sent +
           ");"
           "INSERT INTO pending_sent_copies (account_id, message_id, first_recipient, message, answered, "
           "filed, "
           "created_at) VALUES (1, '<o1@desk.test>', 'order@mill.test', CAST('" +
           copy("order@mill.test", "Our order", "o1") + "' AS BLOB), 1, 0, " + sent + ");";
  }
  static std::string copy(const std::string& to, const std::string& subject, const std::string& id) {
    return "From: " + Dovecot::user() + "\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nDate: Mon, 2 Mar 2026 09:20:00 +0000\r\nMessage-ID: <" + id + "@desk.test>\r\n\r\nSent.\r\n";
  }
  static void make_store(const fs::path& file, const std::string& sql, const std::string& later) {
    const fs::path work = file.parent_path() / ("work-" + file.filename().string());
    fs::create_directories(work);
    {
      db::Connection c = db::open_store(work);
      db::init_schema(c);
      c.exec(sql);
      const std::int64_t batch =
          testing::request_batch(c, "Fairs", 30, std::nullopt,
                                 {{1, "ben@bakery.test", "Autumn list", kBackupAt - 600},
                                  {2, "cara@cafe.test", "Autumn list", kBackupAt - 600}});
      c.exec("UPDATE send_batches SET state='approved', next_send_at=" + std::to_string(kBackupAt - 60) +
             " WHERE id=" + std::to_string(batch));
      c.exec(later);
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

  // One start of the desk over the data folder, with nothing started after it but the filing of
  // the Sent copies still owed; the store stays published in `app`.
  std::optional<std::string> start(testkit::RecordingApp& app, bool file_owed_copies = true) {
    app::SetupDeps deps;
    deps.shell_data_dir = [this] { return data_; };
    deps.credentials = &credentials_;
    deps.state = &app.registry;
    deps.tray = &tray_;
    deps.log = [](std::string_view line) { core::append_debug_log(line); };
    deps.spawn_task = [](const std::function<void()>& task) { task(); };
    if (file_owed_copies)
      deps.left_behind = [](const std::shared_ptr<db::Db>& db) -> std::function<void()> {
        const mail::compose::LeftBehind left = db::lock_db(*db, mail::compose::take_left_behind);
        if (left.last_copy_id == 0) return nullptr;
        return [db, last = left.last_copy_id] {
          mail::compose::refile_pending_copies(
              *db, last, [](db::Connection& conn, std::int64_t id) { return mail::load_account(conn, id); },
              mail::compose::forgetting_in_store(mail::compose::default_sent_copy_services(),
                                                 [db] { return db; }));
        };
      };
    return app::setup_app(deps);
  }

  // The next start; with `resume`, the person resumes the paused sequence and batch; the
  // Scheduled page is shown; then three scheduler passes with the desk's steps (the fills left
  // out). Answers the recipients the relay took meanwhile.
  std::map<std::string, int> next_start_and_three_passes(bool resume = true) {
    const std::size_t before = relay_.deliveries().size();
    {
      testkit::RecordingApp app;
      const std::optional<std::string> failed = start(app);
      EXPECT_EQ(failed, std::nullopt);
      if (failed) return {};
      std::shared_ptr<db::Db> db = app.registry.get<db::Db>();
      mail::compose::SendHooks hooks = mail::compose::default_send_hooks();
      hooks.services.file_sent_copy = nullptr;  // Sent stays as the restore found it
      app.registry.manage(std::make_shared<mail::compose::SendHooks>(hooks));
      if (resume) {
        for (const std::int64_t seq : ids(*db, "SELECT id FROM sequences WHERE status='paused'"))
          resume_sequence(*db, seq);
        for (const std::int64_t batch : ids(*db, "SELECT id FROM send_batches WHERE state='paused'"))
          set_batch_state(*db, app, batch, {"paused"}, "approved");
      }
      mail::compose::list_outbox(*db);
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

  static std::vector<std::int64_t> ids(db::Db& db, const char* sql) {
    return db::lock_db(db, [&](db::Connection& c) {
      std::vector<std::int64_t> out;
      db::Statement s = c.prepare(sql);
      while (s.step()) out.push_back(s.column_int(0));
      return out;
    });
  }

  // Copies in the server's Sent folder with Message-ID <`id`@desk.test>.
  int in_sent(const std::string& id) const {
    const testkit::ProcessResult r = dovecot_.doveadm(
        {"search", "-u", Dovecot::user(), "mailbox", "Sent", "header", "Message-ID", id + "@desk.test"});
    int lines = 0;
    for (const char ch : r.output) lines += ch == '\n';
    return lines;
  }

  Rows rows(const std::string& sql) {
    db::Connection c = db::open_store(data_);
    return db::testing::query_rows(c, sql);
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

const std::map<std::string, int> kOnlyTheUnsent = {{"repeat@mill.test", 1}};

TEST_F(RestoreResendsNothing, WhatWentStaysSentWhoIsListedStaysListedAndTheUnsentGoesOnce) {
  prepare();
  EXPECT_EQ(next_start_and_three_passes(), kOnlyTheUnsent);
  EXPECT_EQ(in_sent("o1"), 1) << "the Sent copy the replaced store owed is filed, once";
  EXPECT_EQ(in_sent("w2"), 0);
  EXPECT_EQ(rows("SELECT email, reason FROM lead_rejections"), (Rows{"cara@cafe.test|not_a_fit"}));
  EXPECT_EQ(rows("SELECT status, message_id, COALESCE(last_error,'') FROM sequence_touches"),
            (Rows{"sent|<t1@desk.test>|"}));
  EXPECT_EQ(rows("SELECT draft_id, state, COALESCE(message_id,'') FROM send_batch_items ORDER BY draft_id"),
            (Rows{"1|sent|<d1@desk.test>", "2|skipped|"}));
  EXPECT_EQ(rows("SELECT id FROM drafts"), (Rows{"2"})) << "a draft sent since is not back in Drafts";
  EXPECT_EQ(rows("SELECT id, status, error FROM outbox ORDER BY id"),
            (Rows{std::string("1|failed|") + db::sql::kWentAfterBackupText,
                  std::string("2|failed|") + db::sql::kOutboxCancelledAfterBackupText}));
  EXPECT_FALSE(fs::exists(data_ / services::kRestoreMarkFileName));
}

TEST_F(RestoreResendsNothing, AReplacedStoreThatCannotBeReadLeavesEverythingPausedAndHeldAndSaysWhy) {
  prepare();
  {
    std::ofstream garbage(data_ / db::kStoreFileName, std::ios::trunc | std::ios::binary);
    garbage << std::string(8192, 'x');
  }
  EXPECT_EQ(next_start_and_three_passes(false), (std::map<std::string, int>{}));
  const std::string why = db::sql::kNotCarriedOverText;
  EXPECT_EQ(rows("SELECT status, stop_reason FROM sequences"), (Rows{"paused|" + why}));
  EXPECT_EQ(rows("SELECT state FROM send_batches"), (Rows{"paused"}));
  EXPECT_EQ(rows("SELECT id, status, error FROM outbox ORDER BY id"),
            (Rows{"1|held|" + why, "2|held|" + why, "3|held|" + why}));
  EXPECT_FALSE(fs::exists(data_ / services::kRestoreMarkFileName));
}

// Every step of the swap (the mark, the renames, the companions) and of the settling (the
// carry-over from the replaced store, the holds and the mark's removal) is a kill point; of the
// store's upgrade between them, which leaves the folder in one state throughout (swapped, not
// settled), every tenth step.
TEST_F(RestoreResendsNothing, KilledAtEveryStepOfTheSwapAndItsSettling) {
  const CrashHarness::Scenario killed_start = [this] {
    testkit::RecordingApp app;
    const std::optional<std::string> failed = start(app, false);
    CrashHarness::note(failed ? *failed : "started");
  };
  prepare();
  const CrashRun whole = CrashHarness::run(killed_start);
  ASSERT_EQ(whole.notes, (std::vector<std::string>{"started"})) << whole.error;
  const std::size_t steps = whole.steps;
  ASSERT_GT(steps, 30u);
  // The swap comes first; the carry-over, the holds and the mark's removal come last.
  constexpr std::size_t kSwap = 14, kSettling = 60;
  std::vector<std::size_t> kill_points;
  for (std::size_t n = 1; n <= steps; ++n)
    if (n <= kSwap || n + kSettling > steps || n % 10 == 0) kill_points.push_back(n);

  for (const std::size_t n : kill_points) {
    prepare();
    const CrashRun run = CrashHarness::run(killed_start, n);
    ASSERT_TRUE(run.killed) << "step " << n << " of " << steps << ": " << run.error;
    const std::string where = testkit::describe_stop(run);
    EXPECT_EQ(next_start_and_three_passes(), kOnlyTheUnsent) << "killed before " << where;
    EXPECT_EQ(in_sent("o1"), 1) << where;
    EXPECT_EQ(rows("SELECT email FROM lead_rejections"), (Rows{"cara@cafe.test"})) << where;
    EXPECT_FALSE(fs::exists(data_ / services::kRestoreMarkFileName)) << where;
  }
}

}  // namespace
}  // namespace taveno::outreach
