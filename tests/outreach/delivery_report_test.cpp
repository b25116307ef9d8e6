// Delivery reports as mail servers send them, through Dovecot, the INBOX sync, the engine's pass
// with the kit's SMTP relay, and the bounce scan of batch sends: a delay warning changes nothing,
// and a report whose only part is its delivery-status fields stops the sequence as a hard
// bounce of the recipient it names. Both readers agree.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_desk.hpp"
#include "local_zone.hpp"
#include "mail/connections.hpp"
#include "mail/sync/background_fills.hpp"
#include "outreach/bounce_scan.hpp"

namespace taveno::outreach {
namespace {

using testing::Rows;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kNow = 1'748'851'200;  // Monday 2 June 2025, 08:00 UTC

std::string report(const std::string& id, const std::string& human, const std::string& fields) {
  std::string out =
      "From: Mail Delivery System <MAILER-DAEMON@mx.outside.test>\r\nTo: " + testkit::Dovecot::user() +
      "\r\nSubject: Delivery Status Notification\r\nDate: Mon, 2 Jun 2025 07:30:00 +0000\r\nMessage-ID: <" +
      id +
      "@mx.outside.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/report; "
      "report-type=delivery-status; boundary=\"r\"\r\n\r\n";
  if (!human.empty()) out += "--r\r\nContent-Type: text/plain\r\n\r\n" + human + "\r\n";
  out += "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.outside.test\r\n\r\n" +
         fields + "--r--\r\n";
  return out;
}

// A notice in plain words, as many mail systems still send them.
std::string plain_notice(const std::string& id, const std::string& words) {
  return "From: Mail Delivery Subsystem <postmaster@mx.outside.test>\r\nTo: " + testkit::Dovecot::user() +
         "\r\nSubject: Undeliverable: Samples for you\r\nDate: Mon, 2 Jun 2025 07:30:00 +0000\r\nMessage-ID: "
         "<" +
         id + "@mx.outside.test>\r\n\r\n" + words + "\r\n\r\nYour message could not be delivered.\r\n";
}

class DeliveryReports : public ::testing::Test {
 protected:
  void SetUp() override {
    mail::sync::reset_background_fills_for_tests();
    desk_.clock->set_wall_seconds(kNow);
    desk_.account(dovecot_.port(), relay_.starttls_port());
  }
  void TearDown() override {
    mail::drop_account_connections(1);
    mail::sync::reset_background_fills_for_tests();
  }

