// A folder pass killed part-way against a private Dovecot: for every store write and network
// step of a pass that replays a queued read change and brings two new messages, a desk killed
// just before that step leaves a sound store, the next pass ends with exactly the rows of an
// uninterrupted pass, and no message is announced twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/event_sink.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/moves/move_commands.hpp"
#include "mail/sync/folder_sync.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::sync {
namespace {

using testkit::CrashHarness;
using testkit::CrashRun;
using testkit::Dovecot;

constexpr std::int64_t kAccount = 1;

std::string message(int n) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\r\nTo: alice@example.test\r\nSubject: Subject " + std::to_string(n) +
         "\r\nDate: Tue, 1 Dec 2026 10:0" + std::to_string(n) + ":00 +0000\r\nMessage-ID: <m" +
         std::to_string(n) + "@example.org>\r\n\r\nBody " + std::to_string(n) + ".\r\n";
}

// Each announcement goes to the parent as it is made, so those of a killed pass are counted too.
class NotingSink final : public core::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    CrashHarness::note("event " + std::string(name) + " " + payload.value("count", nlohmann::json()).dump());
  }
};

class SyncCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    for (int n = 1; n <= 4; ++n) server_.save("INBOX", message(n));

    // The store as an earlier pass left it: messages 1 and 2 known, a read change of 1 queued.
    std::filesystem::create_directories(dir_.data_dir());
    {
      db::Connection conn = db::open_store(dir_.data_dir());
      db::init_schema(conn);
      db::Statement account = conn.prepare(
          "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, secret_ref) "
          "VALUES (?1, 'Shop', ?2, '127.0.0.1', ?3, '127.0.0.1', ?2)");
      account.bind_all(kAccount, Dovecot::user(), static_cast<std::int64_t>(server_.port()));
      account.run();
      for (int n = 1; n <= 2; ++n) {
        db::Statement row = conn.prepare(
            "INSERT INTO messages (account_id, folder, uid, message_id, subject, snippet, seen) "
            "VALUES (?1, 'INBOX', ?2, ?3, ?4, ?4, 0)");
        row.bind_all(kAccount, n, "<m" + std::to_string(n) + "@example.org>", "Subject " + std::to_string(n));
        row.run();
      }
      conn.exec(
          "INSERT INTO flag_pending (account_id, folder, uid, seen, set_at) "
          "VALUES (1, 'INBOX', 1, 1, strftime('%s','now'))");
    }
    std::filesystem::copy_file(store_file(), template_file_);
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  std::filesystem::path store_file() const { return dir_.data_dir() / db::kStoreFileName; }

  void prepare() {
    for (const char* end : {"-wal", "-shm"}) std::filesystem::remove(store_file().string() + end);
    std::filesystem::copy_file(template_file_, store_file(),
                               std::filesystem::copy_options::overwrite_existing);
    server_.doveadm({"flags", "remove", "-u", Dovecot::user(), "\\Seen", "mailbox", "INBOX", "all"});
  }
  std::string dump() {
    db::Connection conn = db::open_store(dir_.data_dir());
    return testkit::store_dump(conn);
  }

  testkit::FakeClock clock_;
  testkit::ScopedClock scoped_clock_{clock_};
  testkit::TempDataDir dir_;
  std::filesystem::path template_file_ = dir_.root() / "template.db";
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  // INBOX keeps its mail (no expunge right), so a delete from it is refused after its rows were
  // taken out of the lists.
  static testkit::DovecotOptions keeping_inbox() {
    testkit::DovecotOptions options;
    options.folders_without_expunge = {"INBOX"};
    return options;
  }
  Dovecot server_{keeping_inbox()};
  const CrashHarness::Scenario pass_ = [this] {
    auto db = std::make_shared<db::Db>(db::open_store(dir_.data_dir()));
    install_new_mail_handler([](db::Db&, const MailAccount&, const std::vector<NewMailItem>& items) {
      for (const NewMailItem& item : items) CrashHarness::note("announced " + item.message_id);
    });
    NotingSink events;
    sync_folder(*db, events, kAccount, "INBOX", 300);
  };
};

