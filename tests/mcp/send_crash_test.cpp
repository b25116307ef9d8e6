// The AI's confirmed send killed part-way, against Dovecot and the kit's SMTP server that delivers
// into it. For every store write and network step of one confirmed send_draft, a desk killed just
// before it, then started again and asked to send the same draft: no more mail reaches the server
// than the person confirmed, a draft never leaves Drafts unless its mail went out, and a mail the
// server took just before the kill leaves its draft a draft that goes out again only after a
// second "Send it".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/compose/send_command.hpp"
#include "mcp/dispatcher.hpp"
#include "platform/confirm_dialog.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::mcp {
namespace {

using testkit::CrashHarness;
using testkit::CrashRun;
using testkit::Dovecot;

constexpr std::int64_t kDraft = 1;

// The person in a child desk: every box they are shown and every "Send it" they press is noted
// for the parent, so a kill cannot hide a confirmation.
class NotingPerson final : public platform::ConfirmDialog {
 public:
  explicit NotingPerson(bool yes) : yes_(yes) {}
  std::optional<bool> confirm(const std::string&, const std::string&, const std::string&,
                              const std::string&) override {
    CrashHarness::note(yes_ ? "confirmed" : "declined");
    return yes_;
  }

 private:
  bool yes_;
};

std::size_t count_notes(const CrashRun& run, const std::string& line) {
  return static_cast<std::size_t>(std::count(run.notes.begin(), run.notes.end(), line));
}

class SendCrash : public ::testing::Test {
 protected:
  SendCrash() {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
  }
  ~SendCrash() override { accounts::install_credential_store(nullptr); }

  std::filesystem::path store_file() const { return dir_.data_dir() / db::kStoreFileName; }

  // A fresh store: the mailbox sending through the relay, one AI draft and sending switched on.
  void prepare() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_.data_dir(), ignored);
    std::filesystem::create_directories(dir_.data_dir());
    db::Connection c = db::open_store(dir_.data_dir());
    db::init_schema(c);
    c.exec(
        "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) "
        "VALUES (1, 'Shop', '" +
        Dovecot::user() + "', '127.0.0.1', " + std::to_string(dovecot_.port()) + ", '127.0.0.1', " +
        std::to_string(relay_.starttls_port()) + ", '" + Dovecot::user() + "')");
    mail::compose::ensure_drafts_table(c);
    c.exec("INSERT INTO drafts (id, account_id, to_addrs, subject, body, attachments_json, author) VALUES (" +
           std::to_string(kDraft) + ", 1, 'Buyer <buyer@farm.test>', 'Offer', 'Our offer.', '[]', 'mcp')");
    c.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('mcp_send_enabled', '1')");
    from_ = relay_.deliveries().size();
  }

  // One send_draft of the draft on a desk started on the store as it stands, the person
  // answering `yes`. The end of the mail's data is noted: from there on the server may hold it.
  CrashHarness::Scenario send_draft(bool yes) const {
    return [this, yes] {
      auto app = std::make_shared<testkit::TestApp>();
      app->registry.manage(std::make_shared<db::Db>(db::open_store(dir_.data_dir())));
      auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
      hooks->services.file_sent_copy = nullptr;  // its own background connection, not this road's
      hooks->services.at_end_of_data = [](const std::string&) { CrashHarness::note("end of data"); };
      app->registry.manage(hooks);
      app->registry.manage(std::make_shared<platform::SendConfirmation>(
          platform::SendConfirmation{std::make_shared<NotingPerson>(yes), nullptr}));
      const ToolOutcome out = call_mcp_tool(*app, "send_draft", {{"draft_id", kDraft}});
      CrashHarness::note("answer " + out.text());
    };
  }

  // Deliveries since the last prepare(). After a kill that fell after the end of the data the
  // server may still be taking the mail in; it is given a moment to finish.
  std::size_t delivered(bool may_be_arriving = false) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (may_be_arriving && relay_.deliveries().size() == from_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return relay_.deliveries().size() - from_;
  }

  std::int64_t query(const std::string& sql) const {
    db::Connection c = db::open_store(dir_.data_dir());
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_int(0) : -1;
  }
  bool still_a_draft() const {
    return query("SELECT COUNT(*) FROM drafts WHERE id = " + std::to_string(kDraft)) == 1;
  }
  std::int64_t recorded_sent() const {
    return query("SELECT COUNT(*) FROM drafts_gone WHERE outcome = 'sent' AND id = " +
                 std::to_string(kDraft));
  }

  testkit::TempDataDir dir_;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  std::size_t from_ = 0;
};