  testing::LocalZone zone_{"UTC0"};
  testing::EngineDesk desk_;
  testkit::Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
};

TEST_F(DeliveryReports, ADelayChangesNothingAndAStatusOnlyReportIsAHardBounce) {
  // Each lead had its first touch yesterday and the second is due now.
  const std::vector<std::string> leads = {"ann@acme.test", "late@beta.test"};
  for (std::int64_t id = 1; id <= 2; ++id) {
    desk_.lead(id, leads[id - 1]);
    desk_.sequence(id, id);
    desk_.sent_touch(id, 1, kNow - kDay, testing::EngineDesk::me(), "Samples for you");
    desk_.touch(id, 2, kNow - 60, "Re: Samples for you");
  }
  // The same two addresses were also mailed by a send batch yesterday.
  db::lock_db(*desk_.store, [&](db::Connection& c) {
    const std::int64_t batch = testing::request_batch(c, "Fairs", 30, std::nullopt,
                                                      {{1, leads[0], "Samples"}, {2, leads[1], "Samples"}});
    c.exec("UPDATE send_batch_items SET state = 'sent', sent_at = " + std::to_string(kNow - kDay) +
           " WHERE batch_id = " + std::to_string(batch));
  });

  dovecot_.save("INBOX",
                report("d1",
                       "This is a warning only. Your message has not been delivered yet to "
                       "<late@beta.test>; it will be retried.",
                       "Final-Recipient: rfc822; late@beta.test\r\nAction: delayed\r\nStatus: 4.4.7\r\n"
                       "Diagnostic-Code: smtp; 451 4.4.7 try again later\r\n"));
  dovecot_.save(
      "INBOX",
      report("f1", "", "Final-Recipient: rfc822; ann@acme.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"));
  const testkit::Outcome synced = desk_.call("sync_account", {{"accountId", 1}, {"folder", "INBOX"}});
  ASSERT_TRUE(synced.ok) << synced.text;

  EXPECT_TRUE(desk_.tick());
  std::vector<std::string> recipients;
  for (const testkit::SmtpDelivery& d : relay_.deliveries()) recipients.push_back(d.recipient);
  EXPECT_EQ(recipients, (std::vector<std::string>{"late@beta.test"}));
  EXPECT_EQ(desk_.select("SELECT s.id, s.status, COALESCE(s.bounce_kind, '-'), l.status FROM sequences s "
                         "JOIN leads l ON l.id = s.lead_id ORDER BY s.id"),
            (Rows{"1|bounced|hard|bounced", "2|done|-|done"}));

  std::int64_t last_scan = 0;
  run_bounce_scan(*desk_.store, kNow, last_scan);
  EXPECT_EQ(desk_.select("SELECT email, reason FROM lead_rejections"), (Rows{"ann@acme.test|hard_bounce"}));
  EXPECT_EQ(desk_.select("SELECT recipient FROM send_batch_items WHERE bounced_at IS NOT NULL"),
            (Rows{"ann@acme.test"}));

  // A later pass still does not count the warning as a bounce, late or otherwise.
  desk_.clock->set_wall_seconds(kNow + 3600);
  desk_.tick();
  EXPECT_EQ(desk_.select("SELECT COALESCE(bounce_kind, '-') FROM sequences WHERE id = 2"), (Rows{"-"}));
}

// However a notice sets the address apart (quotes, backquotes, braces, stars, "=" of a log
// line), it names the lead and the next touch stays home; a longer local part or domain that
// merely holds the address is someone else, and their touch goes.
TEST_F(DeliveryReports, ANoticeNamesTheAddressHoweverItQuotesIt) {
  const std::vector<std::string> bounced = {
      "550 5.1.1 '{a}': no such user",
      "The address `{a}` was not found.",
      "Recipient {{a}} rejected: mailbox unavailable",
      "user unknown: ={a}",
      "Delivery failed for *{a}*",
      "Jun  2 07:29:58 mx postfix/smtp[311]: 4BC2: to={a}, relay=none, status=bounced (host not found)",
      "<{a}>: host mx.outside.test said: 550 5.1.1 user unknown",
      "Delivery to the following recipient failed permanently:\r\n\r\n     {a}",
      "The email account that you tried to reach does not exist ({a})",
      "\"{a}\" does not exist here",
      "RCPT TO:<{a}> 550 no mailbox by that name",
      "[{a}] address rejected",
      "Could not deliver to {a}; the mailbox is disabled",
  };
  struct Lead {
    std::string address;
    std::string named;  // the address the notice gives
  };
  std::vector<Lead> leads;
  for (std::size_t i = 0; i < bounced.size(); ++i) {
    const std::string a = "buyer" + std::to_string(i) + "@shop" + std::to_string(i) + ".test";
    leads.push_back({a, a});
  }
  leads.push_back({"ann@mill.test", "joann@mill.test"});
  leads.push_back({"ann@bakery.test", "ann@bakery.test.au"});
  std::set<std::string> deliverable = {"ann@mill.test", "ann@bakery.test"};
  for (std::size_t i = 0; i < leads.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    desk_.lead(id, leads[i].address);
    desk_.sequence(id, id);
    desk_.sent_touch(id, 1, kNow - 2 * kDay, testing::EngineDesk::me(), "Samples for you");
    desk_.touch(id, 2, kNow + 3600, "Re: Samples for you");
    std::string words = i < bounced.size() ? bounced[i] : "{a}: 550 5.1.1 user unknown";
    words.replace(words.find("{a}"), 3, leads[i].named);
    dovecot_.save("INBOX", plain_notice("n" + std::to_string(i), words));
  }
  const testkit::Outcome synced = desk_.call("sync_account", {{"accountId", 1}, {"folder", "INBOX"}});
  ASSERT_TRUE(synced.ok) << synced.text;

  // The notices came in before the second touches were due; a pass reads a dozen of their
  // bodies, so two passes have read them all.
  desk_.tick();
  desk_.tick();
  ASSERT_EQ(desk_.select("SELECT COUNT(*) FROM messages WHERE body_text IS NULL"), Rows{"0"});
  desk_.clock->set_wall_seconds(kNow + 3660);
  // Passes until nothing more is due: four claims a pass at most.
  for (int pass = 0; pass < 5; ++pass) desk_.tick();
  std::set<std::string> recipients;
  for (const testkit::SmtpDelivery& d : relay_.deliveries()) recipients.insert(d.recipient);
  EXPECT_EQ(recipients, deliverable);
  EXPECT_EQ(relay_.deliveries().size(), 2u);
  for (std::size_t i = 0; i < bounced.size(); ++i)
    EXPECT_EQ(desk_.status_of_sequence(static_cast<std::int64_t>(i + 1)), "bounced") << bounced[i];
}

}  // namespace
}  // namespace taveno::outreach
