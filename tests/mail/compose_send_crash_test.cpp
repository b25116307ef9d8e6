// Send killed part-way: the send command with its Sent copy against the kit's SMTP server and a
// private Dovecot. For every store write and network step of one send, a desk killed just
// before that step, started again, then the user sending again: the server has taken the mail
// at most once per attempt; after the start every mail it took has exactly one copy in Sent,
// and one whose sender never answered the person is named in a notice that says it may not have
// arrived (a desk killed between the copy's mark and the final "." files a copy of a mail the
// server never took), one killed before that mark is back in Drafts with a notice that it was not
// sent; the store stays sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/mime_writer.hpp"
#include "mail/compose/pending_copies.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/mail_account.hpp"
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
  // The copies the store still owes, as the desk keeps them: the sender keeps the text, the
  // copy forgets it once filed (here before the command ends, so the child lives through it;
  // the desk files it on a thread of its own, the steps are the same).
  static SentCopyServices copy_services(db::Db& db) {
    return forgetting_in_store(default_sent_copy_services(),
                               [&db] { return std::shared_ptr<db::Db>(std::shared_ptr<void>(), &db); });
  }

  // The user's Send: the desk's own hooks.
  const CrashHarness::Scenario send_ = [this] {
    db::Db db(db::open_store(dir_.data_dir()));
    SendHooks hooks = default_send_hooks();
    hooks.services.pending =
        pending_copies_in_store([&db] { return std::shared_ptr<db::Db>(std::shared_ptr<void>(), &db); });
    hooks.services.file_sent_copy = [copy = copy_services(db)](const SendAccount& account,
                                                               std::shared_ptr<const std::string> text) {
      save_to_sent(account, *text, copy);
    };
    testkit::TestApp app;
    db::SendInput input;
    input.account_id = kAccount;
    input.to = "Buyer <buyer@farm.test>, second@farm.test";
    input.subject = "Order 12";
    input.body = "Twelve crates, please.";
    input.attachments = {{"order.txt", "text/plain", std::string(40000, 'A')}};
    const std::string id = send_message(hooks, db, app, input);
    CrashHarness::note("answered " + id);
  };

  // The next start: the notices of what the closed desk never answered, then its owed copies.
  const CrashHarness::Scenario start_ = [this] {
    db::Db db(db::open_store(dir_.data_dir()));
    const LeftBehind left = db::lock_db(db, take_left_behind);
    for (const std::string& notice : left.notices) CrashHarness::note(notice);
    for (const std::string& notice : keep_unsent_as_drafts(db, left.unsent)) CrashHarness::note(notice);
    refile_pending_copies(
        db, left.last_copy_id, [](db::Connection& conn, std::int64_t id) { return load_account(conn, id); },
        copy_services(db));
  };

  // The Message-IDs of the mails the server took since delivery number `from`.
  std::set<std::string> delivered_since(std::size_t from) const {
    std::set<std::string> out;
    const std::vector<testkit::SmtpDelivery> all = relay_.deliveries();
    for (std::size_t i = from; i < all.size(); ++i) out.insert(read_message_id(all[i].message));
    return out;
  }
};