// A bulk delete of the two known messages, which the server refuses.
void refused_delete(const std::filesystem::path& data_dir) {
  db::Db db(db::open_store(data_dir));
  try {
    moves::delete_bulk(db, {{kAccount, "INBOX", 1}, {kAccount, "INBOX", 2}});
    CrashHarness::note("deleted");
  } catch (const core::AppError& e) {
    CrashHarness::note("refused " + e.text());
  }
}

// The announcements of the runs together, by Message-ID.
std::map<std::string, int> announced(std::initializer_list<const CrashRun*> runs) {
  std::map<std::string, int> out;
  for (const CrashRun* run : runs)
    for (const std::string& note : run->notes)
      if (note.starts_with("announced ")) ++out[note.substr(10)];
  return out;
}

TEST_F(SyncCrash, KilledAtAnyStepTheNextPassEndsEqualAndAnnouncesNothingTwice) {
  prepare();
  const CrashRun whole = CrashHarness::run(pass_);
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(announced({&whole}),
            (std::map<std::string, int>{{"<m3@example.org>", 1}, {"<m4@example.org>", 1}}));
  const std::string expected = dump();
  ASSERT_NE(expected.find("'<m4@example.org>'"), std::string::npos);
  ASSERT_NE(server_.flags("INBOX", 1).find("\\Seen"), std::string::npos);

  std::size_t network = 0;
  std::size_t store = 0;
  CrashHarness::kill_at_every_step(
      [this] { prepare(); }, pass_,
      [&](std::size_t, const CrashRun& killed) {
        ++(killed.stopped_at == core::StepKind::Network ? network : store);
        const std::string where = describe_stop(killed);
        ASSERT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        const CrashRun again = CrashHarness::run(pass_);
        ASSERT_EQ(again.error, "") << where;
        EXPECT_EQ(dump(), expected) << "killed before " << where;
        for (const auto& [id, times] : announced({&killed, &again}))
          EXPECT_EQ(times, 1) << id << " announced " << times << " times, killed before " << where;
        EXPECT_NE(server_.flags("INBOX", 1).find("\\Seen"), std::string::npos) << where;
      });
  // The pass was stopped in its replay, its listing and its store phase.
  EXPECT_GT(network, 5u);
  EXPECT_GT(store, 2u);
}

// Killed at any step of a refused bulk delete, its server step included: the next start lists the
// rows it held again, and the pass after it announces only the mail that is really new.
TEST_F(SyncCrash, ARefusedBulkDeleteKilledAtAnyStepAnnouncesNothingItHeld) {
  const CrashHarness::Scenario remove = [this] { refused_delete(dir_.data_dir()); };
  const CrashHarness::Scenario start_then_pass = [this] {
    {
      db::Connection conn = db::open_store(dir_.data_dir());
      moves::put_back_held_messages(conn);
    }
    pass_();
  };
  prepare();
  const CrashRun whole = CrashHarness::run(remove);
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.notes.size(), 1u);
  ASSERT_TRUE(whole.notes[0].starts_with("refused ")) << whole.notes[0];
  std::size_t network = 0;
  CrashHarness::kill_at_every_step(
      [this] { prepare(); }, remove,
      [&](std::size_t, const CrashRun& killed) {
        if (killed.stopped_at == core::StepKind::Network) ++network;
        const std::string where = describe_stop(killed);
        const CrashRun again = CrashHarness::run(start_then_pass);
        ASSERT_EQ(again.error, "") << where;
        EXPECT_EQ(announced({&again}),
                  (std::map<std::string, int>{{"<m3@example.org>", 1}, {"<m4@example.org>", 1}}))
            << "killed before " << where;
        EXPECT_EQ(server_.uids("INBOX").size(), 4u) << where;
      });
  EXPECT_GT(network, 2u);
}

}  // namespace
}  // namespace taveno::mail::sync
