// Sending a touch: which touch goes, its merge, threading, footer and HTML, the shift of later
// touches after a late send, the end of a sequence, the three kinds of failure against real and
// scripted SMTP servers, a command answered while a touch is in flight, and the desk's own
// scheduler loop delivering a due touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_hooks.hpp"
#include "core/text.hpp"
#include "db/store_test_util.hpp"
#include "engine_desk.hpp"
#include "local_zone.hpp"
#include "mail/compose/mime_writer.hpp"
#include "net/tls_stream.hpp"
#include "outreach/touch_merge.hpp"

namespace taveno::outreach {
namespace {

using testing::EngineDesk;
using testing::header_of;
using testing::Rows;
using testkit::Dovecot;

// Send times and clock steps are in seconds, so a follow-up three days on is now plus 3 * 86,400.
// Tests that call stub_tick stop at the send seam and read desk_.seen; those that call tick go on
// to an SMTP server, and two run the scheduler loop on a thread, driven by the test's clock.
constexpr std::int64_t kDay = 86400;

// GoogleTest builds a new fixture for each test, so desk_ starts with an empty store and no mails
// seen.
class EngineSend : public ::testing::Test {
 protected:
  // The held-send tests shrink the network deadlines, and that scale lives outside the fixture.
  // Without this reset the tests that follow would run with deadlines too short for a real
  // exchange.
  void TearDown() override { net::set_deadline_scale(1.0); }
  // The touch that changed to 'sent' in the last pass.
  std::string sent_now(std::vector<std::string>& before) {
    const Rows after = desk_.select("SELECT id FROM sequence_touches WHERE status='sent' ORDER BY id");
    std::vector<std::string> added;
    for (const std::string& id : after)
      if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    before = after;
    return added.size() == 1 ? added[0] : "(" + std::to_string(added.size()) + " sent)";
  }
  void expect_held(testkit::FakeSmtpOptions options);
  // Counts the log lines that contain the text, so a caller may leave out the end of a message.
  std::size_t log_count(const std::string& part) {
    const auto lines = db::testing::debug_log_messages();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  EngineDesk desk_;
};

// Three touches of one sequence are due at once, and each pass sends just one of them. The send
// time decides first, so step 1, planned 100 s ago, goes after the two planned 200 s ago; between
// those two the lower step wins, although step 3 was inserted first.
TEST_F(EngineSend, TheEarliestDueTouchGoesFirstAndARetryWaitsForItsTime) {
  desk_.account(1, 1);
  desk_.lead(1, "a@acme.test");
  desk_.sequence(1, 1);
  const std::int64_t later = desk_.touch(1, 1, desk_.now() - 100);
  const std::int64_t tie_big = desk_.touch(1, 3, desk_.now() - 200);
  const std::int64_t tie_small = desk_.touch(1, 2, desk_.now() - 200);
  desk_.lead(2, "b@bakery.test");
  desk_.sequence(2, 2);
  // This touch has the oldest send time of all, 500 s ago, but it has failed before and may not be
  // tried for another 60 s. The retry time overrides the send time, so none of the three passes
  // takes it.
  const std::int64_t waiting = desk_.touch(2, 1, desk_.now() - 500, "Samples", "b", "failed");
  desk_.exec("UPDATE sequence_touches SET retry_after=" + std::to_string(desk_.now() + 60) +
             " WHERE id=" + std::to_string(waiting));

  std::vector<std::string> sent;
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    desk_.stub_tick();
    order.push_back(sent_now(sent));
  }
  EXPECT_EQ(order, (std::vector<std::string>{std::to_string(tie_small), std::to_string(tie_big),
                                             std::to_string(later)}));
  EXPECT_EQ(desk_.touch_row(waiting).substr(0, 7), "failed|");
  EXPECT_EQ(desk_.seen.size(), 3u);
}

TEST_F(EngineSend, LaterTouchesAnswerTheFirstMailThroughTheRelay) {
  Dovecot dovecot;
  testkit::SmtpRelay relay(dovecot);
  desk_.account(dovecot.port(), relay.starttls_port());
  desk_.lead(1, "anna@acme.test", "Anna Berg", "Acme Foods Ltd");
  desk_.sequence(1, 1);
  desk_.touch(1, 1, desk_.now() - 60, "Samples for {{company}}", "Hi {{first_name}},\n\nOur list.");
  // A later touch is sent under the subject of the thread, so the one stored here must not appear
  // in any mail.
  desk_.touch(1, 2, desk_.now() + 3 * kDay, "A subject of its own", "Hi {{first_name}}, again.");
  desk_.lead(2, "ben@bakery.test", "Ben", "Bakery");
  desk_.sequence(2, 2);
  // The old subject already has a reply mark, oddly spaced and in capitals. It is trimmed and used
  // as it stands, giving "RE : price list", with no second "Re:" put in front.
  desk_.sent_touch(2, 1, desk_.now() - kDay, EngineDesk::me(), "  RE : price list ", "<old@desk.test>");
  desk_.touch(2, 2, desk_.now() - 60, "Follow-up", "Hi again.");

  EXPECT_TRUE(desk_.tick());
  auto mails = relay.wait_deliveries(2);
  ASSERT_EQ(mails.size(), 2u);
  // The id is read from the mail the relay delivered and then compared with the stored one. The
  // two must agree, since the follow-up three days later names the stored id in its threading
  // headers.
  const std::string first_id = mail::compose::read_message_id(mails[0].message);
  EXPECT_EQ(mails[0].recipient, "anna@acme.test");
  EXPECT_EQ(header_of(mails[0].message, "Subject"), "Samples for Acme Foods Ltd");
  EXPECT_EQ(header_of(mails[0].message, "In-Reply-To"), "(none)");
  EXPECT_EQ(header_of(mails[1].message, "Subject"), "RE : price list");
  EXPECT_EQ(header_of(mails[1].message, "In-Reply-To"), "<old@desk.test>");
  EXPECT_EQ(
      desk_.select("SELECT message_id, sent_from FROM sequence_touches WHERE sequence_id=1 AND step=1")[0],
      first_id + "|" + EngineDesk::me());

  // Step 2 was planned three days after the start, so this puts the clock 60 s past its time.
  desk_.clock->set_wall_seconds(desk_.now() + 3 * kDay + 60);
  EXPECT_TRUE(desk_.tick());
  mails = relay.wait_deliveries(3);
  ASSERT_EQ(mails.size(), 3u);
  // The thread's subject is the one the lead saw, merged like the mail it answers.
  EXPECT_EQ(header_of(mails[2].message, "Subject"), "Re: Samples for Acme Foods Ltd");
  EXPECT_EQ(header_of(mails[2].message, "In-Reply-To"), first_id);
  EXPECT_EQ(header_of(mails[2].message, "References"), first_id);
  // Nothing of the desk's own outreach lands in its own INBOX.
  EXPECT_TRUE(dovecot.uids("INBOX").empty());
  // All three mails arrived, counted in the mailbox that stands for the outside world. This gives
  // the empty INBOX above its meaning: the mails went elsewhere and were not lost.
  EXPECT_EQ(dovecot.uids("INBOX", "all", Dovecot::outside_user()).size(), 3u);
}

TEST_F(EngineSend, AFirstTouchWithoutItsMessageIdIsFoundInSent) {
  desk_.account(1, 1);
  desk_.lead(1, "anna@acme.test");
  desk_.sequence(1, 1);
  const std::int64_t t = desk_.now() - 2 * kDay;
  // No message id is stored with this touch, so the follow-up has nothing to answer until the id
  // is looked up among the Sent copies.
  desk_.sent_touch(1, 1, t, EngineDesk::me(), "Samples");
  desk_.touch(1, 2, desk_.now() - 60, "Second");
  // The recipient is stored with a display name and in capitals, so the lookup has to compare the
  // bare address without regard to case. The uid comes from the time; the copies lie within 79,200
  // s of each other, less than 100,000, so no two get the same uid.
  const auto sent_copy = [&](const std::string& subject, std::int64_t at, const std::string& id) {
    desk_.exec(
        "INSERT INTO messages (account_id, folder, uid, to_addrs, subject, date_ts, message_id) VALUES (1, "
        "'Sent', " +
        std::to_string(at % 100000) + ", 'Anna <ANNA@acme.test>', '" + subject + "', " + std::to_string(at) +
        ", '" + id + "')");
  };
  // The copies show how one is chosen. The mail two hours before the touch is as near as the one
  // two hours after it, but is passed over as too early. Of the later ones with the same subject,
  // 2 hours beats 20. The copy only 60 s away has another subject and does not count.
  sent_copy("Samples", t - 7200, "<too-early@desk.test>");
  sent_copy("Samples", t + 20 * 3600, "<far@desk.test>");
  sent_copy("Samples", t + 2 * 3600, "<near@desk.test>");
  sent_copy("Other", t + 60, "<other@desk.test>");

  desk_.stub_tick();
  ASSERT_EQ(desk_.seen.size(), 1u);
  EXPECT_EQ(desk_.seen[0].mail.in_reply_to, std::optional<std::string>("<near@desk.test>"));
  EXPECT_EQ(desk_.seen[0].mail.subject, "Re: Samples");
}

TEST_F(EngineSend, AnUnfilledTokenIsRefusedAndGivesItsClaimBack) {
  desk_.account(1, 1);
  desk_.lead(1, "anna@acme.test");
  desk_.sequence(1, 1);
  // Neither {{firstname}} nor {HOOK} is a token the merge can fill; the right spelling,
  // {{first_name}}, comes in the edit further down. The touch is checked before it is sent, so the
  // lead never sees the braces.
  const std::int64_t bad = desk_.touch(1, 1, desk_.now() - 60, "Samples", "Hi {{firstname}}, {HOOK}");
  for (int i = 2; i <= 5; ++i)
    desk_.due(i, "buyer" + std::to_string(i) + "@shop" + std::to_string(i) + ".test");

  desk_.stub_tick();
  EXPECT_EQ(desk_.seen.size(), 4u);  // the refusal took none of the four claims
  EXPECT_EQ(desk_.touch_row(bad), "failed|0||0");
  // A refused touch is not picked up again by itself. The second pass leaves the row as it was and
  // logs nothing new, hence the single line expected below.
  desk_.stub_tick();
  EXPECT_EQ(desk_.touch_row(bad), "failed|0||0");
  EXPECT_EQ(log_count("outreach: REFUSING to send touch " + std::to_string(bad) +
                      " to anna@acme.test \u2014 unfilled merge token"),
            1u);

  // Editing the text through the command makes the touch eligible again, and the next pass merges
  // and sends it.
  desk_.ok("update_touch",
           {{"id", bad}, {"subject", "Samples"}, {"body", "Hi {{first_name}},\n\nOur list."}});
  desk_.stub_tick();
  ASSERT_EQ(desk_.seen.size(), 5u);
  EXPECT_EQ(desk_.seen[4].mail.body.substr(0, 9), "Hi Anna,\n");
  EXPECT_EQ(desk_.touch_row(bad).substr(0, 5), "sent|");
}

// A stand-in a writer left in a playbook is refused like a merge token, through the desk's own
// scheduler and the relay: the touch holding "[Calendar Link]" never reaches the sink, the one
// with ordinary brackets goes.
TEST_F(EngineSend, AWritersStandInNeverReachesTheRelay) {
  Dovecot dovecot;
  testkit::SmtpRelay relay(dovecot);
  desk_.account(dovecot.port(), relay.starttls_port());
  desk_.lead(1, "anna@acme.test");
  desk_.sequence(1, 1);
  const std::int64_t held = desk_.touch(1, 1, desk_.now() - 60, "Samples",
                                        "Hi {{first_name}},\n\nPick a time: [Calendar Link]\n\nSam");
  desk_.lead(2, "bo@deli.test", "Bo");
  desk_.sequence(2, 2);
  desk_.touch(2, 1, desk_.now() - 60, "Samples", "Hi {{first_name}},\n\nOur list [sic] is short.\n\nSam");
  // The hooks are a copy of the real ones, so the mail takes the usual send path to the relay.
  // Only the filing of a Sent copy is switched off, as it could still be running when the test's
  // servers are gone.
  auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
  hooks->services.file_sent_copy = nullptr;
  ASSERT_TRUE(desk_.app->registry.manage(hooks));
  SchedulerSteps steps = app::desk_scheduler_steps();
  // The steps set to null are skipped by the loop, which leaves the engine's pass as the work to
  // watch.
  steps.inbox_sync = nullptr;
  steps.sent_sync = nullptr;
  steps.prefetch_bodies = nullptr;
  steps.sent_history_backfill = nullptr;
  SchedulerState state;
  std::thread loop([&] { run_send_scheduler(*desk_.app, steps, state); });
  // The clock may be moved only once the loop is asleep on it. Advancing earlier could come before
  // the sleep begins, and the loop would then wait for time that has already been given.
  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(1));
  desk_.clock->advance(std::chrono::seconds(45));
  ASSERT_TRUE(state.wait_for_pass_end(1));
  const auto mails = relay.deliveries();
  ASSERT_EQ(mails.size(), 1u);
  // "[sic]" is ordinary text in brackets and passes, while "[Calendar Link]" holds its touch back.
  // Both touches were due in the same pass, so the refusal of one does not stop the other.
  EXPECT_EQ(mails[0].recipient, "bo@deli.test");
  EXPECT_EQ(desk_.touch_row(held), "failed|0||0");
  EXPECT_EQ(log_count("outreach: REFUSING to send touch " + std::to_string(held) +
                      " to anna@acme.test \u2014 unfilled placeholder [Calendar Link]"),
            1u);
  // The order matters for a clean end: wait until the loop sleeps again, set stop, then advance
  // the clock so that it wakes and sees the flag. Without the advance, join would wait forever.
  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(2));
  state.stop = true;
  desk_.clock->advance(std::chrono::seconds(45));
  loop.join();
}

