// Out-of-office replies: sent through a real SMTP server into Dovecot (counted there), refused by
// the fake one, with the header lines read from Dovecot and time from a fake clock.
#include "mail/sync/ooo_replies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/input_records.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/message/source_fetch.hpp"
#include "mail/sync/folder_sync.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "support/smtp_server.hpp"
#include "sync_mail_fixture.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::mail_from;
using testing::SyncStore;
using testkit::Dovecot;

// Unix seconds. SetUp stores this as the account's created_at and then puts the clock one day past
// it, so mail can be dated on either side of the account's start.
constexpr std::int64_t kAccountAdded = 1'796'000'000;  // early December 2026
constexpr std::int64_t kDay = 86'400;

// The desk's sender, with the Sent copy filed before the send returns, so no copy is still being
// written when a test's servers stop.
compose::SendServices inline_filing() {
  // These hooks are copied by value into the lambda below, because the returned services outlive
  // this function's locals.
  compose::SentCopyServices copy;
  copy.connect_imap = [](const compose::SendAccount& account) { return connect_imap(account); };
  copy.find_sent_folder = [](imap::ImapClient& client) { return find_sent_folder(client); };
  compose::SendServices services = compose::default_send_hooks().services;
  // Replaces one hook of the default services; the rest stay as the product sets them. The copy is
  // written inside the call, so a test may count the Sent folder once the reply has gone out.
  services.file_sent_copy = [copy](const compose::SendAccount& account,
                                   std::shared_ptr<const std::string> text) {
    compose::save_to_sent(account, *text, copy);
  };
  return services;
}

// Stands in for the IMAP header read when a test calls reply() directly. Each uid gets an entry
// with empty text, meaning headers that were read and hold nothing to refuse a reply; a failed
// read is a separate case, tested last.
std::map<std::uint32_t, std::string> plain_headers(const MailAccount&,
                                                   const std::vector<std::uint32_t>& uids) {
  std::map<std::uint32_t, std::string> out;
  for (std::uint32_t uid : uids) out[uid] = "";
  return out;
}

// Tests reach the replies by two paths: reply() hands made-up items straight to send_ooo_replies,
// while sync_folder with an installed handler takes real mail out of Dovecot. Both leave their
// mark in ooo_sent, the table of claims.
class OooReplies : public ::testing::Test {
 protected:
  // The constructor takes milliseconds, whereas set_wall_seconds in SetUp takes seconds.
  OooReplies() : clock_(kAccountAdded * 1000) {}
  void SetUp() override {
    account_ = store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    // The statement has no WHERE clause, so it must run while the store holds just this one
    // account.
    store_.exec_bound("UPDATE accounts SET smtp_port=?1, created_at=?2", relay_.starttls_port(),
                      kAccountAdded);
    // account_ was filled before the UPDATE and does not follow the row. reply() passes this
    // object, while sync_folder is given just the account id, so both need the relay's port.
    account_.smtp_port = relay_.starttls_port();
    // An item's default date, a minute before now, thus falls 86,340 seconds after the account was
    // added and counts as new mail.
    clock_->set_wall_seconds(kAccountAdded + kDay);
  }
  void TearDown() override {
    // The handler is installed through a free function and would outlast the fixture. It and the
    // connections are dropped here, before the members, servers included, are destroyed.
    install_new_mail_handler(nullptr);
    drop_account_connections(1);
  }