TEST_F(SendCrash, KilledAtAnyStepNothingGoesOutTwiceAndTheNextStartFilesEveryCopyOnce) {
  const CrashRun whole = CrashHarness::run(send_);
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(relay_.accepted(), 1u);
  ASSERT_EQ(sent_copies().size(), 1u);
  // The outcome of a mail stopped between its end of data and the server's answer is unknown: the
  // notice never claims it went, whatever Sent holds.
  const std::string notice =
      "A message to buyer@farm.test may not have arrived: TavenoDesk closed while sending it. Its copy in "
      "Sent does not tell whether it went out; check with buyer@farm.test before sending it again.";
  const std::string not_sent =
      "A message to buyer@farm.test was not sent: TavenoDesk closed before it went out. It is kept in "
      "Drafts; send it from there.";
  std::size_t marked_not_taken = 0;  // kills after the copy's mark, before the server took the mail
  std::size_t cut_off = 0;           // kills after the copy was kept, before its mark

  std::size_t network = 0;
  std::size_t before = 0;     // mails taken before the attempt that is killed
  std::size_t delivered = 0;  // deliveries (one per recipient) before it
  CrashHarness::kill_at_every_step(
      [&] {
        dovecot_.doveadm({"expunge", "-u", Dovecot::user(), "mailbox", "Sent", "all"});
        db::open_store(dir_.data_dir()).exec("DELETE FROM drafts");
        before = relay_.accepted();
        delivered = relay_.deliveries().size();
      },
      send_,
      [&](std::size_t, const CrashRun& killed) {
        if (killed.stopped_at == core::StepKind::Network) ++network;
        const std::string where = describe_stop(killed);
        ASSERT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        const bool answered = !killed.notes.empty() && killed.notes.back().starts_with("answered ");
        // Whether the killed send had its copy marked at the end of its data.
        const bool marked = [&] {
          db::Connection conn = db::open_store(dir_.data_dir());
          db::Statement s = conn.prepare(
              "SELECT COUNT(*) FROM pending_sent_copies WHERE filed = 0 AND id NOT IN (SELECT copy_id FROM "
              "pending_copy_sending)");
          return s.step() && s.column_int(0) > 0;
        }();
        // Whether it was kept and stopped before its mark: nobody can have received it.
        const bool kept_unsent = [&] {
          db::Connection conn = db::open_store(dir_.data_dir());
          db::Statement s = conn.prepare("SELECT COUNT(*) FROM pending_copy_sending");
          return s.step() && s.column_int(0) > 0;
        }();

        // The desk starts again: what it files and whom it tells.
        const CrashRun start = CrashHarness::run(start_);
        ASSERT_EQ(start.error, "") << where;
        const bool noticed = std::find(start.notes.begin(), start.notes.end(), notice) != start.notes.end();
        const bool told_not_sent =
            std::find(start.notes.begin(), start.notes.end(), not_sent) != start.notes.end();
        EXPECT_LE(start.notes.size(), 1u) << where;
        if (answered) {
          EXPECT_FALSE(noticed || told_not_sent) << where;
        }
        EXPECT_EQ(told_not_sent, kept_unsent) << where;
        const std::multiset<std::string> filed = sent_copies();
        // The unsent mail is in Drafts as the person wrote it, files and all.
        {
          db::Connection conn = db::open_store(dir_.data_dir());
          db::Statement drafts = conn.prepare(
              "SELECT to_addrs, subject, body, attachments_json LIKE '%order.txt%' FROM drafts ORDER BY id");
          std::vector<std::string> rows;
          while (drafts.step())
            rows.push_back(drafts.column_text(0) + "|" + drafts.column_text(1) + "|" + drafts.column_text(2) +
                           "|" + std::to_string(drafts.column_int(3)));
          EXPECT_EQ(rows, kept_unsent
                              ? std::vector<std::string>{"Buyer <buyer@farm.test>, second@farm.test|Order "
                                                         "12|Twelve crates, please.|1"}
                              : std::vector<std::string>{})
              << where;
          db::Statement left = conn.prepare("SELECT COUNT(*) FROM pending_copy_sending");
          ASSERT_TRUE(left.step());
          EXPECT_EQ(left.column_int(0), 0) << where;
        }
        if (kept_unsent) ++cut_off;

        // The user sends again. The server may still be handing the killed attempt's mail on when
        // the kill is seen, so its deliveries are counted once this send is through.
        const CrashRun again = CrashHarness::run(send_);
        ASSERT_EQ(again.error, "") << where;
        ASSERT_FALSE(again.notes.empty()) << where;
        const std::string again_id = again.notes.back().substr(std::string("answered ").size());
        std::set<std::string> by_killed = delivered_since(delivered);
        ASSERT_EQ(by_killed.erase(again_id), 1u) << where;
        EXPECT_EQ(relay_.accepted() - before, by_killed.size() + 1) << where;
        EXPECT_LE(by_killed.size(), 1u) << "more deliveries than attempts, killed before " << where;
        if (!by_killed.empty()) {
          EXPECT_TRUE(answered || noticed) << "a delivery nobody was told of, " << where;
        }
        if (marked && by_killed.empty() && !answered) {
          ++marked_not_taken;
          EXPECT_TRUE(noticed) << "a copy filed for a mail the server never took, untold, " << where;
        }
        if (told_not_sent) {
          EXPECT_TRUE(by_killed.empty()) << "told it was not sent, yet it was delivered, " << where;
        }
        for (const std::string& note : start.notes)
          EXPECT_TRUE(note == notice || note == not_sent) << note << ", " << where;
        // After the start every mail the server took has its one copy in Sent, and a copy
        // without a delivery stands only where the person was told the mail may have gone.
        for (const std::string& id : by_killed) EXPECT_EQ(filed.count(id), 1u) << where;
        if (!noticed) {
          EXPECT_LE(filed.size(), by_killed.size()) << where;
        }
        EXPECT_LE(filed.size(), 1u) << where;
        const std::multiset<std::string> copies = sent_copies();
        EXPECT_EQ(copies.count(again_id), 1u) << where;
        for (const std::string& id : copies) EXPECT_EQ(copies.count(id), 1u) << id << ", " << where;
        // Nothing is owed once both runs are done but, at most, a filed copy's row kept until
        // the next start.
        db::Connection conn = db::open_store(dir_.data_dir());
        db::Statement owed = conn.prepare("SELECT COUNT(*) FROM pending_sent_copies WHERE filed = 0");
        ASSERT_TRUE(owed.step());
        EXPECT_EQ(owed.column_int(0), 0) << where;
      });
  EXPECT_GT(network, 10u);
  EXPECT_GE(marked_not_taken, 1u);  // the kill between the mark and the final "." was made
  EXPECT_GE(cut_off, 1u);           // and kills between the kept copy and its mark
}

}  // namespace
}  // namespace taveno::mail::compose