// The setting has three states: no row gives the default footer, a blank value switches the footer
// off, and other text is trimmed and used. A footer makes the text part lose its trailing blanks
// before the "--" line; without one the merged body goes out unchanged, with its trailing blanks.
TEST_F(EngineSend, TheFooterFollowsTheBodyAndHtmlComesOnlyWithASignature) {
  desk_.account(1, 1);
  const std::string body = "Hi {{first_name}},\n\nOur list.  \n";
  const std::string merged = "Hi Anna,\n\nOur list.  \n";
  const std::string signature = "<p>Mira, <b>Mill &amp; Co</b></p>";
  // The HTML part is built in the order body, signature, footer, with the footer in small grey
  // type. The signature's markup goes in as it is, while the body and the footer are converted
  // from plain text.
  const std::string footer_html = "<br><br><div style=\"font-size:11px;color:#777\">" +
                                  text_to_outreach_html(kDefaultOutreachFooter) + "</div>";
  const struct {
    const char* name;
    std::optional<std::string> footer;  // the setting; none: no row
    bool signed_mail;
    std::string text;
    std::optional<std::string> html;
  } cases[] = {
      {"no footer setting", std::nullopt, false,
       "Hi Anna,\n\nOur list.\n\n--\n" + std::string(kDefaultOutreachFooter), std::nullopt},
      {"an empty footer", "  ", false, merged, std::nullopt},
      {"a footer of its own", " Reply stop. ", false, "Hi Anna,\n\nOur list.\n\n--\nReply stop.",
       std::nullopt},
      {"a signature", std::nullopt, true,
       "Hi Anna,\n\nOur list.\n\n--\n" + std::string(kDefaultOutreachFooter),
       text_to_outreach_html(merged) + "<br><br>" + signature + footer_html},
  };
  int id = 0;
  for (const auto& c : cases) {
    // The cases share one desk, so the settings and signatures of the case before are removed
    // first.
    desk_.exec("DELETE FROM settings WHERE key LIKE 'outreach_footer:%'");
    desk_.exec("DELETE FROM signatures");
    if (c.footer) desk_.setting("outreach_footer:" + EngineDesk::me(), *c.footer);
    if (c.signed_mail) {
      // The German signature is stored first and the English one must still be used, so the choice
      // goes by language and not by the order of the rows. The expected text part has no signature
      // at all; it appears in the HTML alone.
      desk_.exec(
          "INSERT INTO signatures (account_id, name, html, lang) VALUES (1, 'de', '<p>Hallo</p>', 'de')");
      desk_.exec("INSERT INTO signatures (account_id, name, html, lang) VALUES (1, 'en', '" + signature +
                 "', 'en')");
    }
    ++id;
    // Each case writes to a new lead at a new company, so the mail sent in an earlier case cannot
    // hold this one back.
    desk_.lead(id, "buyer" + std::to_string(id) + "@shop" + std::to_string(id) + ".test");
    desk_.sequence(id, id);
    desk_.touch(id, 1, desk_.now() - 60, "Samples", body);
    desk_.seen.clear();
    desk_.stub_tick();
    ASSERT_EQ(desk_.seen.size(), 1u) << c.name;
    const mail::compose::OutgoingMail& mail = desk_.seen[0].mail;
    EXPECT_EQ(mail.body, c.text) << c.name;
    EXPECT_EQ(mail.html, c.html) << c.name;
    EXPECT_FALSE(mail.auto_reply);
    EXPECT_FALSE(mail.cc || mail.bcc || mail.from_alias);
  }
}