  // Fills in "on" and "body" unless the test gives them, then runs the result through the
  // product's own parser and writer. Each call replaces the whole stored row: a field or on_since
  // given to an earlier call does not carry over.
  void configure(nlohmann::json config, std::optional<std::int64_t> on_since = std::nullopt) {
    // configure({}) arrives as a JSON null, and value() throws on anything but an object.
    if (config.is_null()) config = nlohmann::json::object();
    config["on"] = config.value("on", true);
    config["body"] = config.value("body", "Away until Monday.\nAnn");
    const db::OooConfig parsed = db::parse_ooo_config(config.dump());
    store_.exec_bound("INSERT OR REPLACE INTO settings (key, value) VALUES ('ooo_config', ?1)",
                      db::write_ooo_config(parsed, on_since));
  }
  // The uid also forms the Message-ID: uid 4 gives <q4@test>. A date of 0 means one minute ago by
  // the fake clock.
  NewMailItem item(const std::string& from, std::int64_t uid, const std::string& subject = "Question",
                   std::int64_t date = 0) {
    return {"<q" + std::to_string(uid) + "@test>",   from, subject, "me@desk.test", uid,
            date ? date : clock_->now_seconds() - 60};
  }
  // `matched` holds the uids of messages that a rule has already matched; those get no reply.
  void reply(const std::vector<NewMailItem>& items, const std::unordered_set<std::int64_t>& matched = {},
             const ReplyHeaderFetch& fetch = plain_headers) {
    send_ooo_replies(store_.db(), account_, items, matched, inline_filing(), fetch);
  }
  // Counts claims, not deliveries: a refused send leaves its row behind.
  std::int64_t claims() { return store_.query_int("SELECT COUNT(*) FROM ooo_sent"); }
  // Replies that reached the server so far (the SMTP server counts each accepted mail).
  std::size_t delivered() { return relay_.accepted(); }

  // Members are built in this order and destroyed in reverse. The clock comes first so that the
  // rest live under fake time, and relay_ must follow server_, which it is built from.
  testkit::InstalledFakeClock clock_;
  Dovecot server_;
  testkit::SmtpRelay relay_{server_};
  SyncStore store_;
  MailAccount account_;
};

TEST_F(OooReplies, OneReplyWithItsHeadersAClaimAndASentCopy) {
  // The blanks around the subject must be gone from both the sent header and the claim.
  configure({{"subject", "  Away  "}});
  server_.save("INBOX", mail_from("Carol <carol@shop.test>", "Order", clock_->now_seconds() - 60, "order1"));
  install_new_mail_handler(rules_then_replies([] { return inline_filing(); }));
  testkit::EventRecorder events;
  ASSERT_EQ(sync_folder(store_.db(), events, 1, "INBOX", 300), 1u);

  const auto deliveries = relay_.wait_deliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  const std::string& sent = deliveries[0].message;
  EXPECT_EQ(deliveries[0].recipient, "carol@shop.test");
  EXPECT_NE(sent.find("Subject: Away\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("In-Reply-To: <order1@test>\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Auto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\nPrecedence: bulk\r\n"
                      "MIME-Version: 1.0\r\n"),
            std::string::npos);
  EXPECT_NE(sent.find("Away until Monday."), std::string::npos);
  // Comparing sent_at for equality works because the fake clock stands still unless a test moves
  // it.
  EXPECT_EQ(store_.query_text("SELECT to_addr || '|' || subject || '|' || sent_at FROM ooo_sent"),
            "carol@shop.test|Away|" + std::to_string(clock_->now_seconds()));
  EXPECT_NE(SyncStore::debug_log().find("ooo: replied to carol@shop.test from " + Dovecot::user()),
            std::string::npos);
  EXPECT_EQ(server_.uids("Sent").size(), 1u);
  EXPECT_EQ(server_.flags("INBOX", server_.uids("INBOX").front()).find("\\Answered"), std::string::npos);
  // The reply went to the world, not into the desk's INBOX; a copy of it there, from the user's
  // own address, is not answered.
  EXPECT_EQ(server_.uids("INBOX").size(), 1u);
  server_.save("INBOX", sent);
  ASSERT_EQ(sync_folder(store_.db(), events, 1, "INBOX", 300), 1u);
  EXPECT_EQ(delivered(), 1u);
}

