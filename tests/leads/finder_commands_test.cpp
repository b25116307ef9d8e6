// Finding a lead's reply and the bounce notice about its address among the stored messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;

// Fills a small mailbox and checks which message id the two finder commands choose. FinderDesk
// numbers the messages itself, so a command's answer can be compared directly with what message()
// returned, while lead_with_touches() supplies the sent subjects that let a colleague's mail count
// as a reply. Statements are built as text, and each value passes through quote(), which doubles
// apostrophes so that the value stays inside its literal.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

struct FinderDesk : LeadsDesk {
  FinderDesk() { exec("INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'me@example.com')"); }

  // Answers the new message's id; `date` < 0 stores no date.
  std::int64_t message(const std::string& from, std::int64_t date, const std::string& subject = "",
                       const std::string& body = "", const std::string& folder = "INBOX") {
    // Raised before use, so the first message is 1; the same number serves as row id and uid.
    ++uid;
    exec(
        "INSERT INTO messages (id, account_id, folder, uid, from_addr, date_ts, subject, body_text) VALUES "
        "(" +
        std::to_string(uid) + ", 1, " + quote(folder) + "," + std::to_string(uid) + "," + quote(from) + "," +
        (date < 0 ? std::string("NULL") : std::to_string(date)) + "," + quote(subject) + "," + quote(body) +
        ")");
    return uid;
  }

  // A lead with one sequence whose touches carry these subjects and states.
  void lead_with_touches(const std::string& email,
                         const std::vector<std::pair<std::string, std::string>>& touches) {
    exec("INSERT INTO leads (email) VALUES (" + quote(email) + ")");
    exec("INSERT INTO sequences (lead_id, pathway) SELECT id, 'general' FROM leads WHERE email=" +
         quote(email));
    for (const auto& [subject, status] : touches) {
      // MAX(id) picks the sequence inserted just above, so the touches join this lead even when
      // earlier sequences exist.
      exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status) "
          "SELECT MAX(id), 1, 0, " +
          quote(subject) + ", '', " + quote(status) + " FROM sequences");
    }
  }

  json reply(const std::string& email) { return ok("find_lead_reply", {{"email", email}, {"since", 0}}); }
  json bounce(const std::string& email, std::int64_t since) {
    return ok("find_bounce_message", {{"email", email}, {"since", since}});
  }

  std::int64_t uid = 0;
};

TEST(FindLeadReply, TheNewestMessageFromTheAddressWhateverItsSubject) {
  FinderDesk t;
  t.message("ann@acme.test", 100, "Hello");
  // This is the expected answer although two messages are newer: the one at 400 lies in Sent and
  // the one at 500 comes from another sender. The sender may also carry a display name around the
  // address.
  const std::int64_t newest = t.message("\"Ann\" <ann@acme.test>", 300, "unrelated");
  t.message("ann@acme.test", 400, "not inbox", "", "Sent");
  t.message("bo@acme.test", 500, "RE: whatever");
  for (const char* form : {"ann@acme.test", "  ANN@Acme.Test \t"}) EXPECT_EQ(t.reply(form), newest) << form;
  // A longer local part ending in the address counts as the lead.
  const std::int64_t longer = t.message("joann@acme.test", 600);
  EXPECT_EQ(t.reply("ann@acme.test"), longer);
  EXPECT_EQ(t.reply("nobody@acme.test"), nullptr);
}

TEST(FindLeadReply, UnderscoreAndPercentInTheAddressAreLiteral) {
  FinderDesk t;
  const std::int64_t underscore = t.message("a_b@acme.test", 100);
  // The decoys are newer than the real messages, so if "_" or "%" acted as a wildcard they would
  // win and the test would fail.
  t.message("axb@acme.test", 200);
  const std::int64_t percent = t.message("a%b@x.test", 100);
  t.message("azzb@x.test", 200);
  EXPECT_EQ(t.reply("a_b@acme.test"), underscore);
  EXPECT_EQ(t.reply("a%b@x.test"), percent);
}