TEST_F(EngineSend, ALateSendMovesTheLaterTouchesOffTheWeekend) {
  // Whether a day falls on a weekend depends on the local time zone. Fixing it to UTC makes the
  // weekdays below hold on any machine.
  testing::LocalZone zone("UTC0");
  desk_.account(1, 1);
  const std::int64_t friday = testing::kMonday + 4 * kDay + 9 * 3600;  // Fri 6 March 2026 09:00
  desk_.clock->set_wall_seconds(friday + kDay + 3600);                 // Sat 10:00: 25 h late
  desk_.lead(1, "anna@acme.test");
  desk_.sequence(1, 1);
  desk_.touch(1, 1, friday);
  // The first touch goes out 25 hours late, which counts as two days, so each later touch moves by
  // two. One that lands on a weekend moves on to Monday: Thursday becomes Saturday and then
  // Monday, Friday becomes Sunday and then the same Monday. The time of day, 09:00, is kept.
  const std::int64_t planned[] = {friday + 3 * kDay, friday + 6 * kDay, friday + 7 * kDay};  // Mon, Thu, Fri
  for (int i = 0; i < 3; ++i) desk_.touch(1, i + 2, planned[i]);
  // 10 hours late: nothing moves, though its next touch falls on a Sunday.
  desk_.lead(2, "ben@bakery.test");
  desk_.sequence(2, 2);
  desk_.touch(2, 1, friday + 15 * 3600);
  desk_.touch(2, 2, friday + 2 * kDay);

  desk_.stub_tick();
  EXPECT_EQ(desk_.select("SELECT send_at FROM sequence_touches WHERE sequence_id=1 AND step>1 ORDER BY step"),
            (Rows{std::to_string(planned[0] + 2 * kDay),             // Wed
                  std::to_string(planned[1] + 2 * kDay + 2 * kDay),  // Sat, then Mon
                  std::to_string(planned[2] + 2 * kDay + kDay)}));   // Sun, then Mon
  EXPECT_EQ(desk_.select("SELECT send_at FROM sequence_touches WHERE sequence_id=2 AND step=2"),
            Rows{std::to_string(friday + 2 * kDay)});
}

