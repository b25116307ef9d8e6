// Paced sending of approved batches against the scripted SMTP server: the weekday window, one
// draft per batch per pass, every skip check with its exact reason, the daily cap per mailbox,
// the pacing pause, the refusal, an attachment list that does not read, and the start-up
// settling of a draft whose hand-over a stop cut off. Then the bounce scan over stored notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "batch_desk.hpp"
#include "db/send_handovers.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/batch_sending.hpp"
#include "outreach/batch_store.hpp"
#include "outreach/bounce_scan.hpp"
#include "support/recording_credentials.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::kMonday;
using testing::Rows;

// Late enough in the morning that the largest offset added to it below, 5,000 seconds, still lands
// inside Monday's sending window.
constexpr std::int64_t kOpen = kMonday + 9 * 3600;  // Monday 09:00 UTC, 10:00 at UTC+01:00

// Keeps only the log entries of batch sending, in the order the log holds them, so a test finds
// its newest entry by counting from the back.
std::vector<std::string> batch_lines() {
  std::vector<std::string> out;
  for (const auto& line : db::testing::debug_log_messages())
    if (line.starts_with("batch: ")) out.push_back(line);
  return out;
}

// Each edge is tried on both sides by one second. Friday 16:59:59 UTC is 17:59:59 at UTC+01:00 and
// still open; one second later it is 18:00 and closed. Monday 06:59:59 UTC is 07:59:59 and closed,
// and 07:00 UTC opens the day. The two noon cases are Saturday and Sunday. Time 0 is a Thursday at
// 01:00, so it is closed by its hour and not by its weekday.
TEST(BatchWindow, WeekdaysFromEightToSixAtUtcPlusOne) {
  const std::int64_t friday = kMonday + 4 * 86400;
  struct Case {
    std::int64_t t;
    bool open;
  } cases[] = {
      {friday + 16 * 3600 + 3599, true},
      {friday + 17 * 3600, false},
      {friday + 2 * 86400 - 86400 + 12 * 3600, false},
      {friday + 2 * 86400 + 12 * 3600, false},
      {kMonday + 6 * 3600 + 3599, false},
      {kMonday + 7 * 3600, true},
      {kMonday + 7 * 3600 + 1800, true},
      {0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(send_window_open(c.t), c.open) << c.t;
  // The pause depends only on the clock value passed in, so a test can work out the same pause
  // again to know when the next send is due. A negative clock gives the pause of zero.
  EXPECT_EQ(pacing_pause(0), 211);
  EXPECT_EQ(pacing_pause(1), 179);
  EXPECT_EQ(pacing_pause(-5), 211);
  // The cap's day turns at 23:00 UTC, which is midnight at UTC+01:00: 22:59:59 UTC still belongs
  // to Monday, and one second later Tuesday's count begins.
  EXPECT_EQ(cap_day(kMonday + 22 * 3600 + 3599), cap_day(kMonday));
  EXPECT_EQ(cap_day(kMonday + 23 * 3600), cap_day(kMonday) + 1);
}

// Drives run_batch_step by hand at chosen times, with a real database, a scripted mail server and
// hooks replaced so that no background work starts. Nothing is sent until a test calls a pass.
class BatchSending : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    credentials_->on_password = [](const mail::MailAccount&) { return std::string("s3cret"); };
    desk_.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@desk.test')");
    // The port is read from server_ each time an account is loaded, not once in SetUp, so a test
    // can put another server in place and the next send goes there. An id other than 1 throws, so
    // a send from the wrong account cannot go unnoticed.
    hooks_.load_account = [this](db::Connection&, std::int64_t id) {
      if (id != 1) throw core::AppError::db("no account " + std::to_string(id));
      mail::MailAccount a;
      a.id = 1;
      a.name = "Me";
      a.email = "me@desk.test";
      a.smtp_host = "127.0.0.1";
      a.smtp_port = server_->port();
      a.secret_ref = "me@desk.test";
      return a;
    };
    // Records the request instead of starting a sync, which lets a test count one entry for each
    // finished send.
    hooks_.spawn_sent_sync_after_send = [this](core::AppHandle&, std::int64_t id) {
      calls_.push_back("sent sync " + std::to_string(id));
    };
    // The grant is always present, so an empty engine_link_queue after a send comes from the draft
    // itself and not from a missing grant.
    hooks_.has_engine_grant = [] { return true; };
  }

  // An approved batch of drafts to these recipients; answers the batch id and the draft ids.
  std::pair<std::int64_t, std::vector<std::int64_t>> approved(const std::vector<std::string>& to,
                                                              std::int64_t max_per_day = 30) {
    std::vector<std::int64_t> ids;
    std::vector<testing::BatchItemSeed> items;
    for (const std::string& address : to) {
      ids.push_back(desk_.draft(address, "About " + address));
      // The last value is the time the draft was written, Sunday 00:00 UTC. The check for mail
      // that arrived after the draft compares against it, so moving it changes which incoming
      // messages block a send.
      items.push_back({ids.back(), address, "About " + address, kMonday - 86400});
    }
    const std::int64_t id = desk_.batch(items, max_per_day);
    // Approval stores the fingerprint of every kept draft as it stands now. A test that wants a
    // changed or missing draft has to edit it after this call, or the edit would simply be
    // approved.
    desk_.ok("batch_approve", {{"batchId", id}, {"keep", ids}});
    return {id, ids};
  }
  // Sets the desk's clock and passes the same second as an argument. The two must agree, because
  // the due check and the pacing pause would otherwise be worked out from different times.
  void pass(std::int64_t t) {
    desk_.clock->set_wall_seconds(t);
    run_batch_step(hooks_, *desk_.store, *desk_.app, t);
  }
  // A missing reason is read as empty text, and the order by batch and then draft lets row i be
  // compared with the i-th draft of a single batch.
  Rows items() {
    return desk_.select(
        "SELECT batch_id, draft_id, state, COALESCE(reason,'') FROM send_batch_items ORDER BY batch_id, "
        "draft_id");
  }

  testkit::ScopedCredentials credentials_;
  BatchDesk desk_;
  // Held by pointer so that a test can destroy it and start one with other options in its place.
  std::unique_ptr<testkit::FakeSmtpServer> server_ = std::make_unique<testkit::FakeSmtpServer>();
  mail::compose::SendHooks hooks_;
  std::vector<std::string> calls_;
};

