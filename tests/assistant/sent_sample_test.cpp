// The sent-mail sample of the writing voice through the desk's command table, against a private
// Dovecot for the bodies that have to be fetched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "mail/connections.hpp"
#include "mail/sync_test_support.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"

namespace taveno::assistant {
namespace {

using mail::sync::testing::SyncStore;
using nlohmann::json;
using testkit::Dovecot;
using testkit::FreezableProxy;

// Checks moxel_sent_sample from its JSON arguments to its JSON answer: how many SENT messages it
// returns, in what order, how bodies are trimmed and cut, and which subjects are left out. The
// fixture seeds rows straight into the store, and bodies missing there come over IMAP from a
// private Dovecot, so a row's uid has to match the message saved on the server. The deadline scale
// and the account's connections outlive a single test and are reset after each one.
constexpr std::int64_t kAccount = 1;

// The fixed tail alone is longer than 30 characters, so a body built here passes the length rule
// whatever the word.
std::string long_text(const std::string& word) {
  return word + " and some more words so that the body is long enough to learn from.";
}

// Builds a whole message with CRLF line ends. The empty line before the body ends the headers, so
// content_type may carry parameters such as a boundary but must not end in a line break.
std::string sent_mail(const std::string& subject, const std::string& content_type, const std::string& body) {
  return "From: Me <me@example.org>\r\nTo: buyer@example.com\r\nSubject: " + subject +
         "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type +
         "\r\n\r\n" + body;
}

class SentSample : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.add_account(kAccount, Dovecot::user(), server_.port(), Dovecot::password());
    stopped_.stop();
  }
  void TearDown() override {
    // Both settings are shared by the process: a shortened deadline or a connection to this test's
    // server would otherwise leak into the next test, which uses the same account id.
    net::set_deadline_scale(1.0);
    mail::drop_account_connections(kAccount);
  }

  // A SENT row; a body of nothing stays NULL.
  void row(std::int64_t uid, const std::string& subject, const std::optional<std::string>& body,
           std::int64_t date_ts = 0) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, subject, to_addrs, body_text, date_ts) "
        "VALUES (?1, 'SENT', ?2, ?3, 'buyer@example.com', ?4, ?5)",
        kAccount, uid, subject, body, date_ts);
  }
  void touch(const std::string& subject, const std::string& status = "sent", std::int64_t sent_at = 100) {
    store_.exec_bound(
        "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at) "
        "VALUES (1, 1, 0, ?1, 'b', ?2, ?3)",
        subject, status, sent_at);
  }
  // COALESCE turns NULL into the word NULL, so a body never stored differs from one stored as an
  // empty string.
  std::string stored_body(std::int64_t uid) {
    return store_.query_text("SELECT COALESCE(body_text,'NULL') FROM messages WHERE folder='SENT' AND uid=?1",
                             uid);
  }

  testkit::Outcome call(const json& args) { return testkit::call_command("moxel_sent_sample", args, app_); }
  json sample(const json& args) {
    const testkit::Outcome out = call(args);
    EXPECT_TRUE(out.handled && out.ok) << out.text;
    return out.ok ? json::parse(out.text) : json::array();
  }
  std::vector<std::string> subjects(const json& args) {
    std::vector<std::string> out;
    for (const json& s : sample(args)) out.push_back(s["subject"].get<std::string>());
    return out;
  }

  Dovecot server_;
  SyncStore store_;
  // Declared after server_ because its initializer reads that server's port, and members are built
  // in declaration order.
  FreezableProxy stopped_{server_.port()};
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(SentSample, LimitIsCutToOneToSixtyNewestFirst) {
  for (int i = 1; i <= 70; ++i) row(i, "s" + std::to_string(i), long_text("body"), i);
  // 0 and -4 are raised to 1 and 500 is lowered to 60, while a null random counts as not random.
  EXPECT_EQ(subjects({{"limit", 0}}), std::vector<std::string>{"s70"});
  EXPECT_EQ(subjects({{"limit", -4}}).size(), 1u);
  EXPECT_EQ(sample({{"limit", 500}}).size(), 60u);
  EXPECT_EQ(subjects({{"limit", 3}, {"random", nullptr}}), (std::vector<std::string>{"s70", "s69", "s68"}));
  const json one = sample({{"limit", 1}})[0];
  // json keeps object keys sorted, so comparing the dumps ignores field order yet fails on an
  // extra or missing field.
  EXPECT_EQ(one.dump(), json::parse(R"({"to_addr":"buyer@example.com","subject":"s70","body":")" +
                                    long_text("body") + R"("})")
                            .dump());

  // In random order only membership is certain.
  std::set<std::string> all;
  for (int i = 1; i <= 70; ++i) all.insert("s" + std::to_string(i));
  const std::vector<std::string> picked = subjects({{"limit", 10}, {"random", true}});
  EXPECT_EQ(picked.size(), 10u);
  for (const std::string& s : picked) EXPECT_EQ(all.count(s), 1u) << s;
  EXPECT_EQ(std::set<std::string>(picked.begin(), picked.end()).size(), 10u);
}

TEST_F(SentSample, BodiesTrimmedCutAndShortOnesDropped) {
  // 1001 characters in 1003 bytes, since the two accented letters take two bytes each.
  const std::string thousand_and_more = std::string(999, 'a') + "\xC3\xA9\xC3\xA9";
  row(1, "short", " Thanks, that works for me! :-)  ", 5);  // 30 characters after trimming
  row(2, "just long enough", std::string(31, 'x'), 4);
  row(3, "long", "\n  " + thousand_and_more + "  ", 3);
  const json got = sample({{"limit", 10}});
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["subject"], "just long enough");
  // The cut is at 1000 characters: 999 letters and one whole accented letter, 1001 bytes. A cut at
  // 1000 bytes would have split that letter.
  EXPECT_EQ(got[1]["body"], std::string(999, 'a') + "\xC3\xA9");
  // The short one was not fetched: it had a body, and the server holds nothing.
  EXPECT_EQ(server_.sign_ins(), 0);
}

