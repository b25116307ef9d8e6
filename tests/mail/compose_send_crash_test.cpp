// Send killed part-way: the send command with its Sent copy against the kit's SMTP server and a
// private Dovecot. For every store write and network step of one send, a desk killed just
// before that step, then the user sending again: the server has taken the mail at most once per
// attempt, the Sent folder holds at most one copy of each message and none of a message the
// server never took, and the store stays sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

using testkit::CrashHarness;
using testkit::CrashRun;
using testkit::Dovecot;

constexpr std::int64_t kAccount = 3;

class SendCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    std::filesystem::create_directories(dir_.data_dir());
    db::Connection conn = db::open_store(dir_.data_dir());
    db::init_schema(conn);
    db::Statement account = conn.prepare(
        "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) "
        "VALUES (?1, 'Shop', ?2, '127.0.0.1', ?3, '127.0.0.1', ?4, ?2)");
    account.bind_all(kAccount, Dovecot::user(), static_cast<std::int64_t>(dovecot_.port()),
                     static_cast<std::int64_t>(relay_.starttls_port()));
    account.run();
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  std::filesystem::path store_file() const { return dir_.data_dir() / db::kStoreFileName; }

  // The Message-IDs of the copies in Sent, one entry per copy.
  std::multiset<std::string> sent_copies() const {
    std::multiset<std::string> out;
    for (std::uint32_t uid : dovecot_.uids("Sent")) {
      const std::string text = dovecot_.text("Sent", uid);
      const std::size_t at = text.find("Message-ID: ");
      out.insert(at == std::string::npos ? "(none)" : text.substr(at + 12, text.find('\n', at) - at - 12));
    }
    return out;
  }

  testkit::TempDataDir dir_;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  // The user's Send: the desk's own hooks, with the Sent copy filed before the command ends so
  // the child lives through it (the desk files it on a thread of its own; the steps are the same).
  const CrashHarness::Scenario send_ = [this] {
    SendHooks hooks = default_send_hooks();
    SentCopyServices copy;
    copy.connect_imap = [](const SendAccount& account) { return connect_imap(account); };
    copy.find_sent_folder = [](imap::ImapClient& client) { return find_sent_folder(client); };
    hooks.services.file_sent_copy = [copy](const SendAccount& account,
                                           std::shared_ptr<const std::string> text) {
      save_to_sent(account, *text, copy);
    };
    db::Db db(db::open_store(dir_.data_dir()));
    testkit::TestApp app;
    db::SendInput input;
    input.account_id = kAccount;
    input.to = "buyer@farm.test";
    input.subject = "Order 12";
    input.body = "Twelve crates, please.";
    input.attachments = {{"order.txt", "text/plain", std::string(40000, 'A')}};
    const std::string id = send_message(hooks, db, app, input);
    CrashHarness::note("answered " + id);
  };
};

TEST_F(SendCrash, KilledAtAnyStepNothingGoesOutTwiceAndSentHoldsOneCopyAtMost) {
  const CrashRun whole = CrashHarness::run(send_);
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(relay_.accepted(), 1u);
  ASSERT_EQ(sent_copies().size(), 1u);

  std::size_t network = 0;
  std::size_t before = 0;  // mails taken before the attempt that is killed
  CrashHarness::kill_at_every_step(
      [&] {
        dovecot_.doveadm({"expunge", "-u", Dovecot::user(), "mailbox", "Sent", "all"});
        before = relay_.accepted();
      },
      send_,
      [&](std::size_t, const CrashRun& killed) {
        if (killed.stopped_at == core::StepKind::Network) ++network;
        const std::string where = describe_stop(killed);
        ASSERT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        // The user sends again.
        const CrashRun again = CrashHarness::run(send_);
        ASSERT_EQ(again.error, "") << where;
        const std::size_t taken = relay_.accepted() - before;
        EXPECT_GE(taken, 1u) << where;
        EXPECT_LE(taken, 2u) << "more deliveries than attempts, killed before " << where;
        const bool answered = !killed.notes.empty() && killed.notes.back().starts_with("answered ");
        if (answered) {
          EXPECT_EQ(taken, 2u) << "answered \"sent\" without a delivery, " << where;
        }
        const std::multiset<std::string> copies = sent_copies();
        EXPECT_LE(copies.size(), taken) << "a Sent copy of a mail the server never took, " << where;
        for (const std::string& id : copies) EXPECT_EQ(copies.count(id), 1u) << id << ", " << where;
      });
  EXPECT_GT(network, 10u);
}

}  // namespace
}  // namespace taveno::mail::compose
