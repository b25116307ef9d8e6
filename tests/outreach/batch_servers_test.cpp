// Batch drafts handed to real servers: a send through the kit's SMTP relay into the world's
// mailbox with its Sent copy in Dovecot and its engine-link row, and a mail server that goes
// silent inside DATA while the batch list still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "accounts/secrets.hpp"
#include "batch_desk.hpp"
#include "core/base64.hpp"
#include "mail/compose/mime_writer.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/batch_sending.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::kMonday;
using testing::Rows;
using testkit::Dovecot;

constexpr std::int64_t kOpen = kMonday + 9 * 3600;  // Monday 10:00 at UTC+01:00

class BatchServers : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    hooks_ = mail::compose::default_send_hooks();
    hooks_.has_engine_grant = [] { return true; };
    desk_.clock->set_wall_seconds(kOpen);
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  void add_account(std::uint16_t smtp_port) {
    desk_.exec(testing::loopback_account_insert(Dovecot::user(), dovecot_.port(), smtp_port));
  }
  // An approved one-draft batch to `to`; answers the draft id.
  std::int64_t approved(const std::string& to, const std::string& attachments = "[]") {
    const std::int64_t draft = desk_.draft(to, "Samples for you", "Hi,\n\nOur autumn list.", 1, attachments);
    const std::int64_t batch = desk_.batch({{draft, to, "Samples for you", kMonday - 86400}});
    desk_.ok("batch_approve", {{"batchId", batch}, {"keep", {draft}}});
    return draft;
  }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  BatchDesk desk_;
  Dovecot dovecot_;
  mail::compose::SendHooks hooks_;
};

TEST_F(BatchServers, ADraftGoesThroughTheRelayToTheWorldWithItsCopyAndEngineRow) {
  testkit::SmtpRelay relay(dovecot_);
  add_account(relay.starttls_port());
  const std::string pdf = "[{\"filename\":\"Invoice 2231.pdf\",\"mime\":\"application/pdf\",\"data_b64\":\"" +
                          core::base64_encode("%PDF-1.4 samples") + "\"}]";
  const std::int64_t draft = approved("buyer@farm.test", pdf);
  // The Sent copy is filed on a task of its own; the server is read once that task says the copy
  // is in. Reading it while the task creates the folder races Dovecot's own tools against its
  // IMAP process on the folder list's lock.
  std::promise<void> filed;
  std::future<void> copy_filed = filed.get_future();
  mail::compose::SentCopyServices copy = mail::compose::default_sent_copy_services();
  copy.forget = [&filed](std::int64_t, const std::string&) { filed.set_value(); };
  hooks_.services.file_sent_copy = [copy](const mail::compose::SendAccount& account,
                                          std::shared_ptr<const std::string> text) {
    mail::compose::spawn_save_to_sent(account, std::move(text), copy);
  };

  run_batch_step(hooks_, *desk_.store, *desk_.app, kOpen);

  const auto delivered = relay.wait_deliveries(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].recipient, "buyer@farm.test");
  const std::string message_id = mail::compose::read_message_id(delivered[0].message);
  // The buyer has it; the desk's own INBOX never sees its own send.
  EXPECT_EQ(dovecot_.uids("INBOX", "all", Dovecot::outside_user()).size(), 1u);
  EXPECT_TRUE(dovecot_.uids("INBOX").empty());
  const std::string id = std::to_string(draft);
  EXPECT_EQ(
      desk_.select("SELECT state, message_id, mailbox, sent_at FROM send_batch_items WHERE draft_id = " + id),
      (Rows{"sent|" + message_id + "|" + Dovecot::user() + "|" + std::to_string(kOpen)}));
  EXPECT_EQ(desk_.select("SELECT outcome, message_id FROM drafts_gone WHERE id = " + id),
            (Rows{"sent|" + message_id}));
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM drafts WHERE id = " + id), (Rows{"0"}));
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM send_handovers"), (Rows{"0"}));
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM engine_link_queue"), (Rows{"1"}));
  ASSERT_EQ(copy_filed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no Sent copy filed";
  const std::vector<std::uint32_t> sent = dovecot_.uids("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(dovecot_.text("Sent", sent[0]).find(message_id), std::string::npos);
}

TEST_F(BatchServers, TheBatchListAnswersWhileAServerHangsInData) {
  testkit::FakeSmtpOptions silent;
  silent.stall = testkit::SmtpStall::InData;
  auto server = std::make_unique<testkit::FakeSmtpServer>(silent);
  add_account(server->port());
  const std::int64_t draft = approved("slow@farm.test");

  std::thread step([&] { run_batch_step(hooks_, *desk_.store, *desk_.app, kOpen); });
  bool in_data = false;
  for (int i = 0; i < 400 && !in_data; ++i) {
    for (const std::string& line : server->commands()) in_data = in_data || line == "DATA";
    if (!in_data) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(in_data);

  auto listed = std::async(std::launch::async, [&] { return desk_.call("batches_list"); });
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "batches_list waited for the hung send";
  const testkit::Outcome out = listed.get();
  ASSERT_TRUE(out.ok) << out.text;
  const auto batches = nlohmann::json::parse(out.text);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["items"][0]["state"], "pending");
  EXPECT_TRUE(server->messages().empty());

  // The server drops the connection: the draft is skipped with the refusal and stays in Drafts.
  server.reset();
  step.join();
  const Rows reason =
      desk_.select("SELECT state, reason FROM send_batch_items WHERE draft_id = " + std::to_string(draft));
  ASSERT_EQ(reason.size(), 1u);
  EXPECT_TRUE(reason[0].starts_with("skipped|the mail server refused it (")) << reason[0];
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM drafts WHERE id = " + std::to_string(draft)), (Rows{"1"}));
}

}  // namespace
}  // namespace taveno::outreach
