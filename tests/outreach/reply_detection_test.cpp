// Reply detection over a real store: the To-field reading, the 120-second rule, the three ways a
// lead answers, the throttled sweep, answered-or-waiting, and the small text tests the engine
// reads bounces and out-of-office notices with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry.hpp"
#include "leads/reply_sweep.hpp"
#include "outreach/outreach_desk.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::outreach {
namespace {

using nlohmann::json;
using testing::OutreachDesk;
using testing::Rows;

constexpr std::int64_t T = 1'800'000'000;  // the first touch goes out

TEST(ToField, AddressesAndCompanyDomains) {
  const std::string to = R"("a" <a@acme.test>, b@acme.test; x@y a@b@c.test (a@acme.test) z@gmail.com)";
  EXPECT_EQ(to_field_addresses(to), (std::vector<std::string>{"a@acme.test", "b@acme.test", "z@gmail.com"}));
  EXPECT_EQ(to_field_domains(to),
            (std::vector<std::string>{"acme.test", "acme.test", "c.test", "acme.test", "gmail.com"}));

  OutreachDesk t;
  // The id is stored with blanks and capitals to show that the index trims and lower-cases it; an
  // In-Reply-To could otherwise miss it.
  t.sent(to, T, " <M1@Desk.Test> ");
  t.sent("dropped@acme.test", 0);                     // undated
  t.sent("inbox@acme.test", T, "", "Sent Messages");  // not a Sent folder name
  const ReplyIndex index = t.with_store([](db::Connection& c) { return scan_lead_replies(c); });
  // Three addresses, all from the first mail: the undated one and the one in the other folder add
  // nothing.
  EXPECT_EQ(index.sent_dates_by_address.size(), 3u);
  EXPECT_EQ(index.sent_dates_by_address.at("a@acme.test"), std::vector<std::int64_t>{T});
  EXPECT_EQ(index.sent_ids_by_address.at("b@acme.test"), std::vector<std::string>{"<m1@desk.test>"});
  // One mail to three acme.test entries leaves its date three times, so the length of this list is
  // not a count of mails.
  EXPECT_EQ(index.sent_dates_by_domain.at("acme.test"), (std::vector<std::int64_t>{T, T, T}));
  // The free mail domain was read from the To field above but is kept out of the index, since
  // sharing it says nothing about sharing a company.
  EXPECT_EQ(index.sent_dates_by_domain.count("gmail.com"), 0u);
}

// A lead in mid-sequence: one touch sent at T, one still to go. The address carries a capital and
// a trailing blank, so each test built on this also needs the matching to ignore both. The clock
// stands a day after the send, which is the time a command run through the desk will book.
struct LeadCase : OutreachDesk {
  LeadCase() {
    clock->set_wall_seconds(T + 86400);
    lead(1, "Ann@Acme.test ", ", status", ", 'in_sequence'");
    sequence(10, 1, "active");
    touch(10, 1, "Subject of touch 1", "sent", T, "me@desk.test");
    touch(10, 2, "Second", "scheduled");
  }
};

TEST(LeadHasReplied, MailFromTheLeadCountsTwoMinutesAfterASend) {
  struct Case {
    const char* what;
    std::string from;
    std::string subject;
    std::int64_t date;
    bool replied;
  };
  // The limit is inclusive: 119 seconds after the send is too soon, 120 counts. It is measured
  // only from a send that came before the mail, so mail from a month before the first touch counts
  // as well. The sender must match as a whole: anne@ is not ann@.
  const std::vector<Case> cases = {
      {"119 s after the touch", "ann@acme.test", "Hello", T + 119, false},
      {"120 s after the touch", "ANN@acme.test", "Hello", T + 120, true},
      {"a month before the first touch", "ann@acme.test", "Earlier", T - 30 * 86400, true},
      {"an automatic reply", "ann@acme.test", "AUTOMATIC REPLY: away", T + 3600, false},
      {"someone else", "anne@acme.test", "Hello", T + 3600, false},
  };
  for (const Case& c : cases) {
    // A fresh desk for each case, or a mail that counts would make the later cases true as well.
    LeadCase t;
    t.inbox(c.from, c.subject, c.date);
    EXPECT_EQ(t.replied(1, "Ann@Acme.test "), c.replied) << c.what;
  }
  LeadCase t;
  // An address that is empty once trimmed belongs to nobody, so the answer is no.
  EXPECT_FALSE(t.replied(1, " "));
}

TEST(LeadHasReplied, AQuickAnswerToOurMessageCountsOnlyWhenItSaysNo) {
  for (const auto& [body, replied] : std::vector<std::pair<std::string, bool>>{
           {"Thanks, got it", false}, {"Not interested, thanks", true}}) {
    LeadCase t;
    t.sent("Ann <ann@acme.test>", T, "<m1@desk.test>");
    t.inbox("someone@gmail.com", "Re: hello", T + 30, " <M1@desk.test>", body);
    EXPECT_EQ(t.replied(1, "ann@acme.test"), replied) << body;
  }
  // Later than two minutes, any answer to our message counts, whoever sends it.
  LeadCase t;
  t.sent("ann@acme.test", T, "<m1@desk.test>");
  // At 600 seconds the same plain "Thanks" that would be passed over at 30 is an answer.
  t.inbox("someone@gmail.com", "Re: hello", T + 600, "<m1@desk.test>", "Thanks");
  EXPECT_TRUE(t.replied(1, "ann@acme.test"));
}

TEST(LeadHasReplied, AColleagueCountsWhenWritingAboutASentTouch) {
  struct Case {
    const char* what;
    std::string from;
    std::string subject;
    std::string touch_subject;
    bool replied;
  };
  // Both the company domain and the subject must fit. Stacked reply prefixes and letter case are
  // ignored, so "RE: AW: SUBJECT OF TOUCH 1" fits "Subject of touch 1". A touch subject as short
  // as "Pallets" is not enough to go by, even when it matches exactly.
  const std::vector<Case> cases = {
      {"colleague", "bob@acme.test", "RE: AW: SUBJECT OF TOUCH 1", "Subject of touch 1", true},
      {"free mail", "bob@gmail.com", "RE: AW: SUBJECT OF TOUCH 1", "Subject of touch 1", false},
      {"short touch subject", "bob@acme.test", "Re: Pallets", "Pallets", false},
      {"other subject", "bob@acme.test", "Re: Invoice", "Subject of touch 1", false},
  };
  for (const Case& c : cases) {
    OutreachDesk t;
    t.lead(1, "ann@acme.test");
    t.sequence(10, 1, "active");
    // No Sent copy is stored here, so the touch row alone has to supply the subject and the time
    // of the send.
    t.touch(10, 1, c.touch_subject, "sent", T);
    t.inbox(c.from, c.subject, T + 3600);
    EXPECT_EQ(t.replied(1, "ann@acme.test"), c.replied) << c.what;
  }
  // Without a sent touch the company's mail never counts; an unsent touch does not either.
  OutreachDesk t;
  t.lead(1, "ann@acme.test");
  t.sequence(10, 1, "draft");
  // The subject and the domain both fit; only the missing send keeps this mail from counting.
  t.touch(10, 1, "Subject of touch 1", "pending");
  t.inbox("bob@acme.test", "Re: Subject of touch 1", T + 3600);
  EXPECT_FALSE(t.replied(1, "ann@acme.test"));
}

TEST(MarkRepliedLeads, BooksTheReplyAndClosesTheLeadsSequences) {
  LeadCase t;
  // A lead already marked bounced is still booked as replied when its mail turns up.
  t.exec("UPDATE leads SET status='bounced'");
  t.sequence(11, 1, "paused");
  t.touch(11, 1, "x", "failed");
  t.sequence(12, 1, "done");
  t.touch(12, 1, "y", "pending");
  t.lead(2, "bo@other.test", ", status", ", 'in_sequence'");
  t.inbox("ann@acme.test", "Hello", T + 3600);
  // The result is the number of leads booked; lead 2 has no mail and stays as it was.
  EXPECT_EQ(t.sweep(T + 7200), 1);
  // replied_at is the time of the sweep, T + 7200, not the date of the mail, T + 3600.
  EXPECT_EQ(t.select("SELECT id, status, replied_at FROM leads ORDER BY id"),
            (Rows{"1|replied|" + std::to_string(T + 7200), "2|in_sequence|NULL"}));
  // Active and paused sequences close as replied; one that was done keeps its status.
  EXPECT_EQ(t.select("SELECT id, status FROM sequences ORDER BY id"),
            (Rows{"10|replied", "11|replied", "12|done"}));
  // Whatever had not gone out is stopped, be it scheduled, failed or pending, even under the
  // finished sequence 12. The sent touch stays sent, since it is the record of what the lead
  // received.
  EXPECT_EQ(t.select("SELECT sequence_id, status FROM sequence_touches ORDER BY id"),
            (Rows{"10|sent", "10|stopped", "11|stopped", "12|stopped"}));
}

TEST(MarkRepliedLeads, RunsAtMostOnceEveryTwentySeconds) {
  LeadCase t;
  EXPECT_EQ(t.sweep(T + 1000), 0);  // nothing to book yet, but the sweep ran
  t.inbox("ann@acme.test", "Hello", T + 900);
  // Nineteen seconds after the last run the call returns 0 without looking, although an answer is
  // now waiting.
  EXPECT_EQ(t.sweep(T + 1019), 0);
  EXPECT_EQ(t.select("SELECT status FROM leads"), Rows{"in_sequence"});
  // The skipped call did not restart the wait: twenty seconds count from the run at T + 1000, so
  // this one books the lead.
  EXPECT_EQ(t.sweep(T + 1020), 1);

  // The throttle lives outside the desk, so the second desk starts clean only because its
  // constructor resets it.
  LeadCase back;
  EXPECT_EQ(back.sweep(T + 1000), 0);
  back.inbox("ann@acme.test", "Hello", T + 900);
  EXPECT_EQ(back.sweep(T + 990), 1);  // the clock was set back: it runs at once
}

TEST(RecomputeAnsweredLeads, FollowsTheLatestMailInEitherDirection) {
  OutreachDesk t;
  t.lead(1, "ann@acme.test", ", replied_at", ", 5");
  // Lead 2 has no mail in either direction, so its 77 must survive each recompute below.
  t.lead(2, "cy@quiet.test", ", replied_at, answered_at", ", 5, 77");
  t.inbox("ann@acme.test", "Question", T);
  t.sent("ann@acme.test", T + 50);
  // The index is scanned anew on each call; one kept from before would not know the mail added in
  // between.
  const auto recompute = [&] {
    return t.with_store([](db::Connection& c) { return recompute_answered_leads(c, scan_lead_replies(c)); });
  };
  // Our mail at T + 50 is later than the question at T, so the lead is answered as of T + 50. The
  // result counts changed leads, which is why a second run gives 0.
  EXPECT_EQ(recompute(), 1);
  EXPECT_EQ(t.select("SELECT id, answered_at FROM leads ORDER BY id"),
            (Rows{"1|" + std::to_string(T + 50), "2|77"}));
  EXPECT_EQ(recompute(), 0);
  // Ten seconds after our mail and from a colleague, with no touch behind it: neither the
  // two-minute rule nor the subject rule applies here. The newer incoming mail clears answered_at.
  t.inbox("bob@acme.test", "Another question", T + 60);  // the company writes again
  EXPECT_EQ(recompute(), 1);
  EXPECT_EQ(t.select("SELECT id, answered_at FROM leads ORDER BY id"), (Rows{"1|NULL", "2|77"}));
}

TEST(ReplySweepSeam, TheDeskPlugsTheSweepIntoReplanning) {
  LeadCase t;
  // The sweep has to find the answer even though the lead's only sequence is finished.
  t.exec("UPDATE sequences SET status='done'");
  t.inbox("ann@acme.test", "Hello", T + 3600);
  // From here replanning runs the sweep first, so the answer is booked before the command decides
  // and the command refuses.
  app::install_outreach_rules();
  EXPECT_EQ(
      t.fails("replan_sequence", {{"seqId", 10},
                                  {"touches", json::array({json::array({1, 0, "s", "b"})})},
                                  {"sendAts", json::array({T + 90000})}}),
      "Not replanning this one — they have already replied to you. A replan is only for a buyer who never "
      "answered.");
  // The refused command still leaves the reply booked, at the desk clock's time.
  EXPECT_EQ(t.select("SELECT status, replied_at FROM leads"), Rows{"replied|" + std::to_string(T + 86400)});
  // The hook outlives this desk, so it is emptied again; later tests in the same process would
  // otherwise replan with the sweep plugged in.
  leads::install_reply_sweep({});
}

TEST(BounceText, KindsAndWholeAddresses) {
  // The code outweighs the words: a full mailbox is hard under 550 and soft under 452.
  EXPECT_EQ(bounce_kind_text("550 5.2.2 Mailbox FULL"), "hard");
  EXPECT_EQ(bounce_kind_text("452 mailbox full"), "soft");
  EXPECT_EQ(bounce_kind_text(""), "unknown");

  // In each notice the address is only part of a longer one, running on to the left as in joan@ or
  // to the right as in acme.test.example. Taking one for a match would blame the wrong recipient.
  const std::vector<std::pair<std::int64_t, std::string>> notices = {
      {100, "delivery to joan@acme.test failed"},
      {100, "delivery to an@acme.test.example failed"},
      {100, "delivery to an_b@acme.test failed"},
      {100, "to jo.an@acme.test, jo_an@acme.test, jo-an@acme.test, jo+an@acme.test and o'an@acme.test"},
  };
  EXPECT_EQ(find_bounce_mentioning(notices, "an@acme.test", 0), std::nullopt);
  // What may stand next to a whole address: brackets, quotes, an equals sign, an asterisk, a
  // closing full stop or the end of the text. An apostrophe before it is a quote here, but part of
  // the name in o'an@ above. The date limit is inclusive, as 100 against 100 shows.
  for (const std::string text :
       {"<an@acme.test>: mailbox unavailable", "final-recipient: rfc822; an@acme.test",
        "we could not deliver to an@acme.test.", "an@acme.test", "550 5.1.1 'an@acme.test': no such user",
        "`an@acme.test`", "{an@acme.test}", "user unknown: =an@acme.test", "*an@acme.test*",
        "to=an@acme.test, status=bounced", "x@y.test@an@acme.test"}) {
    EXPECT_EQ(find_bounce_mentioning({{100, text}}, "AN@acme.test", 100), text) << text;
  }
  EXPECT_EQ(find_bounce_mentioning({{99, "an@acme.test"}}, "an@acme.test", 100), std::nullopt);
  EXPECT_EQ(find_bounce_mentioning({{100, "x"}}, "", 0), std::nullopt);
}

// The pass's index over the notices answers as reading every notice does: whole addresses only,
// the first notice in list order, a notice with too many address pieces to index, an address
// the index cannot hold.
TEST(BounceText, TheIndexAnswersAsReadingEveryNotice) {
  std::string crowded;
  for (int i = 0; i < 3000; ++i) crowded += "a@";
  crowded += " and an@acme.test failed";
  const std::vector<std::pair<std::int64_t, std::string>> notices = {
      {300, "delivery to joan@acme.test failed; x.an@acme.test too"},
      {300, "to: an@acme.test.example, an@acme.test-x, an_b@acme.test"},
      {200, crowded},
      {200, "<an@acme.test>: 550 user unknown; bo@acme.test."},
      {100, "final-recipient: rfc822; ann@acme.test\naction: delayed\n\nann@acme.test"},
      {100, "a@b@c.test and jo+tag@acme.test! and q@acme.test.a"},
      {100, "mailbox \"x y\"@acme.test is full and plain words"},
      {50, "550 'an@acme.test': no such user; to=bo@acme.test, {q@acme.test} o'x@acme.test =*=y@acme.test"},
  };
  const BounceIndex index(notices);
  // Besides real recipients the list holds fragments such as "a@", "c.test" and the empty text,
  // where index and scan could most easily part.
  for (const std::string address : {"an@acme.test",
                                    "AN@acme.test",
                                    "joan@acme.test",
                                    "x.an@acme.test",
                                    "bo@acme.test",
                                    "ann@acme.test",
                                    "b@c.test",
                                    "a@b@c.test",
                                    "c.test",
                                    "jo+tag@acme.test",
                                    "q@acme.test",
                                    "an@acme.test.example",
                                    "y\"@acme.test",
                                    "\"x y\"@acme.test",
                                    "a@",
                                    "",
                                    "nobody@acme.test",
                                    "x@acme.test",
                                    "o'x@acme.test",
                                    "y@acme.test",
                                    "=y@acme.test",
                                    "*=y@acme.test"}) {
    // The limits fall between the notice dates: 0 admits all of them, 60 drops the one at 50, 150
    // leaves those at 200 and 300, 250 only those at 300, and 400 none.
    for (const std::int64_t since : {0, 60, 150, 250, 400}) {
      // The plain scan is the yardstick, so a change to the matching rules has to reach both.
      const std::optional<std::string> scan = find_bounce_mentioning(notices, address, since);
      const std::string* found = index.find(address, since);
      EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, scan)
          << address << " since " << since;
    }
  }
  EXPECT_EQ(BounceIndex().find("an@acme.test", 0), nullptr);
}