// Two batches show that pacing belongs to the batch and not to the mailbox: both send in the same
// pass from the same account, and then each waits for its own next_send_at.
TEST_F(BatchSending, OneDraftPerBatchPerPassThenPacedAndDone) {
  const auto [first, a] = approved({"ann@acme.test", "bob@acme.test"});
  const auto [second, b] = approved({"cy@farm.test"});
  pass(kMonday + 6 * 3600);  // 07:00 at UTC+01:00: closed
  EXPECT_EQ(server_->messages().size(), 0u);

  // Set in nanoseconds because the pause is derived from the nanosecond clock; the expected
  // next_send_at below is computed from this exact value.
  desk_.clock->set_wall_nanos(kOpen * 1'000'000'000LL);
  run_batch_step(hooks_, *desk_.store, *desk_.app, kOpen);
  EXPECT_EQ(server_->messages().size(), 2u);
  const std::string id = std::to_string(a[0]);
  EXPECT_EQ(desk_.select("SELECT state, mailbox, sent_at, length(message_id) > 0 FROM send_batch_items WHERE "
                         "draft_id = " +
                         id),
            (Rows{"sent|me@desk.test|" + std::to_string(kOpen) + "|1"}));
  // A sent draft leaves the drafts table and leaves its outcome in drafts_gone. The start-up
  // settling relies on that row to tell a finished send from one that was cut off.
  EXPECT_EQ(desk_.select("SELECT outcome FROM drafts_gone WHERE id = " + id), (Rows{"sent"}));
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM drafts WHERE id = " + id), (Rows{"0"}));
  // The hand-over row exists only while a send is under way. One left behind would make the next
  // start treat this draft as interrupted.
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM send_handovers"), (Rows{"0"}));
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM engine_link_queue"), (Rows{"0"}));  // no PDF to report
  EXPECT_EQ(calls_, (std::vector<std::string>{"sent sync 1", "sent sync 1"}));
  const std::int64_t next = kOpen + pacing_pause(kOpen * 1'000'000'000LL);
  EXPECT_EQ(
      desk_.select("SELECT next_send_at, updated_at FROM send_batches WHERE id = " + std::to_string(first)),
      (Rows{std::to_string(next) + "|" + std::to_string(kOpen)}));
  const auto lines = batch_lines();
  ASSERT_FALSE(lines.empty());
  // The second batch sent last in this pass, so the first batch's entry is the one before the end.
  // The elapsed time that follows "in " varies and is left out of the comparison.
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("batch: " + std::to_string(first) + " draft " + id +
                                                  " sent to ann@acme.test from me@desk.test in "))
      << lines[lines.size() - 2];

  pass(next - 1);  // not due yet: nothing
  EXPECT_EQ(server_->messages().size(), 2u);
  pass(next);  // the first batch's second draft; the second batch is done
  EXPECT_EQ(server_->messages().size(), 3u);
  // The first batch has just sent its last draft and is still approved. A batch becomes done only
  // in a later pass that finds nothing pending, as the second one did here.
  EXPECT_EQ(desk_.select("SELECT id, state FROM send_batches ORDER BY id"),
            (Rows{std::to_string(first) + "|approved", std::to_string(second) + "|done"}));
}

// The test build's short fixed pause is kept between sends as the real pacing is.
TEST_F(BatchSending, AFixedPacingIsThePauseBeforeTheNextSend) {
  const auto [batch, ids] = approved({"ann@acme.test", "bob@acme.test"});
  desk_.clock->set_wall_seconds(kOpen);
  // The fixed pause is given to this pass alone. The later passes use the default pacing, but the
  // wait they obey is the next_send_at already stored here, kOpen + 6.
  run_batch_step(hooks_, *desk_.store, *desk_.app, kOpen, [](std::int64_t) { return std::int64_t{6}; });
  EXPECT_EQ(server_->messages().size(), 1u);
  EXPECT_EQ(desk_.select("SELECT next_send_at FROM send_batches WHERE id = " + std::to_string(batch)),
            (Rows{std::to_string(kOpen + 6)}));
  pass(kOpen + 5);
  EXPECT_EQ(server_->messages().size(), 1u);
  // The due time itself counts as due: five seconds after the send is too early, and six is
  // enough.
  pass(kOpen + 6);
  EXPECT_EQ(server_->messages().size(), 2u);
}

// Thirteen drafts in one batch, ten with something that blocks them and three with a near miss.
// Drafts are taken in id order, so the order of the addresses, the edits and the expected reasons
// must stay in step.
TEST_F(BatchSending, EachCheckSkipsWithItsOwnReasonOnePerPass) {
  const std::int64_t since = kOpen - 30 * 86400;
  desk_.exec(
      "INSERT INTO lead_rejections (email, domain, reason) VALUES ('dnc@shop.test', NULL, 'not_a_fit'), "
      "('x@closed.test', 'closed.test', 'competitor'), ('g@gmail.com', 'gmail.com', 'bad_data')");
  desk_.exec("INSERT INTO leads (id, email, status) VALUES (1, 'bounced@shop.test', 'bounced')");
  desk_.exec("INSERT INTO leads (id, email, outcome) VALUES (2, 'no@shop.test', 'archived')");
  desk_.exec("INSERT INTO leads (id, email, company, outcome) VALUES (3, 'boss@acme.test', 'Acme', 'won')");
  desk_.exec("INSERT INTO leads (id, email) VALUES (4, 'touched@t1.test')");
  desk_.exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (1, 4, 'fairs', 'active')");
  desk_.exec(
      "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at) VALUES "
      "(1, 1, 0, 's', 'b', 'sent', " +
      std::to_string(kOpen - 86400) + ")");
  // The incoming message is dated one second after the draft was written and its sender differs in
  // letter case from the recipient. The sent ones cover an address inside a display name, an
  // address that an unescaped underscore in a LIKE pattern would match, and a date exactly thirty
  // days before kOpen.
  desk_.exec(
      "INSERT INTO messages (account_id, folder, uid, from_addr, to_addrs, date_ts) VALUES "
      "(1, 'INBOX', 1, 'Wrote@W1.test', '', " +
      std::to_string(kMonday - 86400 + 1) +
      "), "
      "(1, 'SENT', 2, '', 'Ann <mailed@m1.test>', " +
      std::to_string(kOpen - 86400) +
      "), "
      "(1, 'SENT', 3, '', 'axb@ab.test', " +
      std::to_string(kOpen - 86400) +
      "), "
      "(1, 'SENT', 4, '', 'old@o1.test', " +
      std::to_string(since) + ")");
  const std::vector<std::string> to = {
      "gone@shop.test", "changed@shop.test", "dnc@shop.test", "y@closed.test",  "bounced@shop.test",
      "no@shop.test",   "ann@acme.test",     "wrote@w1.test", "mailed@m1.test", "touched@t1.test",
      "g2@gmail.com",   "a_b@ab.test",       "old@o1.test"};
  const auto [id, drafts] = approved(to);
  // Both edits come after the approval, so the first draft is missing and the second no longer
  // matches its stored fingerprint.
  desk_.exec("DELETE FROM drafts WHERE id = " + std::to_string(drafts[0]));
  desk_.exec("UPDATE drafts SET body = body || '!' WHERE id = " + std::to_string(drafts[1]));
  const std::vector<std::string> reasons = {
      "no longer a draft (sent or deleted elsewhere)",
      "the draft was changed after you approved it; approve it again to send",
      "on the do-not-contact list",
      "on the do-not-contact list",
      "this address bounced before",
      "marked never contact again",
      "company on the do-not-contact list (someone at Acme is already your client)",
      "they wrote to you after this draft was written",
      "you already emailed this address in the last 30 days",
      "you already emailed this address in the last 30 days",
  };
  // Skips do not wait for the pause: one per pass.
  for (std::size_t i = 0; i < reasons.size(); ++i) pass(kOpen + static_cast<std::int64_t>(i));
  // Ten passes, one second apart, settled ten drafts. Had a skip started the pacing pause, the
  // rows after the first would still be pending.
  const Rows got = items();
  for (std::size_t i = 0; i < reasons.size(); ++i)
    EXPECT_EQ(got[i], std::to_string(id) + "|" + std::to_string(drafts[i]) + "|skipped|" + reasons[i]);
  EXPECT_EQ(server_->messages().size(), 0u);
  // A consumer domain is never blocked by its domain, a_b@ is not axb@, and old mail is older
  // than 30 days: these three go out.
  for (int i = 0; i < 3; ++i) pass(kOpen + 1000 * (i + 1));
  // The old message was exactly thirty days old at kOpen, and these passes start 1,000 seconds
  // later, so it has left the period by then. The gaps of 1,000 seconds also leave room for the
  // pause after each send.
  EXPECT_EQ(server_->messages().size(), 3u);
  // One more pass is needed, because the batch is closed only when a pass finds no pending draft.
  pass(kOpen + 5000);
  EXPECT_EQ(desk_.select("SELECT state FROM send_batches"), (Rows{"done"}));
  EXPECT_EQ(batch_lines().back(), "batch: " + std::to_string(id) + " done");
}

// A cap of zero is a real limit and not a sign for no limit: the batch stays approved and sends
// nothing.
TEST_F(BatchSending, TheDailyCapCountsEveryBatchOfTheMailboxByUtcPlusOneDay) {
  const auto [zero, z] = approved({"z@farm.test"}, 0);
  pass(kOpen);
  EXPECT_EQ(server_->messages().size(), 0u);
  EXPECT_EQ(desk_.select("SELECT state FROM send_batches WHERE id = " + std::to_string(zero)),
            (Rows{"approved"}));
  // Takes the first batch out of play, so that the passes below can act only on the capped one.
  desk_.exec("UPDATE send_batches SET state = 'cancelled'");

  const auto [capped, c] = approved({"a@farm.test", "b@farm.test"}, 1);
  const std::int64_t tuesday = kMonday + 86400 + 7 * 3600;
  // A send seeded at Monday 22:59:59 UTC is Monday's; the Tuesday pass may send.
  desk_.exec(
      "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, mailbox, sent_at) VALUES (99, 1, "
      "'sent', 'q@farm.test', 'ME@desk.test', " +
      std::to_string(kMonday + 22 * 3600 + 3599) + ")");
  // The seeded send fell at 23:59:59 on Monday at UTC+01:00, so Tuesday's single place is still
  // free. Counting over the last 24 hours instead would include it and hold this draft back.
  pass(tuesday);
  EXPECT_EQ(server_->messages().size(), 1u);
  // Now one is Tuesday's: the next draft is held, untouched, however often the pass comes.
  pass(tuesday + 3600);
  EXPECT_EQ(server_->messages().size(), 1u);
  // Reaching the cap is a wait and not a skip: the draft stays pending with its approval, so it
  // can go out on a later day.
  EXPECT_EQ(desk_.select("SELECT state FROM send_batch_items WHERE draft_id = " + std::to_string(c[1])),
            (Rows{"pending"}));
}

TEST_F(BatchSending, RefusalsAndUnreadableAttachmentsAreSkippedWithTheirReason) {
  // The old server is gone before the new one starts, and the account hook picks up the new port
  // at the next send.
  server_.reset();
  testkit::FakeSmtpOptions refusing;
  refusing.refuse_rcpt = "no@farm.test";
  server_ = std::make_unique<testkit::FakeSmtpServer>(refusing);
  const auto [id, d] = approved({"no@farm.test"});
  pass(kOpen);
  const Rows got = items();
  ASSERT_EQ(got.size(), 1u);
  // Only the start and the end of the reason are fixed. The text between them comes from the
  // server's own reply.
  EXPECT_TRUE(got[0].starts_with(std::to_string(id) + "|" + std::to_string(d[0]) +
                                 "|skipped|the mail server refused it (smtp error: "))
      << got[0];
  EXPECT_TRUE(got[0].ends_with("); check Sent before sending it yourself, it is still in Drafts"));
  // A refused send waits a fixed 120 seconds, where a successful one waits for the pacing pause
  // and a skip does not wait.
  EXPECT_EQ(desk_.select("SELECT next_send_at FROM send_batches"), (Rows{std::to_string(kOpen + 120)}));
  EXPECT_EQ(desk_.select("SELECT COUNT(*) FROM drafts WHERE id = " + std::to_string(d[0])), (Rows{"1"}));
  EXPECT_TRUE(batch_lines().back().starts_with("batch: " + std::to_string(id) + " draft " +
                                               std::to_string(d[0]) + " FAILED: smtp error: "));

  // The attachment list is the single letter x, which is not JSON. Approval still works, because
  // the fingerprint takes the list as plain text; the trouble shows only when the message is
  // built.
  const std::int64_t broken = desk_.draft("ok@farm.test", "S", "B", 1, "x");
  const std::int64_t second = desk_.batch({{broken, "ok@farm.test"}});
  desk_.ok("batch_approve", {{"batchId", second}, {"keep", {broken}}});
  // The first batch is still waiting out its 120 seconds, so this pass can act only on the second
  // one.
  pass(kOpen + 1);
  EXPECT_EQ(desk_.select("SELECT reason FROM send_batch_items WHERE draft_id = " + std::to_string(broken)),
            (Rows{"could not be prepared: Draft " + std::to_string(broken) +
                  "'s attachments could not be read back, so it was not sent."}));
  EXPECT_TRUE(server_->messages().empty());
}

// Four batches meet in one pass: one never approved, one paused, one whose start lies a second
// ahead, and one with a draft added behind the approval. None of them may reach the server.
TEST_F(BatchSending, OnlyApprovedBatchesAndApprovedDraftsGoOut) {
  const std::int64_t waiting = desk_.draft("w@farm.test");
  desk_.batch({{waiting, "w@farm.test"}});
  const auto [paused, p] = approved({"p@farm.test"});
  desk_.ok("batch_pause", {{"batchId", paused}});
  const auto [later, l] = approved({"l@farm.test"});
  // Set after the approval, so next_send_at does not know about it. The pass has to check start_at
  // itself to hold this batch back.
  desk_.exec("UPDATE send_batches SET start_at = " + std::to_string(kOpen + 1) +
             " WHERE id = " + std::to_string(later));
  const auto [added, a] = approved({"a@farm.test"});
  const std::int64_t extra = desk_.draft("e@farm.test");
  // The row is pending but has no draft_hash, since no approval ever covered it.
  desk_.exec("INSERT INTO send_batch_items (batch_id, draft_id, state, recipient) VALUES (" +
             std::to_string(added) + ", " + std::to_string(extra) + ", 'pending', 'e@farm.test')");
  // Clears the approved draft out of the way so that the added one is next. The sent time of 1
  // lies in 1970 and uses none of Monday's cap.
  desk_.exec("UPDATE send_batch_items SET state = 'sent', sent_at = 1 WHERE draft_id = " +
             std::to_string(a[0]));
  pass(kOpen);
  EXPECT_TRUE(server_->messages().empty());
  // A missing fingerprint is treated like one that does not match, so writing a row into an
  // approved batch is not enough to get it sent.
  EXPECT_EQ(
      desk_.select("SELECT state, reason FROM send_batch_items WHERE draft_id = " + std::to_string(extra)),
      (Rows{"skipped|the draft was changed after you approved it; approve it again to send"}));
  EXPECT_EQ(desk_.select("SELECT state FROM send_batches WHERE id = " + std::to_string(later)),
            (Rows{"approved"}));
}

// A stop between the server's last step and the item's update: at the next start the item is
// 'sent' when the draft was recorded as sent, else skipped with the truthful warning.
TEST_F(BatchSending, AtStartAHandedOverDraftIsSettledNeverSentAgain) {
  const auto [id, d] = approved({"s@farm.test", "u@farm.test", "p@farm.test"});
  desk_.exec("INSERT INTO drafts_gone (id, outcome, message_id, at) VALUES (" + std::to_string(d[0]) +
             ", 'sent', '<m@desk.test>', 1234)");
  // Two drafts were handed over and the third was not. The outbox row belongs to another sender
  // and must survive the settling.
  db::lock_db(*desk_.store, [&](db::Connection& c) {
    db::record_send_handover(c, kBatchRoad, d[0], "<m@desk.test>", "me@desk.test", 1230);
    db::record_send_handover(c, kBatchRoad, d[1], "<n@desk.test>", "me@desk.test", 1230);
    db::record_send_handover(c, "outbox", 7, "<o@desk.test>", "me@desk.test", 1230);
    resolve_batch_handovers(c);
  });
  // The recorded send takes its time, 1234, from drafts_gone and not the hand-over time 1230,
  // while its mailbox comes from the hand-over row. The unrecorded one keeps neither id nor time,
  // since whether it arrived is unknown. The third was never handed over and may still be sent.
  EXPECT_EQ(desk_.select("SELECT draft_id, state, COALESCE(reason,''), COALESCE(message_id,''), "
                         "COALESCE(sent_at,0), COALESCE(mailbox,'') FROM send_batch_items ORDER BY draft_id"),
            (Rows{std::to_string(d[0]) + "|sent||<m@desk.test>|1234|me@desk.test",
                  std::to_string(d[1]) + "|skipped|" + kHandedOverReason + "||0|",
                  std::to_string(d[2]) + "|pending|||0|"}));
  EXPECT_EQ(desk_.select("SELECT road FROM send_handovers"), (Rows{"outbox"}));
}

TEST(BounceScan, HardNoticesNamingTheWholeAddressListIt) {
  BatchDesk desk;
  // 23:00 UTC on Saturday is far outside the sending window, which does not hold back the bounce
  // scan.
  const std::int64_t now = kMonday + 5 * 86400 + 23 * 3600;  // Saturday night
  desk.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@desk.test')");
  auto item = [&](std::int64_t draft, const std::string& to, std::int64_t sent_at) {
    desk.exec("INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, sent_at) VALUES (3, " +
              std::to_string(draft) + ", 'sent', '" + to + "', " + std::to_string(sent_at) + ")");
  };
  int uid = 0;
  auto notice = [&](const std::string& from, const std::string& body, std::int64_t date) {
    desk.exec(
        "INSERT INTO messages (account_id, folder, uid, from_addr, subject, body_text, date_ts) VALUES (1, "
        "'INBOX', " +
        std::to_string(++uid) + ", '" + from + "', 'Undelivered Mail', '" + body + "', " +
        std::to_string(date) + ")");
  };
  // The rows below are inserted directly and not through a batch command, so the tables must exist
  // first.
  db::lock_db(*desk.store, [](db::Connection& c) { ensure_batch_tables(c); });
  const std::int64_t t = now - 86400;
  item(12, "Full@Shop.test", t);   // hard: soft phrase but 550 5.2.2
  item(13, "quota@shop.test", t);  // soft only
  item(14, "delay@shop.test", t);  // "delayed" + "does not exist", no " 5."
  item(15, "an@acme.test", t);     // only joan@ is named
  item(16, "a_b@shop.test", t);    // only axb@ is named
  item(17, "other@shop.test", t);  // a hard notice from a person
  item(18, "late@shop.test", t);   // soft notice newer than a hard one
  item(19, "early@shop.test", t);  // notice one second before the send
  // The scan looks back 1,209,600 seconds, fourteen days. A send exactly that old is out, and the
  // next item, one second younger, is in.
  item(20, "old@shop.test", now - 1209600);
  item(21, "edge@shop.test", now - 1209599);
  notice("MAILER-DAEMON@mx.test", "full@shop.test: mailbox full 550 5.2.2", t);
  notice("postmaster@mx.test", "quota@shop.test 4.2.2 mailbox full", t);
  notice("mailer-daemon@mx.test", "delay@shop.test delayed; does not exist", t);
  notice("mailer-daemon@mx.test", "joan@acme.test: user unknown", t);
  notice("mailer-daemon@mx.test", "axb@shop.test: user unknown", t);
  notice("someone@z.test", "other@shop.test: user unknown", t);
  // A later soft notice does not cancel an earlier hard one, so draft 18 is still marked.
  notice("Postmaster@y.test", "late@shop.test: 550 5.1.1 no such user", t + 10);
  notice("mailer-daemon@mx.test", "late@shop.test: delayed, will try again later", t + 20);
  notice("mailer-daemon@mx.test", "early@shop.test: user unknown", t - 1);
  // Names both edge cases. It is dated one second after the older send and at the same second as
  // the newer one, so a notice at the send time itself counts, and only its age keeps draft 20
  // out.
  notice("mailer-daemon@mx.test", "old@shop.test edge@shop.test: user unknown", now - 1209599);
  // Already listed in another letter case, so the scan marks the item but must not add a second
  // row.
  desk.exec("INSERT INTO lead_rejections (email, reason) VALUES ('LATE@shop.test', 'bounced')");

  // Holds the time of the last scan and is updated through the reference. Zero makes the first
  // scan due.
  std::int64_t last = 0;
  run_bounce_scan(*desk.store, now, last);
  EXPECT_EQ(last, now);
  EXPECT_EQ(desk.select("SELECT draft_id FROM send_batch_items WHERE bounced_at = " + std::to_string(now) +
                        " ORDER BY draft_id"),
            (Rows{"12", "18", "21"}));
  EXPECT_EQ(desk.select("SELECT email, reason, note FROM lead_rejections ORDER BY id"),
            (Rows{"LATE@shop.test|bounced|NULL", "full@shop.test|hard_bounce|batch 3",
                  "edge@shop.test|hard_bounce|batch 3"}));
  const auto lines = batch_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "batch: 3 draft 12 hard bounce; address added to the do-not-contact list"),
            lines.end());

  // Every 600 s at most; a clock that went back counts as due.
  desk.exec("UPDATE send_batch_items SET bounced_at = NULL");
  run_bounce_scan(*desk.store, now + 599, last);
  EXPECT_EQ(desk.select("SELECT COUNT(*) FROM send_batch_items WHERE bounced_at IS NOT NULL"), (Rows{"0"}));
  run_bounce_scan(*desk.store, now + 600, last);
  // Ten minutes later the edge item is 1,210,199 seconds old and has left the fourteen days, so
  // only drafts 12 and 18 are marked again.
  EXPECT_EQ(desk.select("SELECT COUNT(*) FROM send_batch_items WHERE bounced_at IS NOT NULL"), (Rows{"2"}));
  desk.exec("UPDATE send_batch_items SET bounced_at = NULL");
  // Back 5 s, the item sent 1,209,600 s before the first scan is a candidate again.
  run_bounce_scan(*desk.store, now - 5, last);
  EXPECT_EQ(desk.select("SELECT COUNT(*) FROM send_batch_items WHERE bounced_at IS NOT NULL"), (Rows{"4"}));
  EXPECT_EQ(desk.select("SELECT COUNT(*) FROM lead_rejections"), (Rows{"4"}));
}

}  // namespace
}  // namespace taveno::outreach
