// The desk's published send hooks: every sender that reads them queues sent mail carrying a trade
// document for TavenoEngine while the desk holds the engine grant, and nothing otherwise.
#include "app/desktop_hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "accounts/secrets.hpp"
#include "app/gtk_desktop.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "engine/grant.hpp"
#include "mail/compose/send_command.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::engine {
namespace {

TEST(DeskSendHooks, SentMailIsQueuedForTheEngineOnlyWhileConnected) {
  testkit::TempDataDir dir;
  auto secrets = std::make_shared<testkit::MemoryCredentialStore>();
  // The grant is kept in the installed credential store, so this in-memory one must be in place
  // before anything asks for a grant.
  accounts::install_credential_store(secrets);
  std::filesystem::create_directories(dir.data_dir());
  db::Connection conn = db::open_store(dir.data_dir());
  db::init_schema(conn);
  auto store = std::make_shared<db::Db>(std::move(conn));
  auto desk = std::make_shared<app::DeskApp>();
  desk->state().manage(store);
  app::publish_send_hooks(desk);
  // One hooks object serves all three sends below, so the changing result shows that the grant is
  // looked up at each send and not fixed when the hooks were published.
  const std::shared_ptr<mail::compose::SendHooks> hooks = desk->state().get<mail::compose::SendHooks>();
  ASSERT_TRUE(hooks);

  mail::compose::OutgoingMail mail;
  mail.to = "Bob <bob@farm.test>";
  mail.subject = "Your pro forma";
  // The file name alone makes this mail a trade document, leaving the grant as the one thing that
  // varies.
  mail.attachments = {{"PI-12-2024.pdf", "application/pdf", "JVBERi0="}};
  auto queued = [&] {
    return db::lock_db(*store, [](db::Connection& c) {
      db::Statement s = c.prepare("SELECT COUNT(*) FROM engine_link_queue");
      s.step();
      return s.column_int(0);
    });
  };
  // Each send has its own Message-ID, because the queue keeps one row per id and a repeated one
  // would leave the count unchanged whatever the grant.
  mail::compose::queue_sent_mail_for_engine(*hooks, *store, 1, "<before@desk.test>", mail);
  EXPECT_EQ(queued(), 0);
  store_engine_grant(Grant{"client-1", "rt-0", "https://auth.test/token"});
  mail::compose::queue_sent_mail_for_engine(*hooks, *store, 1, "<after@desk.test>", mail);
  EXPECT_EQ(queued(), 1);
  forget_engine_grant();
  mail::compose::queue_sent_mail_for_engine(*hooks, *store, 1, "<gone@desk.test>", mail);
  // Still 1: forgetting the grant stops new rows but does not remove the one already queued.
  EXPECT_EQ(queued(), 1);
  accounts::install_credential_store(nullptr);
}

}  // namespace
}  // namespace taveno::engine