TEST(FindLeadReply, AColleagueAtTheDomainKeepingASentSubject) {
  FinderDesk t;
  // Only the first subject can link a colleague to the lead: it is matched without its outer
  // blanks or its case. "Short!" was sent but does not count, and the third touch is still
  // scheduled.
  t.lead_with_touches(
      "ann@acme.test",
      {{"  Cider for your shop ", "sent"}, {"Short!", "sent"}, {"Never went out", "scheduled"}});
  t.message("cy@acme.test", 100, "RE: CIDER FOR YOUR SHOP");
  // Stacked prefixes and a trailing question mark still match, and this message beats the one at
  // 100 by date. The four after it are newer still, so any of them wrongly accepted would become
  // the answer; xacme.test checks that the domain is compared whole, not by its ending.
  const std::int64_t newest = t.message("bo@ACME.test", 200, "Fwd: re: cider for your shop?");
  t.message("bo@acme.test", 300, "RE: never went out");
  t.message("bo@acme.test", 400, "Re: Short!");
  t.message("bo@other.test", 500, "RE: Cider for your shop");
  t.message("bo@xacme.test", 600, "RE: Cider for your shop");
  EXPECT_EQ(t.reply("Ann@Acme.test"), newest);
}

TEST(FindLeadReply, DomainEdgeCases) {
  FinderDesk t;
  // Without an at sign the address is its own domain.
  const std::int64_t colleague = t.message("bo@acme.test", 100, "Re: cider for your shop");
  EXPECT_EQ(t.reply("acme.test"), colleague);
  // Ending in the at sign there is no domain to search: a colleague anywhere must not count.
  t.lead_with_touches("ann@", {{"Cider for your shop", "sent"}});
  EXPECT_EQ(t.reply("ann@"), nullptr);
}

TEST(Finders, BlanksAnswerNullWithoutRunningAStatement) {
  FinderDesk t;
  // Without the table a query on messages must fail, so a null answer shows that none was run; the
  // last check proves this with a real address.
  t.exec("DROP TABLE messages");
  EXPECT_EQ(t.reply(" \t\n "), nullptr);
  EXPECT_EQ(t.bounce("   ", 0), nullptr);
  EXPECT_EQ(t.fails("find_lead_reply", {{"email", "a@x.test"}, {"since", 0}}),
            "database error: no such table: messages");
}

TEST(FindBounceMessage, ADaemonNoticeNamingTheAddressSinceTheFirstSend) {
  FinderDesk t;
  const std::int64_t since = 1'800'000'000;
  // One second before the first send, so it is left out, while a notice dated exactly at it
  // counts.
  t.message("MAILER-DAEMON@mx.test", since - 1, "Undelivered", "ann@acme.test: no such user");
  t.message("mailer-daemon@mx.test", since + 50, "Undelivered", "ann@acme.test", "Spam");
  const std::int64_t at_since =
      t.message("MAILER-DAEMON@mx.test", since, "Undelivered", "To ANN@acme.test: 550");
  t.message("postmaster@mx.test", since + 60, "Undelivered", "axb@acme.test: 550");
  // Names the address but comes from an ordinary sender, so it is no bounce notice.
  t.message("ann@acme.test", since + 70, "about ann@acme.test");
  EXPECT_EQ(t.bounce(" Ann@Acme.test ", since), at_since);
  EXPECT_EQ(t.bounce("a_b@acme.test", since), nullptr);  // "_" is no wildcard
  // Here the address stands in the subject instead of the body, and the newest qualifying notice
  // wins.
  const std::int64_t postmaster = t.message("Postmaster@mx.test", since + 80, "Failure: ann@acme.test");
  EXPECT_EQ(t.bounce("ann@acme.test", 0), postmaster);
  // With since 0 every dated message qualifies, an undated one never does.
  FinderDesk u;
  u.message("mailer-daemon@mx.test", -1, "ann@acme.test");
  EXPECT_EQ(u.bounce("ann@acme.test", 0), nullptr);
  // Date 0 meets the bound of 0, whereas the null date above satisfies no comparison.
  const std::int64_t epoch = u.message("mailer-daemon@mx.test", 0, "ann@acme.test");
  EXPECT_EQ(u.bounce("ann@acme.test", 0), epoch);
}

}  // namespace
}  // namespace taveno::leads
