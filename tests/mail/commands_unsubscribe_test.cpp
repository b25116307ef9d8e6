// Unsubscribe through the desk's real command table: the mail road through a real SMTP server
// that delivers into a private Dovecot (and a scripted one that refuses), the web road through a
// recording link opener, and the reading of mailto: links that must never reach more than one
// plain address.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/app_error.hpp"
#include "core/state_registry.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/compose/unsubscribe.hpp"
#include "services/open_external.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "support/recording_opener.hpp"
#include "support/smtp_server.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::compose {
namespace {

using nlohmann::json;
using sync::testing::SyncStore;
using testkit::Dovecot;

TEST(UnsubscribeLink, QueryGivesSubjectAndBodyDecoded) {
  struct Case {
    const char* link;  // after "mailto:"
    UnsubscribeMail mail;
  };
  const Case cases[] = {
      {"u@l.example", {"u@l.example", "unsubscribe", "unsubscribe"}},
      {"u@l.example?subject=stop+me&body=please+remove+me", {"u@l.example", "stop me", "please remove me"}},
      {"u@l.example?SUBJECT=x&cc=a@b&to=c@d&Body", {"u@l.example", "x", "unsubscribe"}},
      {"u@l.example?subject=&subject=later", {"u@l.example", "later", "unsubscribe"}},
      {"u@l.example?subject=", {"u@l.example", "", "unsubscribe"}},
      {"u@l.example?subject=unsubscribe%20123&body=id%3D7%0D%0Aok",
       {"u@l.example", "unsubscribe 123", "id=7\r\nok"}},
      {"u@l.example?subject=%2B", {"u@l.example", "+", "unsubscribe"}},
      {"u@l.example?subject=%E2%9C%93", {"u@l.example", "\u2713", "unsubscribe"}},
      {"u@l.example?subject=%zz%4", {"u@l.example", "%zz%4", "unsubscribe"}},
      {"u@l.example?subject=a%FFb", {"u@l.example", "a\uFFFDb", "unsubscribe"}},
      {"list%2Bunsub@l.example", {"list+unsub@l.example", "unsubscribe", "unsubscribe"}},
      {"  u@l.example  ?subject=x", {"u@l.example", "x", "unsubscribe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_unsubscribe_mailto(c.link), c.mail) << c.link;
}

class Unsubscribe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    ASSERT_TRUE(app_->registry.manage<platform::Opener>(opener_));
    // The desk's own send hooks, published as app/ does, with a copy that says when it is in.
    auto hooks = std::make_shared<SendHooks>(default_send_hooks());
    SentCopyServices copy = default_sent_copy_services();
    copy.forget = [filed = filed_](std::int64_t, const std::string&) {
      {
        std::lock_guard lock(filed->mu);
        ++filed->count;
      }
      filed->changed.notify_all();
    };
    hooks->services.file_sent_copy = [copy](const SendAccount& account,
                                            std::shared_ptr<const std::string> text) {
      spawn_save_to_sent(account, std::move(text), copy);
    };
    ASSERT_TRUE(app_->registry.manage(hooks));
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    use_smtp_port(relay_.starttls_port());
  }

  void use_smtp_port(std::uint16_t port) {
    store_.exec_bound("UPDATE accounts SET smtp_port = ?1 WHERE id = 1", static_cast<std::int64_t>(port));
  }
  // A message holding `link` (NULL when none); answers its id.
  std::int64_t message(std::optional<std::string> link) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, subject, snippet, unsubscribe) VALUES (1, 'INBOX', "
        "(SELECT COALESCE(MAX(uid),0)+1 FROM messages), 's', 's', ?1)",
        link);
    return store_.query_int("SELECT MAX(id) FROM messages");
  }
  testkit::Outcome call(std::int64_t id) { return testkit::call_command("unsubscribe", {{"id", id}}, app_); }
  testkit::Outcome call(const std::optional<std::string>& link) { return call(message(link)); }

  // The Sent copy is filed on a task of its own after the send answers; Sent is read once `n`
  // copies say they are in, so none outlives the test's servers. Reading it while a task creates
  // the folder races Dovecot's own tools against its IMAP process on the folder list's lock.
  std::size_t sent_copies(std::size_t n) {
    std::unique_lock lock(filed_->mu);
    filed_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return filed_->count >= n; });
    lock.unlock();
    return server_.uids("Sent").size();
  }

  Dovecot server_;
  testkit::SmtpRelay relay_{server_};
  SyncStore store_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
  std::shared_ptr<testkit::RecordingOpener> opener_ = std::make_shared<testkit::RecordingOpener>();
  // Shared with the copy tasks, which may end after the test.
  struct Filed {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  std::shared_ptr<Filed> filed_ = std::make_shared<Filed>();
};