// Each case sends, moves the clock and sends again. Zero and negative cooldowns still allow one
// reply for two mails in the same pass. With 365 days, a reply is withheld after 89 days but sent
// after 91, so long settings are cut to a limit between the two.
TEST_F(OooReplies, OnePerSenderWithinTheCooldown) {
  struct Case {
    std::int64_t cooldown_days;
    std::int64_t later_days;
    bool again;
  } cases[] = {{4, 2, false}, {4, 5, true},     {0, 1, true},   {1, 1, true},
               {-3, 1, true}, {365, 89, false}, {365, 91, true}};
  std::int64_t uid = 0;
  for (const Case& c : cases) {
    // Without this, dan's claim from the previous case would block the first reply of the next.
    store_.exec_bound("DELETE FROM ooo_sent");
    configure({{"cooldownDays", c.cooldown_days}});
    // The relay's count runs on through the whole loop, so each case measures from its own
    // starting point.
    const std::size_t before = delivered();
    const std::int64_t first_at = clock_->now_seconds();
    reply({item("dan@shop.test", ++uid), item("dan@shop.test", ++uid)});
    ASSERT_EQ(relay_.wait_deliveries(before + 1).size(), before + 1);
    // The extra second steps past the boundary: for a one-day cooldown, 86,401 seconds have gone
    // by against 86,400.
    clock_->advance(std::chrono::seconds(c.later_days * kDay + 1));
    // The changed subject shows which reply wrote the claim: "Later" if it was renewed, the
    // default "Out of the office" if the first still stands.
    configure({{"cooldownDays", c.cooldown_days}, {"subject", "Later"}});
    reply({item("dan@shop.test", ++uid)});
    if (c.again) relay_.wait_deliveries(before + 2);
    EXPECT_EQ(delivered(), before + (c.again ? 2 : 1)) << c.cooldown_days << " " << c.later_days;
    EXPECT_EQ(store_.query_int("SELECT sent_at FROM ooo_sent"), c.again ? clock_->now_seconds() : first_at);
    EXPECT_EQ(store_.query_text("SELECT subject FROM ooo_sent"), c.again ? "Later" : "Out of the office");
  }
}

TEST_F(OooReplies, OutsideTheWindowNothingIsClaimed) {
  const std::int64_t now = clock_->now_seconds();
  // In order: starts in an hour, ended an hour ago, blank body, switched off, and meant for
  // another account.
  const nlohmann::json configs[] = {
      {{"start", now + 3600}}, {{"end", now - 3600}}, {{"body", "   "}}, {{"on", false}}, {{"accounts", {2}}},
  };
  for (const nlohmann::json& config : configs) {
    configure(config);
    reply({item("erin@shop.test", 1)});
    EXPECT_EQ(claims(), 0) << config;
  }
  store_.exec_bound("DELETE FROM settings WHERE key='ooo_config'");
  reply({item("erin@shop.test", 1)});
  EXPECT_EQ(claims(), 0);
  // The same sender is answered once account 1 is listed, so the zeros above came from the
  // settings and not from the address.
  configure({{"accounts", {2, 1}}});
  reply({item("erin@shop.test", 1)});
  EXPECT_EQ(claims(), 1);
}

TEST_F(OooReplies, MachinesOwnAddressesAutoRepliesAndRuleMatchesGetNone) {
  store_.exec_bound("INSERT INTO accounts (id, name, email) VALUES (2, 'Other', 'Sales@Desk.test')");
  configure({});
  reply({item("no-reply@shop.test", 1), item("Newsletter@shop.test", 2), item("info.noreply@shop.test", 3),
         item("sales@desk.test", 4), item("x", 5), item("@x", 6),
         item("fay@shop.test", 7, "Automatic reply: Question"), item("gus@shop.test", 8, "ABWESENHEIT"),
         item("hal@shop.test", 9), item(" Notifications-Team@shop.test ", 10)},
        {9});
  // Of ten items one is left. Its address is claimed trimmed and in lower case, and
  // "notifications-team" is not taken for a machine's name.
  EXPECT_EQ(store_.query_text("SELECT group_concat(to_addr) FROM ooo_sent"), "notifications-team@shop.test");
  EXPECT_EQ(relay_.wait_deliveries(1).size(), 1u);

  struct Case {
    const char* address;
    bool allowed;
  } forms[] = {{"postmaster@x.test", false},   {"mailer-daemon@x.test", false},
               {"bounces@x.test", false},      {"root@x.test", false},
               {"do_not_reply@x.test", false}, {"x.test", false},
               {"postmasters@x.test", true},   {"ann@x.test", true}};
  for (const Case& c : forms) EXPECT_EQ(ooo_sender_allowed(c.address), c.allowed) << c.address;
}