TEST_F(EngineSend, TheLastOpenTouchEndsSequenceAndLead) {
  desk_.account(1, 1);
  desk_.lead(1, "anna@acme.test");
  desk_.sequence(1, 1);
  desk_.touch(1, 1, desk_.now() - 60);
  desk_.touch(1, 2, desk_.now() + kDay);
  desk_.stub_tick();
  EXPECT_EQ(desk_.status_of_sequence(1), "active");
  // The clock now stands exactly at the second touch's send time, and a touch is due from that
  // second on.
  desk_.clock->set_wall_seconds(desk_.now() + kDay);
  desk_.stub_tick();
  // Sending the last open touch closes both rows, the sequence and its lead. While step 2 was
  // still scheduled, the sequence had to stay active.
  EXPECT_EQ(desk_.select("SELECT s.status, l.status FROM sequences s JOIN leads l ON l.id=s.lead_id"),
            Rows{"done|done"});
}

TEST_F(EngineSend, RetryableFailuresWaitLongerEachTimeAndKeepTheirErrorShort) {
  testkit::FakeSmtpOptions options;
  options.refuse_rcpt = "anna@acme.test";
  // A reply in the 400s is a temporary refusal in SMTP, so the touch is kept for another try. The
  // 550 in the refused-address test stops its touch for good.
  options.rcpt_refusal = "451 4.7.1 greylisted, try again later";
  testkit::FakeSmtpServer server(options);
  desk_.account(1, server.port());
  const std::int64_t touch = desk_.due(1, "anna@acme.test");

  std::vector<std::int64_t> waits;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    desk_.tick();
    const Rows row =
        desk_.select("SELECT status, attempts, retry_after, last_error FROM sequence_touches WHERE id=" +
                     std::to_string(touch));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0].starts_with("failed|" + std::to_string(attempt) + "|")) << row[0];
    // The store holds one touch, so the query needs no condition.
    const std::int64_t retry_after = std::stoll(desk_.select("SELECT retry_after FROM sequence_touches")[0]);
    waits.push_back(retry_after - desk_.now());
    // Not due again before its time.
    desk_.tick();
    // The server has seen one connection per attempt, so the second tick in this round did not
    // even connect.
    EXPECT_EQ(server.connections(), attempt);
    desk_.clock->set_wall_seconds(retry_after);
  }
  // The waits are 2 minutes, 8 minutes, 30 minutes, 2 hours and 6 hours, and they stay at 6 hours
  // from then on. Six failures in a row do not end the sequence.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{120, 480, 1800, 7200, 21600, 21600}));
  EXPECT_EQ(desk_.status_of_sequence(1), "active");
  EXPECT_TRUE(desk_.touch_row(touch).find("RCPT TO <anna@acme.test> refused: 451") != std::string::npos);

  // An error of 500 characters outside ASCII is kept as its first 300.
  TouchSending failing = desk_.sending();
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "\u00e9";
  // Replacing the send step makes the seventh attempt fail with a text of known length, with no
  // server involved.
  failing.send = [&](const mail::compose::SendAccount&, const mail::compose::OutgoingMail&,
                     const mail::compose::SendServices&) -> std::string {
    throw core::AppError::smtp(long_text);
  };
  run_outreach_tick(*desk_.app, failing);
  const std::string kept = desk_.select("SELECT last_error FROM sequence_touches")[0];
  // The limit counts characters, not bytes. The kept text is the 12 characters of "smtp error: "
  // and 288 of the accented letter, which is 588 bytes in UTF-8; a cut by bytes could split a
  // letter. The log line still carries the whole text.
  EXPECT_EQ(core::count_chars(kept), 300u);
  EXPECT_TRUE(kept.starts_with("smtp error: \u00e9"));
  EXPECT_EQ(log_count("outreach send failed (touch " + std::to_string(touch) +
                      ", attempt 7, next try in 21600s): " + "smtp error: " + long_text),
            1u);
}

