// One sent mail on its whole way to TavenoEngine: send_message through the kit's SMTP server with
// the grant stored, the queue row and the wake-up, the worker's call at the SDK engine within a
// moment, the row recorded, counted by engine_status and shown by engine_link_for_message.
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatch_harness.hpp"
#include "core/base64.hpp"
#include "engine/link_queue.hpp"
#include "engine/link_status.hpp"
#include "engine/link_worker.hpp"
#include "engine/sdk_engine.hpp"
#include "engine/worker_fixture.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/lists/engine_mark.hpp"
#include "support/recording_credentials.hpp"
#include "support/smtp_server.hpp"

namespace taveno::engine {
namespace {

using namespace std::chrono_literals;

class EngineEndToEnd : public testing::EngineDesk {};

TEST_F(EngineEndToEnd, ASentProFormaIsRecorded) {
  testing::SdkEngine sdk(dir.root(), {});
  // The SDK engine must know the token in advance, so the token endpoint is pinned to the same
  // text that issue() registers.
  world.tokens.fixed_access = "at-e2e";
  sdk.issue("at-e2e");
  world.connect();

  testkit::FakeSmtpServer smtp;
  testkit::ScopedCredentials credentials;
  credentials->on_password = [](const mail::compose::SendAccount&) { return std::string("pw"); };
  mail::compose::SendHooks hooks = mail::compose::default_send_hooks();
  // The account comes from here and not from the store, which points the real SMTP client at the
  // loopback server's port.
  hooks.load_account = [&smtp](db::Connection&, std::int64_t) {
    mail::compose::SendAccount a;
    a.id = 4;
    a.name = "Ann";
    a.email = "ann@shop.test";
    a.smtp_host = "127.0.0.1";
    a.smtp_port = smtp.port();
    return a;
  };
  hooks.services.file_sent_copy = [](const mail::compose::SendAccount&, std::shared_ptr<const std::string>) {
  };
  hooks.mark_thread_replied = [](core::AppHandle&, std::int64_t, const std::string&) {};
  hooks.spawn_sent_sync_after_send = [](core::AppHandle&, std::int64_t) {};
  hooks.has_engine_grant = [] { return has_engine_grant(); };  // as the desk publishes it

  auto app = std::make_shared<testkit::TestApp>();
  app->registry.manage(store);
  // The lambda holds its own shared_ptr, so the app lives as long as the worker thread.
  std::thread loop([app] { run_engine_link_queue(*app); });
  // The worker sleeps before its first pass. Waiting for that sleep ensures that the 20 s advance
  // moves the clock past a deadline already set.
  ASSERT_TRUE(clock->wait_for_sleep_calls(1));
  clock->advance(20s);
  // This pass finds an empty queue. The clock is not moved again, so the second pass has to come
  // from the wake-up given by the send.
  ASSERT_TRUE(engine_link_loop().wait_for_pass_end(1));

  db::SendInput in;
  in.account_id = 4;
  in.to = "Bob <Bob@Farm.test>";
  in.subject = "Your pro forma";
  in.body = "Attached.";
  db::AttachmentInput pdf;
  pdf.filename = "PI-12-2024.pdf";
  pdf.mime = "application/pdf";
  pdf.data_b64 = core::base64_encode("%PDF-1.4\n");
  in.attachments.push_back(pdf);
  const std::string message_id = mail::compose::send_message(hooks, *store, *app, in);

  ASSERT_TRUE(engine_link_loop().wait_for_pass_end(2));
  ASSERT_EQ(sdk.called_ids().size(), 1u);
  const nlohmann::json args = sdk.calls()[0]["arguments"];
  // The reference comes from the file name, as the subject holds none; the address is stored in
  // lower case.
  EXPECT_EQ(args["refs"], nlohmann::json::array({"PI-12-2024"}));
  EXPECT_EQ(args["to"], nlohmann::json::array({"bob@farm.test"}));
  EXPECT_EQ(rows("SELECT state FROM engine_link_queue"), std::vector<std::string>{"recorded"});
  EXPECT_EQ(engine_status_parts(*store).recorded, 1);
  const std::optional<mail::lists::EngineMark> mark =
      mail::lists::engine_link_for_message(*store, message_id);
  ASSERT_TRUE(mark);
  // The engine answers with "R-" plus the id it was sent, so the mark proves that its reply was
  // stored and is found by the Message-ID send_message returned.
  EXPECT_EQ(*mark, (mail::lists::EngineMark{"recorded", {"R-" + args["message_id"].get<std::string>()}}));

  // Stop is set before the signal so that the woken worker sees it; the other way round it could
  // go back to sleep on a clock nobody advances, and join() would hang.
  engine_link_loop().stop = true;
  engine_link_wake().signal();
  loop.join();
}

}  // namespace
}  // namespace taveno::engine