TEST_F(OooReplies, AFailedSendKeepsItsClaim) {
  testkit::FakeSmtpOptions options;
  options.refuse_rcpt = "ivy@shop.test";
  testkit::FakeSmtpServer refusing(options);
  // Changes the in-memory account alone, which is enough because reply() passes it on directly.
  account_.smtp_port = refusing.port();
  configure({});
  reply({item("ivy@shop.test", 1)});
  const std::string log = SyncStore::debug_log();
  EXPECT_NE(log.find("ooo: reply to ivy@shop.test from " + Dovecot::user() + " FAILED — smtp error: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(". Not retried by design; they will not get another until the cooldown expires.\n"),
            std::string::npos);
  EXPECT_EQ(claims(), 1);
  // Comparing connections shows that the second mail, an hour later and within the default
  // cooldown, does not even reach the server.
  const int connections = refusing.connections();
  clock_->advance(std::chrono::hours(1));
  reply({item("ivy@shop.test", 2)});
  EXPECT_EQ(refusing.connections(), connections);
}

TEST_F(OooReplies, TwoPassesAtOnceSendOnce) {
  configure({});
  // Both passes hold the same message and share one database, so one of them has to find the
  // sender already claimed.
  std::thread other([&] { reply({item("jo@shop.test", 1)}); });
  reply({item("jo@shop.test", 1)});
  other.join();
  // Both passes have returned, and the server counts a mail before it answers its sender: every
  // reply either pass sent is counted by now.
  EXPECT_EQ(delivered(), 1u);
  EXPECT_EQ(relay_.wait_deliveries(1).size(), 1u);
}

TEST_F(OooReplies, OnlyMailFromAfterTheSwitchOnTheStartAndTheAccount) {
  // Now is 24 hours after the account was added, so t is at hour 20. Ken's mail at hour 19 is
  // newer than the account but older than the switch-on; Lea's at hour 21 is answered.
  const std::int64_t t = clock_->now_seconds() - 4 * 3600;
  configure({}, t);
  reply({item("ken@shop.test", 1, "Q", t - 3600), item("lea@shop.test", 2, "Q", t + 3600),
         item("max@shop.test", 3, "Q", kAccountAdded - 60)});
  const std::int64_t s = clock_->now_seconds() - 2 * 3600;
  // Drops the switch-on time and sets a start at hour 22 instead: Ned's mail at hour 21 is too
  // old, Ola's at hour 23 is not.
  configure({{"start", s}});
  reply({item("ned@shop.test", 4, "Q", s - 3600), item("ola@shop.test", 5, "Q", s + 3600)});
  EXPECT_EQ(store_.query_text("SELECT group_concat(to_addr) FROM (SELECT to_addr FROM ooo_sent ORDER BY 1)"),
            "lea@shop.test,ola@shop.test");
}

TEST_F(OooReplies, ANewAccountsOldMailGetsNoReplyButItsRulesRun) {
  configure({});
  store_.exec_bound(
      "INSERT INTO rules (name, match_field, match_op, match_value, action) VALUES ('r', 'subject', "
      "'contains', 'urgent', 'star')");
  std::vector<std::string> old;
  // Dates run from 1 to 50 days before the account was added. Message 7 carries the subject that
  // the rule stars.
  for (int i = 0; i < 50; ++i)
    old.push_back(mail_from("p" + std::to_string(i) + "@shop.test", i == 7 ? "urgent" : "hi",
                            kAccountAdded - (i + 1) * kDay, "old" + std::to_string(i)));
  server_.append_all("INBOX", old);
  install_new_mail_handler(rules_then_replies([] { return inline_filing(); }));
  testkit::EventRecorder events;
  ASSERT_EQ(sync_folder(store_.db(), events, 1, "INBOX", 300), 50u);
  EXPECT_EQ(claims(), 0);
  EXPECT_EQ(store_.query_int("SELECT flagged FROM messages WHERE subject='urgent'"), 1);
  // Shows that the handler does answer new mail, so the zero claims above come from the old dates.
  server_.save("INBOX", mail_from("new@shop.test", "hi", clock_->now_seconds() - 60, "fresh"));
  ASSERT_EQ(sync_folder(store_.db(), events, 1, "INBOX", 300), 1u);
  EXPECT_EQ(relay_.wait_deliveries(1).size(), 1u);
  EXPECT_EQ(store_.query_text("SELECT group_concat(to_addr) FROM ooo_sent"), "new@shop.test");
}

TEST_F(OooReplies, ListAndAutomaticMailIsToldByItsHeaders) {
  store_.exec_bound("INSERT INTO aliases (account_id, email) VALUES (1, 'Team@Desk.test')");
  configure({});
  struct Case {
    const char* headers;
    bool answered;
  } cases[] = {
      {"Auto-Submitted: auto-replied\r\n", false},
      {"Auto-Submitted: auto-generated; type=x\r\n", false},
      {"Precedence: bulk\r\n", false},
      {"Precedence: List\r\n", false},
      {"Precedence: junk\r\n", false},
      {"List-Id: Growers <growers.lists.test>\r\n", false},
      {"X-Auto-Response-Suppress: OOF\r\n", false},
      {"X-Auto-Response-Suppress: DR, All\r\n", false},
      {"Return-Path: <>\r\n", false},
      // Another desk's reply: its subject holds no phrase, its header does.
      {"Auto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\nPrecedence: bulk\r\n", false},
      {"Auto-Submitted: no\r\n", true},
      {"Precedence: first-class\r\n", true},
      {"X-Auto-Response-Suppress: DR\r\n", true},
      {"Return-Path: <pat@shop.test>\r\n", true},
      {"", true},
  };
  std::vector<std::string> messages;
  // Every case has the same subject, one that the subject check lets through, so the headers alone
  // decide. Cases 10 to 14 are answered.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    messages.push_back(mail_from("s" + std::to_string(i) + "@shop.test", "Out of the office",
                                 clock_->now_seconds() - 60, "h" + std::to_string(i), cases[i].headers));
  // Sent from the account's own alias, in different case, so it adds one message but no reply.
  messages.push_back(mail_from("team@desk.test", "Hi", clock_->now_seconds() - 60, "alias"));
  server_.append_all("INBOX", messages);
  install_new_mail_handler(rules_then_replies([] { return inline_filing(); }));
  testkit::EventRecorder events;
  ASSERT_EQ(sync_folder(store_.db(), events, 1, "INBOX", 300), std::size(cases) + 1);
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Checks the header test directly as well, which tells a wrong verdict apart from a fault in
    // fetching.
    EXPECT_EQ(headers_refuse_auto_reply(cases[i].headers), !cases[i].answered) << cases[i].headers;
    if (cases[i].answered)
      expected += (expected.empty() ? "" : ",") + ("s" + std::to_string(i) + "@shop.test");
  }
  EXPECT_EQ(store_.query_text("SELECT group_concat(to_addr) FROM (SELECT to_addr FROM ooo_sent ORDER BY "
                              "CAST(substr(to_addr, 2) AS INTEGER))"),
            expected);
}

TEST_F(OooReplies, UnreadableHeadersAnswerNobody) {
  configure({});
  server_.save("INBOX", mail_from("quinn@shop.test", "Q", clock_->now_seconds() - 60, "q1"));
  testkit::FreezableProxy proxy(server_.port());
  account_.imap_port = proxy.port();
  // Must come before reply(), so that the header read meets a proxy that no longer serves it.
  proxy.stop();
  // Uses the real fetch in place of plain_headers. Two items go in, which is the count the log
  // line must give.
  reply({item("quinn@shop.test", 1), item("rae@shop.test", 2)}, {},
        [](const MailAccount& a, const std::vector<std::uint32_t>& uids) {
          return message::fetch_reply_headers(a, "INBOX", uids);
        });
  // No claim is written when headers can't be read, so the cooldown does not hold back a reply to
  // these senders' next mail.
  EXPECT_EQ(claims(), 0);
  const std::string log = SyncStore::debug_log();
  EXPECT_NE(
      log.find("ooo: could not read the headers of 2 new message(s) on account 1, so none of them got an "
               "automatic reply — imap error: "),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace taveno::mail::sync