// A pass that cannot read the whole of a fact that keeps mail from going sends nothing, rather
// than take what it could not read for nothing there. Each case makes one read end on an error.
TEST_F(EngineSend, APassThatCannotReadWhatStopsATouchSendsNothing) {
  struct Case {
    const char* what;
    std::string unreadable;  // replaces a table with a view that fails on reading
    std::string log;
  };
  // SQLite raises an error when json_extract is given malformed JSON. Inside a CASE it is
  // evaluated only for the chosen rows, so a read may return good rows first and then break off,
  // which a careless reader would take for the end of the data.
  const std::string fails = "json_extract('{', '$') IS NULL";
  const std::vector<Case> cases = {
      {"the INBOX that holds the lead's answer",
       "ALTER TABLE messages RENAME TO stored; CREATE VIEW messages AS SELECT * FROM stored WHERE CASE WHEN "
       "uid = 2 THEN " +
           fails + " ELSE 1 END",
       "the mail and touches that show who has answered could not be read"},
      {"the touches sent before",
       "ALTER TABLE sequence_touches RENAME TO stored; CREATE VIEW sequence_touches AS SELECT * FROM stored "
       "WHERE CASE WHEN status = 'sent' THEN " +
           fails + " ELSE 1 END",
       "the mail and touches that show who has answered could not be read"},
      {"the addresses written to",
       "ALTER TABLE removed_sends RENAME TO stored; CREATE VIEW removed_sends AS SELECT * FROM stored UNION "
       "ALL SELECT 0, 0, 0, 'x@y.test', NULL, NULL, NULL WHERE " +
           fails,
       "the leads already written to could not be read"},
      {"the closed companies",
       "ALTER TABLE leads RENAME TO stored; CREATE VIEW leads AS SELECT * FROM stored WHERE CASE WHEN "
       "outcome = 'archived' THEN " +
           fails + " ELSE 1 END",
       "the closed companies could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own desk, because swapping a table for a view cannot be undone for the
    // next one.
    EngineDesk desk;
    desk.account(1, 1);
    // Anna answered the first touch; the second is due.
    desk.lead(1, "anna@acme.test");
    desk.sequence(1, 1);
    desk.sent_touch(1, 1, desk.now() - 2 * kDay, EngineDesk::me(), "Samples", "<t1@desk.test>");
    const std::int64_t second = desk.touch(1, 2, desk.now() - 60, "Re: Samples");
    // The message with uid 1 is Anna's answer, and uid 2 is unrelated mail whose only part is to
    // be the row that fails in the first case. Even with the answer itself readable, a list that
    // breaks off must not be used.
    desk.exec(
        "INSERT INTO messages (account_id, folder, uid, from_addr, subject, date_ts, in_reply_to) VALUES "
        "(1, 'INBOX', 1, 'anna@acme.test', 'Re: Samples', " +
        std::to_string(desk.now() - kDay) +
        ", '<t1@desk.test>'), (1, 'INBOX', 2, 'news@mill.test', 'Weekly', " +
        std::to_string(desk.now() - 3600) + ", '')");
    // Carl was written to and has not answered; Dora works where he does, and her first touch
    // would be a second one to that company.
    desk.lead(2, "carl@bakery.test");
    desk.sequence(2, 2);
    desk.sent_touch(2, 1, desk.now() - 2 * kDay, EngineDesk::me(), "Samples", "<t2@desk.test>");
    const std::int64_t first = desk.due(3, "dora@bakery.test");
    // Erin's company asked never to be written to again; Fred works there too.
    desk.lead(4, "erin@mill.test");
    desk.exec("UPDATE leads SET outcome = 'archived' WHERE id = 4");
    const std::int64_t closed = desk.due(5, "fred@mill.test");
    // The swap comes after all the data is in place, since SQLite does not accept an INSERT or
    // UPDATE on a plain view.
    desk.exec(c.unreadable);
    // The first two cases expect the same log text, so lines from an earlier case are subtracted
    // before this pass is judged.
    const std::size_t logged = log_count(c.log);

    desk.stub_tick();
    EXPECT_TRUE(desk.seen.empty());
    EXPECT_EQ(desk.touch_row(second).substr(0, 10), "scheduled|");
    EXPECT_EQ(desk.touch_row(first).substr(0, 10), "scheduled|");
    // Fred's touch is the one at risk when the closed companies cannot be read: the list would
    // look empty and he would be written to.
    EXPECT_EQ(desk.touch_row(closed).substr(0, 10), "scheduled|");
    EXPECT_EQ(log_count("outreach: could not read the active sequences: " + c.log) - logged, 1u);
  }
}

TEST_F(EngineSend, RefusedAddressesStopTheTouchAndAreNotTriedAgain) {
  testkit::FakeSmtpOptions options;
  options.refuse_rcpt = "anna@acme.test";
  testkit::FakeSmtpServer server(options);
  desk_.account(1, server.port());
  const std::int64_t refused = desk_.due(1, "anna@acme.test");
  // An address with two @ signs cannot be parsed, so this touch fails before a connection is
  // opened. It ends in the same state as the one the server refused.
  desk_.lead(2, "a@b@c.test");
  desk_.sequence(2, 2);
  const std::int64_t unreadable = desk_.touch(2, 1, desk_.now() - 30);

  desk_.tick();
  EXPECT_EQ(server.connections(), 1);  // the unreadable address never reached the server
  // The attempts stay at 0, unlike those of a temporary failure, and no retry is planned.
  const std::string stopped = std::string("stopped|0|") + kAddressFailureText + "|0";
  EXPECT_EQ(desk_.touch_row(refused), stopped);
  EXPECT_EQ(desk_.touch_row(unreadable), stopped);
  EXPECT_EQ(desk_.select("SELECT status FROM sequences ORDER BY id"), (Rows{"paused", "paused"}));
  EXPECT_EQ(desk_.select("SELECT DISTINCT attempted_from FROM sequence_touches"), Rows{EngineDesk::me()});
  EXPECT_EQ(
      log_count("outreach stopped (touch " + std::to_string(refused) +
                "): the buyer's address could not be read, so it was not sent \u2014 smtp error: RCPT TO "
                "<anna@acme.test> refused: 550"),
      1u);

  // A week is far beyond the longest retry wait of six hours, so a planned retry would have shown
  // up as a second connection.
  desk_.clock->set_wall_seconds(desk_.now() + 7 * kDay);
  desk_.tick();
  EXPECT_EQ(server.connections(), 1);
}

// A server that takes the whole message and then never answers, or drops the line: the mail may
// have arrived, so the touch is held for a person and never sent again by itself.
void EngineSend::expect_held(testkit::FakeSmtpOptions options) {
  testkit::FakeSmtpServer server(options);
  desk_.account(1, server.port());
  // The scale has to be set before the tick, as the stalled server never answers and the send ends
  // only when its deadline runs out. TearDown puts it back.
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.02);  // 120 s of sending become 2.4 s
  const std::int64_t touch = desk_.due(1, "anna@acme.test");

  desk_.tick();
  // The attempt is counted here, because the message did leave the desk. The sequence is paused as
  // well, so that no later touch follows a mail whose fate is unknown.
  EXPECT_EQ(desk_.touch_row(touch), std::string("stopped|1|") + kHeldHandOverText + "|0");
  EXPECT_EQ(desk_.status_of_sequence(1), "paused");
  // The mailbox is recorded as attempted_from, which tells a person whose Sent folder to check.
  EXPECT_EQ(desk_.select("SELECT attempted_from FROM sequence_touches"), Rows{EngineDesk::me()});
  EXPECT_EQ(desk_.select("SELECT count(*) FROM send_handovers"), Rows{"0"});
  EXPECT_EQ(log_count("outreach held (touch " + std::to_string(touch) +
                      "): the server went quiet mid-transfer, so it may have been delivered; sequence paused "
                      "for a person to check Sent: smtp error: "),
            1u);

  desk_.clock->set_wall_seconds(desk_.now() + kDay);
  desk_.tick();
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(EngineSend, ASendSilentAfterTheDataIsHeld) {
  testkit::FakeSmtpOptions options;
  // The server goes silent while the connection stays open, so the failure is a timeout.
  options.stall = testkit::SmtpStall::InData;
  expect_held(options);
}

TEST_F(EngineSend, ALineDroppedAfterTheFinalDotIsHeld) {
  testkit::FakeSmtpOptions options;
  // Here the line closes at once, without a reply to the final dot. The sender cannot tell whether
  // the server took the mail, so the result must be the same as for a silent one.
  options.close_after_data = true;
  expect_held(options);
}

TEST_F(EngineSend, ACommandAnswersWhileATouchIsInFlight) {
  desk_.account(1, 1);
  desk_.due(1, "anna@acme.test");
  bool answered = false;
  // The callback runs while the send is under way and issues a command that needs the store. It
  // can be answered only if the pass does not keep the store locked during a send.
  desk_.during_send = [&](const mail::compose::OutgoingMail&) {
    const testkit::Outcome out = desk_.call("set_sequence_status", {{"seqId", 1}, {"status", "stopped"}});
    answered = out.ok;
  };
  desk_.stub_tick();
  EXPECT_TRUE(answered);
  EXPECT_EQ(desk_.select("SELECT status FROM sequence_touches"), Rows{"sent"});
  // The mail was already on its way when the command set the sequence to stopped, so the touch is
  // recorded as sent. As it was the last open touch, finishing it then sets the sequence to done.
  EXPECT_EQ(desk_.status_of_sequence(1), "done");
}

// The desk's own scheduler, as app/ wires it, runs the engine every pass.
TEST_F(EngineSend, TheRunningSchedulerDeliversADueTouch) {
  Dovecot dovecot;
  testkit::SmtpRelay relay(dovecot);
  desk_.account(dovecot.port(), relay.starttls_port());
  desk_.due(1, "anna@acme.test", "Samples from the mill");
  // The published send path, without a Sent copy that would outlive the test's servers.
  auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
  hooks->services.file_sent_copy = nullptr;
  ASSERT_TRUE(desk_.app->registry.manage(hooks));
  SchedulerSteps steps = app::desk_scheduler_steps();
  // Checks that the desk's own wiring includes the engine; with this step empty the loop would run
  // and send nothing.
  ASSERT_TRUE(steps.engine_tick);
  // The mailbox syncs and the history backfill are left out, so the pass does not depend on them.
  steps.inbox_sync = nullptr;
  steps.sent_sync = nullptr;
  steps.prefetch_bodies = nullptr;
  steps.sent_history_backfill = nullptr;
  SchedulerState state;
  std::thread loop([&] { run_send_scheduler(*desk_.app, steps, state); });
  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(1));
  desk_.clock->advance(std::chrono::seconds(45));
  // Waiting for the end of the pass makes the event count below final, since the event belongs to
  // the pass and not to the delivery.
  ASSERT_TRUE(state.wait_for_pass_end(1));
  const auto mails = relay.wait_deliveries(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(header_of(mails[0].message, "Subject"), "Samples from the mill");
  EXPECT_EQ(desk_.app->sink.count("sequences-updated"), 1u);
  ASSERT_TRUE(desk_.clock->wait_for_sleep_calls(2));
  state.stop = true;
  desk_.clock->advance(std::chrono::seconds(45));
  loop.join();
}

}  // namespace
}  // namespace taveno::outreach