// The status fields of a report decide for the recipient they name; a notice without them is
// read by its words as before.
TEST(DeliveryReport, TheRecipientsOwnActionAndStatusDecide) {
  // One report, two recipients: ann is only delayed with 4.4.7, bob has failed with 5.1.1. Blank
  // lines part the groups, and each must be read for its own recipient.
  const std::string two =
      "reporting-mta: dns; mx.acme.test\n\nfinal-recipient: rfc822; ann@acme.test\naction: delayed\nstatus: "
      "4.4.7\n\nfinal-recipient: rfc822;<bob@acme.test>\naction: failed\nstatus: 5.1.1 (user unknown)\n";
  struct Case {
    std::string text, address;
    bool failure;
    std::string_view kind;  // "" where no bounce is recorded
  };
  // A status of 4.2.2 under a failed action is a failure of the soft kind. Ann's group may name
  // her only as the original recipient; its "delivered" then holds for her, whatever cy's group
  // says.
  const std::vector<Case> cases = {
      {two, "ann@acme.test", false, ""},
      {two, "bob@acme.test", true, "hard"},
      {"final-recipient: rfc822; ann@acme.test\naction: failed\nstatus: 4.2.2\n", "ann@acme.test", true,
       "soft"},
      {"original-recipient: rfc822; ann@acme.test\nfinal-recipient: rfc822; a.n@mx.acme.test\naction: "
       "delivered\n\nfinal-recipient: rfc822; cy@acme.test\naction: failed\n",
       "ann@acme.test", false, ""},
      // Without a group of its own the recipient is judged by the notice's words.
      {two, "cy@acme.test", true, "hard"},
      {"<ann@acme.test>: host mx said: 550 5.1.1 user unknown", "ann@acme.test", true, "hard"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reports_failure_for(c.text, c.address), c.failure) << c.address << " in " << c.text;
    if (!c.kind.empty()) {
      EXPECT_EQ(bounce_kind_for(c.text, c.address), c.kind) << c.address << " in " << c.text;
    }
  }
  // The text names ann, but her own group reports no failure, so the search passes over it; for
  // bob the same text is a bounce.
  EXPECT_EQ(find_bounce_mentioning({{100, two}}, "ann@acme.test", 0), std::nullopt);
  EXPECT_EQ(find_bounce_mentioning({{100, two}}, "BOB@acme.test", 0), two);
}