TEST_F(Unsubscribe, AMailLinkSendsOneMailFromTheMessagesAccountWithASentCopy) {
  const testkit::Outcome out = call("mailto:u@l.example?subject=stop+me&body=please+remove+me%0D%0Anow");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, R"("sent")");
  const std::vector<testkit::SmtpDelivery> delivered = relay_.wait_deliveries(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].recipient, "u@l.example");
  EXPECT_EQ(delivered[0].mail_from, Dovecot::user());
  EXPECT_NE(delivered[0].message.find("\r\nSubject: stop me\r\n"), std::string::npos) << delivered[0].message;
  EXPECT_NE(delivered[0].message.find("\r\n\r\nplease remove me\r\nnow"), std::string::npos)
      << delivered[0].message;
  EXPECT_EQ(sent_copies(1), 1u);

  ASSERT_EQ(call("mailto:list%2Bunsub@l.example").text, R"("sent")");
  EXPECT_EQ(relay_.wait_deliveries(2).at(1).recipient, "list+unsub@l.example");
  EXPECT_EQ(sent_copies(2), 2u);
  EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(Unsubscribe, AddressesThatAreNotOnePlainAddressAreRefusedBeforeAnyConnection) {
  for (const char* link : {"mailto:a@x.example,b@y.example", "mailto:?subject=x", "mailto:u%40l.example",
                           "mailto:a@b@c", "mailto:a%20b@l.example", "mailto:a%0D%0Ab@l.example",
                           "mailto:a%zz@l.example", "MAILTO:", "mailto:Ann <a@l.example>"}) {
    EXPECT_EQ(call(std::string(link)).text, json(kBadUnsubscribeAddress).dump()) << link;
  }
  EXPECT_EQ(relay_.accepted(), 0u);
  EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(Unsubscribe, OtherLinksAreOpenedAndOnlyWebMailAndPhoneLinksAtThat) {
  for (const char* link : {"Mailto:u@l.example", "https://l.example/u?id=1&x=%20"}) {
    EXPECT_EQ(call(std::string("  ") + link + " ").text, R"("opened")") << link;
  }
  EXPECT_EQ(opener_->opened(),
            (std::vector<std::string>{"Mailto:u@l.example", "https://l.example/u?id=1&x=%20"}));

  EXPECT_EQ(call(std::string("ftp://x")).text, json(services::kOpenExternalRefusal).dump());
  EXPECT_NE(SyncStore::debug_log().find("open_external refused a ftp url"), std::string::npos);
  opener_->fail_with("No application is registered as handling this file");
  EXPECT_EQ(call(std::string("https://l.example/u")).text,
            json("No application is registered as handling this file").dump());
  EXPECT_EQ(opener_->opened().size(), 3u);
  EXPECT_EQ(relay_.accepted(), 0u);
}

TEST_F(Unsubscribe, FailuresAnswerTheirTexts) {
  for (const std::optional<std::string>& link :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EXPECT_EQ(call(link).text, json(kNoUnsubscribeAddress).dump());
  }
  EXPECT_EQ(call(std::int64_t{999}).text, R"("database error: Query returned no rows")");
  const std::int64_t orphan = message("mailto:u@l.example");
  // Its account gone from under it (the store normally takes the mail along).
  db::lock_db(store_.db(), [&](db::Connection& conn) {
    conn.exec("PRAGMA foreign_keys = OFF; UPDATE messages SET account_id = 7 WHERE id = " +
              std::to_string(orphan) + "; PRAGMA foreign_keys = ON");
  });
  EXPECT_EQ(call(orphan).text, R"("database error: Query returned no rows")");

  testkit::FakeSmtpOptions refusing;
  refusing.refuse_rcpt = "u@l.example";
  testkit::FakeSmtpServer fake(refusing);
  use_smtp_port(fake.port());
  const testkit::Outcome out = call("mailto:u@l.example");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text.rfind("\"smtp error: ", 0), 0u) << out.text;
  // The copy is started only for a mail the server took, so none can be on its way.
  EXPECT_TRUE(server_.uids("Sent").empty());
}

}  // namespace
}  // namespace taveno::mail::compose