TEST_F(SentSample, MissingBodiesAreFetchedAndStored) {
  // Dovecot numbers mail in a fresh folder from 1 upward, so the three saves answer to uids 1, 2
  // and 3 below.
  server_.save("Sent", sent_mail("plain", "text/plain; charset=utf-8", "  " + long_text("Plain") + "\r\n"));
  server_.save("Sent", sent_mail("html only", "text/html; charset=utf-8",
                                 "<p>" + long_text("Html") + " &amp; more</p>\r\n"));
  // The plain part holds just a space, which sends the body choice on to the HTML part.
  server_.save("Sent",
               sent_mail("blank text beside html", "multipart/alternative; boundary=\"b\"",
                         "--b\r\nContent-Type: text/plain\r\n\r\n \r\n--b\r\nContent-Type: text/html\r\n\r\n"
                         "<div>" +
                             long_text("Rich") + " &amp; more</div>\r\n--b--\r\n"));
  row(1, "plain", std::nullopt, 30);
  row(2, "html only", std::nullopt, 20);
  // A body of white space counts as missing, so this row is fetched like the NULL ones.
  row(3, "blank text beside html", "  \n", 10);
  row(9, "gone from the server", std::nullopt, 5);

  const json got = sample({{"limit", 10}});
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got[0]["body"], long_text("Plain"));
  EXPECT_EQ(got[1]["body"], long_text("Html") + " & more");
  EXPECT_EQ(got[2]["body"], long_text("Rich") + " &amp; more");
  // Stored as fetched, untrimmed; the missing one stays without a body.
  EXPECT_EQ(stored_body(1), "  " + long_text("Plain") + "\r\n");
  EXPECT_EQ(stored_body(2).rfind(long_text("Html") + " & more", 0), 0u) << stored_body(2);
  // The markup-free text is what is kept, references as written.
  EXPECT_EQ(stored_body(3).rfind(long_text("Rich") + " &amp; more", 0), 0u) << stored_body(3);
  EXPECT_EQ(stored_body(9), "NULL");
}

TEST_F(SentSample, StoppedServerDropsTheRowAndBrokenAccountEndsTheCall) {
  row(1, "needs a fetch", std::nullopt, 2);
  row(2, "has a body", long_text("Kept"), 1);
  // Forces the fetch to connect anew; an open connection to the live server would hide the changed
  // port.
  mail::drop_account_connections(kAccount);
  store_.exec_bound("UPDATE accounts SET imap_port=?1 WHERE id=?2",
                    static_cast<std::int64_t>(stopped_.port()), kAccount);
  // Shrinks network deadlines to a twentieth so that waiting on the stopped proxy ends quickly.
  net::set_deadline_scale(0.05);
  EXPECT_EQ(subjects({{"limit", 10}}), std::vector<std::string>{"has a body"});
  EXPECT_EQ(stored_body(1), "NULL");

  // An account row that does not read is no fetch failure: the whole call fails.
  store_.exec_bound("UPDATE accounts SET imap_port='not a port' WHERE id=?1", kAccount);
  // Row 1 still has no body, so the account has to be read. The error text is a JSON string, hence
  // the leading quote in the prefix.
  const testkit::Outcome out = call({{"limit", 10}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text.rfind("\"database error: ", 0), 0u) << out.text;
  // Without a row needing a body the account is never read.
  store_.exec_bound("DELETE FROM messages WHERE uid=1");
  EXPECT_EQ(subjects({{"limit", 10}}), std::vector<std::string>{"has a body"});
}

TEST_F(SentSample, SentOutreachSubjectsAreLeftOut) {
  touch("Quarterly olive oil offer");     // 25 characters: excludes
  touch("Spring list", "pending");        // not sent: excludes nothing
  touch("Never sent at all", "sent", 0);  // sent_at 0: excludes nothing
  touch("Sampler");                       // 7 characters: excludes nothing
  // Matches the first touch once trimmed and compared without regard to case. The next row differs
  // by its "Re:" and stays, so the whole subject must match, not a part of it.
  row(1, "  QUARTERLY olive OIL offer ", long_text("a"), 6);
  row(2, "Re: Quarterly olive oil offer", long_text("b"), 5);
  row(3, "Spring list", long_text("c"), 4);
  row(4, "Never sent at all", long_text("d"), 3);
  row(5, "sampler", long_text("e"), 2);
  EXPECT_EQ(subjects({{"limit", 10}}),
            (std::vector<std::string>{"Re: Quarterly olive oil offer", "Spring list", "Never sent at all",
                                      "sampler"}));
}

TEST_F(SentSample, RefusedArgumentsAndAPoisonedStore) {
  // In turn: limit missing, limit as a string, and random as something other than a boolean.
  for (const json& args : {json::object(), json{{"limit", "5"}}, json{{"limit", 5}, {"random", "yes"}}}) {
    const testkit::Outcome out = call(args);
    EXPECT_FALSE(out.ok) << args.dump();
  }
  // An exception thrown while the lock is held marks the store as poisoned. It still reaches the
  // caller, and the next command must report the state instead of running.
  EXPECT_THROW(db::lock_db(store_.db(), [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const testkit::Outcome out = call({{"limit", 5}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "\"poisoned lock: another task failed inside\"");
}

}  // namespace
}  // namespace taveno::assistant