TEST(OutOfOfficeText, TokensAndDaysOfTheMonth) {
  // Punctuation is cut from the end of a word but kept inside it, so the date stays whole. The
  // dots and the dash together leave a single empty token.
  const std::string text = "Back on 12.06.2025, from March. 3rd ... — ١٢/٥";
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  // The call moves pos forward itself. The loop ends on a missing token, not on an empty one, or
  // it would stop before the last date.
  while (const std::optional<std::string_view> token = next_text_token(text, pos))
    tokens.emplace_back(*token);
  EXPECT_EQ(tokens,
            (std::vector<std::string>{"Back", "on", "12.06.2025", "from", "March", "3rd", "", "١٢/٥"}));

  // The whole token must be a number from 1 to 31, with an optional ordinal ending. A plus sign
  // and leading zeros are accepted however long the token gets; a minus sign or a stray letter is
  // not.
  const std::vector<std::pair<std::string, std::optional<unsigned>>> days = {
      {"1st", 1},
      {"22nd", 22},
      {"31", 31},
      {"+5", 5},
      {"05", 5},
      {"32", std::nullopt},
      {"0th", std::nullopt},
      {"3a", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"0000000000007", 7},
  };
  for (const auto& [token, day] : days) EXPECT_EQ(parse_day_of_month(token), day) << token;
}

}  // namespace
}  // namespace taveno::outreach