TEST_F(SendCrash, KilledAtEveryStepNoMoreGoesOutThanThePersonConfirmed) {
  // Uninterrupted: one box, one delivery, the draft recorded as sent and gone.
  prepare();
  const CrashRun whole = CrashHarness::run(send_draft(true));
  ASSERT_TRUE(whole.finished) << whole.error;
  EXPECT_EQ(count_notes(whole, "confirmed"), 1u);
  EXPECT_EQ(delivered(), 1u);
  EXPECT_FALSE(still_a_draft());
  EXPECT_EQ(recorded_sent(), 1);

  std::size_t network = 0, taken_then_killed = 0;
  std::string taken_at;
  const std::size_t kills = CrashHarness::kill_at_every_step(
      [&] { prepare(); }, send_draft(true),
      [&](std::size_t, const CrashRun& killed) {
        const std::string where = describe_stop(killed);
        if (killed.stopped_at == core::StepKind::Network) ++network;
        ASSERT_EQ(testkit::store_integrity(store_file()), "ok") << where;
        std::size_t confirmations = count_notes(killed, "confirmed");
        const bool data_ended = count_notes(killed, "end of data") == 1;
        const std::size_t after_kill = delivered(data_ended);
        EXPECT_LE(after_kill, confirmations) << where;
        // A draft leaves Drafts only together with the record of its delivery.
        if (!still_a_draft()) {
          EXPECT_EQ(after_kill, 1u) << where;
          EXPECT_EQ(recorded_sent(), 1) << where;
        } else {
          EXPECT_EQ(recorded_sent(), 0) << "recorded as sent but still a draft, " << where;
        }

        if (still_a_draft() && after_kill == 1) {
          // The server took it, the desk never learnt so: still a draft, and it goes out again
          // only when the person presses "Send it" once more.
          ++taken_then_killed;
          taken_at += (taken_at.empty() ? "" : ", ") + where;
          const CrashRun no = CrashHarness::run(send_draft(false));
          ASSERT_TRUE(no.finished) << where << ": " << no.error;
          EXPECT_EQ(count_notes(no, "declined"), 1u) << where;
          EXPECT_EQ(delivered(), 1u) << where;
          EXPECT_TRUE(still_a_draft()) << where;
        }
        // The next desk's send of the same draft.
        const CrashRun again = CrashHarness::run(send_draft(true));
        ASSERT_TRUE(again.finished) << where << ": " << again.error;
        confirmations += count_notes(again, "confirmed");
        const std::size_t total = delivered();
        EXPECT_LE(total, confirmations) << where;
        EXPECT_FALSE(still_a_draft()) << where;
        EXPECT_EQ(recorded_sent(), 1) << where;
        if (after_kill == 1 && count_notes(again, "confirmed") == 0) {
          // Gone and recorded before the kill: the repeated send answers what became of it.
          EXPECT_EQ(total, 1u) << where;
          const bool fate = std::any_of(again.notes.begin(), again.notes.end(), [](const std::string& n) {
            return n.starts_with("answer Draft 1 was sent at ");
          });
          EXPECT_TRUE(fate) << where;
        } else {
          EXPECT_EQ(total, after_kill + 1) << where;
        }
        EXPECT_EQ(testkit::store_integrity(store_file()), "ok") << where;
      });
  EXPECT_GT(kills, 10u);
  EXPECT_GT(network, 5u);
  EXPECT_GT(taken_then_killed, 0u) << "no kill fell between the server taking the mail and its record";
  RecordProperty("taken_then_killed", taken_at);
}

}  // namespace
}  // namespace taveno::mcp
