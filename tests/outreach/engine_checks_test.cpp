// The engine's judgement of each active sequence on a real store: bounces (in time and late),
// replies with their stop answers, away notices and their return dates, closed leads, the
// do-not-contact list and the seven eligibility checks, visited in sequence order as a pass
// visits them; and whole passes that fetch the bodies they judge and send through a real relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "db/rows_working.hpp"
#include "db/store_test_util.hpp"
#include "engine_desk.hpp"
#include "local_zone.hpp"
#include "mail/connections.hpp"
#include "mail/sync/background_fills.hpp"
#include "outreach/away_return.hpp"
#include "outreach/engine_checks.hpp"
#include "outreach/outreach_desk.hpp"
#include "support/dovecot.hpp"
#include "support/fake_cloud.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach {
namespace {

using testing::OutreachDesk;
using testing::Rows;
using testing::sql_text;

// Runs the engine's per-sequence checks against seeded stores and compares which sequences may go
// on, what was written and what was logged. CheckDesk calls the checks directly: judge() loads the
// data, visits sequences by ascending id and carries one CheckState through them, so what is found
// for an earlier sequence can stop a later one. EnginePass runs whole passes with tick(), through
// IMAP, SMTP and a fake cloud, to show that bodies are fetched before they are judged. Both work
// from the same fixed time, and seeded times are mostly offsets from it.
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kNow = 1'748'851'200;  // Monday 2 June 2025, 08:00 UTC

std::vector<std::string> outreach_lines() {
  std::vector<std::string> out;
  for (const auto& line : db::testing::debug_log_messages())
    if (line.starts_with("outreach: ")) out.push_back(line);
  return out;
}

// Matches the whole line, prefix and punctuation included; part of a line is not enough.
bool logged(const std::string& line) {
  const auto lines = outreach_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What one pass's checks left: the sequences that may go on to their touch, and the state.
struct Judged {
  std::vector<std::int64_t> go;
  // Stays false when a pass only records a late bounce, as the first bounce test shows.
  bool changed = false;
  // Leads whose answer asked to stop, each with its company.
  std::vector<StopReport> reports;
};

struct CheckDesk : OutreachDesk {
  CheckDesk() { clock->set_wall_seconds(kNow); }

  // A lead with an active sequence 10 × id: touch 1 sent a day ago or due now, touch 2 due in
  // three days. Extra lead columns as ", col" / ", value" pairs.
  void active(std::int64_t id, const std::string& email, bool sent_one = false,
              const std::string& columns = "", const std::string& values = "") {
    // `columns` and `values` must pair up. The status is already set here, so a test that wants
    // another one updates the lead afterwards.
    lead(id, email, ", status" + columns, ", 'in_sequence'" + values);
    sequence(10 * id, id, "active");
    // The planned time is a day ago in both cases; only a sent touch gets a sent_at as well.
    planned(10 * id, 1, sent_one ? "sent" : "scheduled", kNow - kDay, sent_one ? kNow - kDay : 0);
    planned(10 * id, 2, "scheduled", kNow + 3 * kDay);
  }
  // A `sent_at` of 0 means not sent: both sent_at and sent_from become NULL. The subject ends in
  // the step number, which is what an answer such as "Re: Samples for you 1" refers to.
  void planned(std::int64_t seq, int step, const std::string& status, std::int64_t send_at,
               std::int64_t sent_at = 0) {
    exec(
        "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at, "
        "sent_at, "
        "sent_from) VALUES (" +
        std::to_string(seq) + ", " + std::to_string(step) + ", 0, 'Samples for you " + std::to_string(step) +
        "', 'b', '" + status + "', " + std::to_string(send_at) + ", " +
        (sent_at ? std::to_string(sent_at) + ", 'me@desk.test'" : "NULL, NULL") + ")");
  }
  // A notice from the mail system; its text names whoever the body names.
  void notice(std::int64_t date, const std::string& body) {
    inbox("MAILER-DAEMON@mx.desk.test", "Undelivered Mail Returned to Sender", date, "", body);
  }

  // One pass's checks, with the touch step's bookkeeping of a first touch that goes out.
  Judged judge() {
    // The state is fresh on each call, so nothing but the store carries over from one judge() to
    // the next.
    PassReader reader(*desk.store);
    PassWriter writer(*desk.store, {});
    CheckState state;
    auto sequences = load_check_data(reader, writer, state, kNow);
    // Order matters: of two first touches to one company the lower id goes on and the higher one
    // is refused.
    std::sort(sequences.begin(), sequences.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    Judged out;
    for (const db::ActiveSequenceRow& seq : sequences) {
      // Answers, bounces and away notices come first; a sequence they stop or move doesn't reach
      // the lead checks.
      if (!check_replies_bounces_away(reader, state, seq, writer)) continue;
      const LeadVerdict verdict = check_lead(state, seq, writer);
      if (!verdict.go) continue;
      out.go.push_back(seq.id);
      // Nothing is really sent here, so the first touch is noted by hand. Without this, a second
      // first touch to the same address or company would get through in the same pass.
      if (verdict.first_touch) leads::record_recent_send(state.written_to, seq.lead_id, seq.email, seq.id);
    }
    // Flushed before returning, because the tests read the outcome back from the store.
    writer.flush();
    out.changed = state.changed;
    out.reports = take_stop_reports(state);
    return out;
  }
  std::string one(const std::string& sql) {
    const Rows rows = select(sql);
    return rows.empty() ? "(none)" : rows[0];
  }
  // A missing stop_reason reads as empty, so "active|" and "replied|" mean that no reason was
  // stored.
  std::string seq_state(std::int64_t seq) {
    return one("SELECT status || '|' || COALESCE(stop_reason,'') FROM sequences WHERE id=" +
               std::to_string(seq));
  }
  Rows touch_states(std::int64_t seq) {
    return select("SELECT status FROM sequence_touches WHERE sequence_id=" + std::to_string(seq) +
                  " ORDER BY step");
  }
};

TEST(EngineBounceCheck, ANoticeBeforeTheFirstPlannedSendOnlyRecordsItsKind) {
  CheckDesk t;
  t.active(1, "ann@acme.test");
  t.lead(2, "old@acme.test");
  t.sequence(20, 2, "done");
  // The notice is ten days old while touch 1 was planned for yesterday, so it can't answer this
  // sequence. It names two addresses and both get the kind hard, the second too, although the
  // words beside it are only "mailbox full".
  t.notice(kNow - 10 * kDay, "<ann@acme.test>: 550 5.1.1 user unknown; <old@acme.test>: mailbox full");
  const Judged j = t.judge();
  EXPECT_EQ(j.go, std::vector<std::int64_t>{10});
  EXPECT_EQ(t.select("SELECT id, status, bounce_kind FROM sequences ORDER BY id"),
            (Rows{"10|active|hard", "20|done|hard"}));
  EXPECT_TRUE(logged("outreach: 2 sequence(s) had a bounce recorded late"));
  EXPECT_FALSE(j.changed);
}

TEST(EngineBounceCheck, AHardBounceClosesTheCompanyForTheRestOfThePass) {
  CheckDesk t;
  t.active(1, "a@acme.test");
  t.active(2, "b@acme.test", true);
  t.active(3, "c@other.test");
  // Newer than the planned time of touch 1 (a day ago), so the bounce counts although that touch
  // is still marked scheduled.
  t.notice(kNow - 3600, "Delivery to <a@acme.test> failed: 550 5.1.1 user unknown");
  const Judged j = t.judge();
  // Neither lead at acme.test has a company name; the domain alone joins them. The lead at
  // other.test goes on.
  EXPECT_EQ(j.go, std::vector<std::int64_t>{30});
  EXPECT_TRUE(j.changed);
  EXPECT_EQ(t.one("SELECT status || '|' || bounce_kind FROM sequences WHERE id=10"), "bounced|hard");
  EXPECT_EQ(t.touch_states(10), (Rows{"stopped", "stopped"}));
  EXPECT_EQ(t.one("SELECT status FROM leads WHERE id=1"), "bounced");
  EXPECT_TRUE(logged("outreach: a@acme.test bounced (hard) — sequence stopped"));
  EXPECT_EQ(t.seq_state(20), "stopped|someone at this company bounced");
  // A touch that went out keeps its status; only the one still to come is stopped.
  EXPECT_EQ(t.touch_states(20), (Rows{"sent", "stopped"}));
}

TEST(EngineReplyCheck, AStopAnswerSetsNotInterestedUnlessWonAndIsReportedOnce) {
  // An empty outcome may be filled in, while "won" must survive the same answer. The stop is
  // reported in both runs.
  for (const std::string& outcome : {std::string(), std::string("won")}) {
    CheckDesk t;
    t.active(1, "ann@acme.test", true, ", company, replied_at, outcome",
             ", 'Acme', " + std::to_string(kNow - 5 * kDay) + ", " + sql_text(outcome));
    // replied_at is set while the sequence is still active: the reply check runs before the
    // lead block check, so the stop answer is read.
    t.inbox("Ann@Acme.test", "Re: Samples for you 1", kNow - 3600, "", "Not interested, please remove me.");
    const Judged j = t.judge();
    EXPECT_TRUE(j.go.empty()) << outcome;
    EXPECT_EQ(t.seq_state(10), "replied|") << outcome;
    EXPECT_EQ(t.touch_states(10), (Rows{"sent", "stopped"})) << outcome;
    // replied_at keeps the earlier time, five days back, and isn't moved to this pass.
    EXPECT_EQ(
        t.one("SELECT status || '|' || replied_at || '|' || outcome FROM leads WHERE id=1"),
        "replied|" + std::to_string(kNow - 5 * kDay) + "|" + (outcome.empty() ? "not_interested" : "won"))
        << outcome;
    EXPECT_EQ(j.reports, (std::vector<StopReport>{{"ann@acme.test", "Acme"}})) << outcome;
  }
}

TEST(EngineReplyCheck, AnAnswerThatIsNoStopClosesWithoutAReport) {
  CheckDesk t;
  t.active(1, "ann@acme.test", true);
  t.active(2, "bob@acme.test", true);
  t.inbox("ann@acme.test", "Re: Samples", kNow - 3600, "", "Please send me your price list.");
  const Judged j = t.judge();
  EXPECT_TRUE(j.go.empty());
  EXPECT_TRUE(j.reports.empty());
  // With no earlier replied_at the time of the pass is stored, not the mail's date an hour before.
  EXPECT_EQ(t.one("SELECT status || '|' || replied_at || '|' || COALESCE(outcome,'') FROM leads WHERE id=1"),
            "replied|" + std::to_string(kNow) + "|");
  EXPECT_EQ(t.seq_state(20), "stopped|someone at this company has already replied");
}

TEST(EngineAwayCheck, TouchesMoveToAfterTheNamedReturnKeepingTheirSpacing) {
  CheckDesk t;
  t.active(1, "ann@acme.test", true);
  // A failed touch is moved along too and counts in the "2 touch(es)" of the log line.
  t.planned(10, 3, "failed", kNow + 7 * kDay);
  // Dated 1 June 10:00 UTC, two hours after touch 1 went out. "12/06" is read as 12 June; two days
  // later at 09:00 gives the new time.
  t.inbox("ann@acme.test", "Automatic reply: Samples", 1'748'772'000, "", "I am away, back on 12/06.");
  const Judged j = t.judge();
  EXPECT_TRUE(j.go.empty());
  EXPECT_TRUE(j.changed);
  constexpr std::int64_t kFourteenth = 1'749'891'600;  // 14 June 2025, 09:00 UTC
  // Touch 2 was due on 5 June and touch 3 on 9 June; the first moves to the 14th and the second to
  // the 18th, still four days behind it.
  EXPECT_EQ(t.select("SELECT step, status, send_at FROM sequence_touches WHERE sequence_id=10 ORDER BY step"),
            (Rows{"1|sent|" + std::to_string(kNow - kDay), "2|scheduled|" + std::to_string(kFourteenth),
                  "3|failed|" + std::to_string(kFourteenth + 4 * kDay)}));
  EXPECT_EQ(t.seq_state(10), "active|");
  EXPECT_TRUE(logged("outreach: ann@acme.test is away; 2 touch(es) moved to after their return"));

  // The next pass finds the touches already after the return: the sequence goes on.
  EXPECT_EQ(t.judge().go, std::vector<std::int64_t>{10});
}

TEST(EngineAwayCheck, OldNoticesAndUnsentSequencesMoveNothing) {
  CheckDesk t;
  t.active(1, "ann@acme.test", true);  // sent a day ago
  t.active(2, "bob@bob.test");         // nothing sent yet
  // A day older than the touch Ann was sent, so it can't be an answer to it. Bob's is recent, but
  // nothing has gone out to him yet.
  t.inbox("ann@acme.test", "Out of office", kNow - 2 * kDay, "", "back on 12/06");
  t.inbox("bob@bob.test", "Out of office", kNow - 3600, "", "back on 12/06");
  const Judged j = t.judge();
  EXPECT_EQ(j.go, (std::vector<std::int64_t>{10, 20}));
  EXPECT_EQ(t.one("SELECT send_at FROM sequence_touches WHERE sequence_id=10 AND step=2"),
            std::to_string(kNow + 3 * kDay));
  EXPECT_FALSE(j.changed);
}

TEST(AwayReturnTime, NamedDatesWithinSixtyDaysElseSevenDays) {
  constexpr std::int64_t kFeb20 = 1'740'045'600;  // 20 Feb 2025 10:00 UTC
  constexpr std::int64_t kJan10 = 1'736'503'200;
  constexpr std::int64_t kDec28 = 1'766'916'000;
  constexpr std::int64_t kJune1 = 1'748'772'000;
  // Takes midnight of the return day: 3 March 00:00 becomes 5 March 09:00.
  const auto at_nine_plus_two = [](std::int64_t y_m_d_midnight) {
    return y_m_d_midnight + 9 * 3600 + 2 * kDay;
  };
  constexpr std::int64_t kMar3 = 1'740'960'000;    // 3 March 2025 00:00 UTC
  constexpr std::int64_t kJune12 = 1'749'686'400;  // 12 June 2025 00:00 UTC
  constexpr std::int64_t kJuly21 = 1'753'092'000;  // 21 July 2025 10:00 UTC
  constexpr std::int64_t kAug3 = 1'754'179'200;    // 3 August 2025 00:00 UTC
  struct Case {
    const char* what;
    std::int64_t date;
    const char* body;
    std::int64_t back;
  };
  // A date counts when it lies after the mail's own day and within sixty days; otherwise the
  // answer is the mail's time plus seven days. From 10 January to 15 March is 64 days, so that one
  // falls back. "06/12/2025" reads day first as 6 December, and being too far off it isn't tried
  // again as 12 June, while "06/13" has no month 13 and becomes 13 June. Seven days on top of the
  // last case would overflow, so the result stops at the largest value.
  const std::vector<Case> cases = {
      {"the word before 'of' is the day", kFeb20, "Away until the 3rd of March.", at_nine_plus_two(kMar3)},
      {"a month name 64 days off", kJan10, "Back on 15 March", kJan10 + 7 * kDay},
      {"25.12 is a year away", kDec28, "Zurück am 25.12", kDec28 + 7 * kDay},
      {"no date", kJune1, "I am travelling with limited access.", kJune1 + 7 * kDay},
      {"day first", kJune1, "back on 12/06", at_nine_plus_two(kJune12)},
      {"day first when both read", kJune1, "back 06/12/2025", kJune1 + 7 * kDay},
      {"month first when the day reading fails", kJune1, "back 06/13", at_nine_plus_two(kJune12 + kDay)},
      {"the earliest counting date wins", kJune1, "not 20 june but juin 12", at_nine_plus_two(kJune12)},
      {"a French month in capitals", kJune1, "De retour le 12 JUIN", at_nine_plus_two(kJune12)},
      {"an accented month", kJuly21, "Je serai de retour le 3 AOÛT", at_nine_plus_two(kAug3)},
      {"a day that does not exist", kFeb20, "back 30 february", kFeb20 + 7 * kDay},
      {"the reply's own day does not count", kJune1, "since 1 june, back 12 june", at_nine_plus_two(kJune12)},
      {"outside the calendar", std::numeric_limits<std::int64_t>::max() - 10, "back on 12/06",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(away_return_time(c.date, c.body), c.back) << c.what;
}

TEST(EngineLeadBlock, ClosedLeadsCloseTheirSequenceAsReplied) {
  CheckDesk t;
  t.active(1, "won@acme.test", true, ", outcome", ", 'won'");
  t.active(2, "arch@b.test", false, ", outcome", ", 'archived'");
  t.active(3, "gone@c.test");
  t.exec("UPDATE leads SET status='bounced' WHERE id=3");
  t.planned(10, 3, "failed", kNow + 9 * kDay);
  const Judged j = t.judge();
  EXPECT_TRUE(j.go.empty());
  EXPECT_EQ(t.seq_state(10), "replied|");
  EXPECT_EQ(t.touch_states(10), (Rows{"sent", "stopped", "stopped"}));
  EXPECT_TRUE(logged("outreach: refusing to mail won@acme.test — they are already your client"));
  EXPECT_TRUE(logged("outreach: refusing to mail arch@b.test — archived"));
  EXPECT_TRUE(logged("outreach: refusing to mail gone@c.test — bounced"));
}

TEST(EngineLeadBlock, TheDoNotContactListStopsAnActiveSequence) {
  CheckDesk t;
  t.active(1, "ann@acme.test", true);
  t.active(2, "bob@beta.test", true);
  t.active(3, "carl@gmail.com", true);
  t.active(4, "dora@gmail.com", true);
  // All four pass before the list has entries, so the stops below come from the list alone. Carl
  // and Dora share a domain, but a free-mail domain makes no company.
  ASSERT_EQ(t.judge().go, (std::vector<std::int64_t>{10, 20, 30, 40}));

  // Without a domain an entry blocks its address, whatever the case of the letters.
  t.exec("INSERT INTO lead_rejections (email, domain, reason) VALUES ('ANN@acme.test', NULL, 'asked')");
  t.exec(
      "INSERT INTO lead_rejections (email, domain, company, reason) VALUES ('x@beta.test', 'beta.test', "
      "'Beta Foods', 'rude')");
  // A free-mail entry carries no company; it blocks its own address only.
  t.exec(
      "INSERT INTO lead_rejections (email, domain, reason) VALUES ('carl@gmail.com', 'gmail.com', 'asked')");
  EXPECT_EQ(t.judge().go, std::vector<std::int64_t>{40});
  // The person's own list is no answer from the lead: stopped with the list named, the lead
  // stopped and never marked as having replied.
  EXPECT_EQ(t.seq_state(10), "stopped|on the do-not-contact list");
  EXPECT_EQ(t.seq_state(20), "stopped|company on the do-not-contact list (Beta Foods)");
  EXPECT_EQ(t.seq_state(30), "stopped|on the do-not-contact list");
  EXPECT_EQ(t.seq_state(40), "active|");
  EXPECT_EQ(t.select("SELECT id, status, COALESCE(replied_at, '-') FROM leads ORDER BY id"),
            (Rows{"1|stopped|-", "2|stopped|-", "3|stopped|-", "4|in_sequence|-"}));
  EXPECT_EQ(t.touch_states(20), (Rows{"sent", "stopped"}));
  EXPECT_TRUE(
      logged("outreach: not mailing ann@acme.test — on the do-not-contact list; sequence and lead stopped"));
  EXPECT_TRUE(logged(
      "outreach: not mailing bob@beta.test — company on the do-not-contact list (Beta Foods); sequence and "
      "lead stopped"));
}

TEST(EngineLeadBlock, AnUnreadableListRefusesEveryTouchThisPassOnly) {
  CheckDesk t;
  t.active(1, "ann@acme.test");
  // With the table renamed the list can't be read. The touch is held back and the sequence is left
  // as it was, so nothing has to be repaired once the list is back.
  t.exec("ALTER TABLE lead_rejections RENAME TO lead_rejections_gone");
  EXPECT_TRUE(t.judge().go.empty());
  EXPECT_EQ(t.seq_state(10), "active|");
  EXPECT_EQ(t.touch_states(10), (Rows{"scheduled", "scheduled"}));
  t.exec("ALTER TABLE lead_rejections_gone RENAME TO lead_rejections");
  EXPECT_EQ(t.judge().go, std::vector<std::int64_t>{10});
}

struct EligibilityCase {
  const char* what;
  std::string email;
  std::string columns;  // extra lead columns
  std::string values;
  bool sent_one;
  const char* reason;  // nullptr: the sequence goes on
};

TEST(EngineEligibility, EachCheckRefusesOrPasses) {
  // These strings must outlive `cases`, which keeps pointers into them from c_str().
  const std::string country =
      "in this country we write only to an address the company publishes itself, and this one was found by "
      "the contact finder";
  const std::string directory =
      "this address belongs to a directory, review site, magazine or tourist board, not to the buyer";
  const std::string note = "the company name carries an internal note (excluded / not included)";
  // Country and contact source are compared without regard to case or outer spaces. A missing
  // country is taken from the domain (.ca), but a given one wins over it: France at a .de domain
  // goes on. A directory matches with its subdomains and not as the tail of a longer name, and
  // "visit…" counts at .wales but not at .com. Two cases have a touch already sent, which shows
  // that the directory and note checks aren't limited to the first touch.
  const std::vector<EligibilityCase> cases = {
      {"Deutschland from the contact finder", "a@acme.test", ", country, contact_source",
       ", ' Deutschland ', ' Contact Provider '", false, country.c_str()},
      {"Deutschland from elsewhere", "a@acme.test", ", country, contact_source", ", 'deutschland', 'website'",
       false, nullptr},
      {"no country at a .ca domain", "a@acme.ca", ", contact_source", ", 'CONTACT PROVIDER'", false,
       country.c_str()},
      {"France at a .de domain", "a@acme.de", ", country, contact_source", ", 'France', 'contact provider'",
       false, nullptr},
      {"a tourist board", "info@visitnorth.wales", "", "", false, directory.c_str()},
      {"a directory's subdomain", "x@mail.TripAdvisor.co.uk", "", "", true, directory.c_str()},
      {"a publisher", "ed@foodpublishing.test", "", "", false, directory.c_str()},
      {"visit… at .com", "sales@visitors.com", "", "", false, nullptr},
      {"a lookalike of a directory", "x@notyelp.com", "", "", false, nullptr},
      {"an internal note, later touch", "a@acme.test", ", company", ", 'Acme (EXCLUDED)'", true,
       note.c_str()},
      {"a merge token", "a@acme.test", ", company", ", '{{company}}'", false, note.c_str()},
  };
  for (const EligibilityCase& c : cases) {
    CheckDesk t;
    t.active(1, c.email, c.sent_one, c.columns, c.values);
    const Judged j = t.judge();
    if (!c.reason) {
      EXPECT_EQ(j.go, std::vector<std::int64_t>{10}) << c.what;
      EXPECT_EQ(t.seq_state(10), "active|") << c.what;
      continue;
    }
    EXPECT_TRUE(j.go.empty()) << c.what;
    EXPECT_TRUE(j.changed) << c.what;
    EXPECT_EQ(t.seq_state(10), std::string("stopped|") + c.reason) << c.what;
    EXPECT_EQ(t.touch_states(10), (Rows{c.sent_one ? "sent" : "stopped", "stopped"})) << c.what;
    EXPECT_TRUE(logged("outreach: not mailing " + c.email + " — " + c.reason)) << c.what;
  }
}

TEST(EngineEligibility, AnAddressOrCompanyAlreadyWrittenToIsRefusedOnTheFirstTouch) {
  CheckDesk t;
  t.active(1, "ann@acme.test", true);
  // The leading space and the capitals don't hide the match. This lead also shares Ann's domain,
  // yet the stored reason is the one about the address, so that one takes precedence over the
  // company.
  t.active(2, " ANN@acme.test", false);  // another buyer record of the same person
  t.active(3, "new1@beta.test");
  t.active(4, "new2@beta.test");
  t.active(5, "x@gmail.com");
  t.active(6, "y@gmail.com");
  // 30 goes on and, once noted as written to, makes 40 a second contact at beta.test. 50 and 60
  // share only a free-mail domain, so both go on.
  EXPECT_EQ(t.judge().go, (std::vector<std::int64_t>{10, 30, 50, 60}));
  EXPECT_EQ(t.seq_state(20), "stopped|this address has already been written to from another buyer record");
  EXPECT_EQ(t.seq_state(40), "stopped|someone at this company has already been written to");

  // Resumed by a person, the second record is refused again.
  t.exec("UPDATE sequences SET status='active' WHERE id=20");
  t.exec("UPDATE sequence_touches SET status='scheduled' WHERE sequence_id=20");
  EXPECT_EQ(t.judge().go, (std::vector<std::int64_t>{10, 30, 50, 60}));
  EXPECT_EQ(t.seq_state(20), "stopped|this address has already been written to from another buyer record");
}

// Whatever went out to an address counts: a touch still on the wire, the buyer's own earlier
// sequence, and the mail of a removed record. A sequence's own touch on the wire does not stop it.
TEST(EngineEligibility, MailOnTheWireAnEarlierSequenceAndARemovedRecordCountAsWrittenTo) {
  CheckDesk t;
  t.active(1, "wire@acme.test");
  t.exec("UPDATE sequence_touches SET status='sending' WHERE sequence_id=10 AND step=1");
  t.active(2, "colleague@acme.test");
  // Lead 3's first sequence ended after its first mail; a new one was drafted and started.
  t.active(3, "again@beta.test", true);
  // Its touch 1 stays sent, and that is what counts against sequence 31 below.
  t.exec("UPDATE sequences SET status='stopped' WHERE id=30");
  t.sequence(31, 3, "active");
  t.planned(31, 1, "scheduled", kNow - 60);
  t.active(4, "back@gamma.test");
  // Lead 99 is another record with this address, hence "from another buyer record" below; the
  // entry for lead 5 carries the lead's own id and gives "in an earlier sequence".
  t.exec(
      "INSERT INTO removed_sends (conversation, lead_id, email, sent_from, sent_at) VALUES (1, 99, "
      "'back@gamma.test', 'me@desk.test', " +
      std::to_string(kNow - kDay) + ")");
  // The same lead id as a removed record's: the ids of removed rows come back.
  t.active(5, "reused@delta.test");
  t.exec(
      "INSERT INTO removed_sends (conversation, lead_id, email, sent_from, sent_at) VALUES (2, 5, "
      "'reused@delta.test', 'me@desk.test', " +
      std::to_string(kNow - kDay) + ")");
  EXPECT_EQ(t.judge().go, (std::vector<std::int64_t>{10}));
  EXPECT_EQ(t.seq_state(20), "stopped|someone at this company has already been written to");
  EXPECT_EQ(t.seq_state(31), "stopped|this address has already been written to in an earlier sequence");
  EXPECT_EQ(t.seq_state(40), "stopped|this address has already been written to from another buyer record");
  EXPECT_EQ(t.seq_state(50), "stopped|this address has already been written to in an earlier sequence");
}

TEST(EngineEligibility, OwnMailInTheLastThirtyDaysRefusesTheFirstTouch) {
  CheckDesk t;
  t.active(1, "near@acme.test");
  t.active(2, "far@beta.test");
  t.active(3, "later@gamma.test", true);
  // 29 days is inside the thirty and the display name doesn't hide the address; 31 days is
  // outside. The third lead got mail two days ago and still goes on, since its first touch is
  // already out.
  t.sent("Near <near@acme.test>", kNow - 29 * kDay);
  t.sent("far@beta.test", kNow - 31 * kDay);
  t.sent("later@gamma.test", kNow - 2 * kDay);
  EXPECT_EQ(t.judge().go, (std::vector<std::int64_t>{20, 30}));
  EXPECT_EQ(t.seq_state(10), "stopped|you wrote to this address yourself in the last 30 days");
}

TEST(EngineReplySweep, AReplyToAFinishedSequenceClosesTheCompany) {
  CheckDesk t;
  t.lead(1, "ann@acme.test", ", company, status", ", 'Acme', 'done'");
  // Already done, so no active sequence of Ann's meets her answer; it has to be found apart from
  // the visits.
  t.sequence(10, 1, "done");
  t.planned(10, 1, "sent", kNow - 9 * kDay, kNow - 9 * kDay);
  t.active(2, "bob@acme.test", true, ", company", ", 'Acme'");
  // Its subject does not name the colleague's touch, so only the company rule stops the colleague.
  t.inbox("ann@acme.test", "Price list", kNow - 3600, "", "Please send me your price list.");
  const Judged j = t.judge();
  EXPECT_TRUE(j.go.empty());
  EXPECT_TRUE(j.changed);
  EXPECT_EQ(t.one("SELECT status || '|' || replied_at FROM leads WHERE id=1"),
            "replied|" + std::to_string(kNow));
  EXPECT_EQ(t.seq_state(10), "done|");
  EXPECT_TRUE(logged("outreach: ann@acme.test has already replied — sequences stopped, lead marked"));
  // With a company on the lead the reason names it; without one it says "at this company".
  EXPECT_EQ(t.seq_state(20), "stopped|someone at Acme has already replied");
}

// One engine pass as the scheduler runs it, sending through the kit's SMTP relay into Dovecot,
// with stop answers reported to the fake vendor cloud.
class EnginePass : public ::testing::Test {
 protected:
  void SetUp() override {
    // This state is shared by the whole process, and row ids repeat from test to test, so a failed
    // fetch left over from one test could keep a body unread in the next.
    mail::sync::reset_background_fills_for_tests();
    desk_.clock->set_wall_seconds(kNow);
    desk_.account(dovecot_.port(), relay_.starttls_port());
    cloud_.install();
    cloud_.vendor.on("POST", "/api/relay/suppress", testkit::HttpReply{200, {}, R"({"ok":true})"});
    desk_.secrets->put("TavenoMail-AI", "relay", "relay-credential-for-the-test");
  }
  void TearDown() override {
    // Done while dovecot_ and relay_ still exist, since members are destroyed after TearDown.
    mail::drop_account_connections(1);
    mail::sync::reset_background_fills_for_tests();
  }
  // A lead with an active sequence 10 × id: touch 1 sent a day ago or due since an hour, touch 2
  // due in three days, touch 3 in a week.
  void active(std::int64_t id, const std::string& email, bool sent_one, const std::string& company = "") {
    desk_.lead(id, email, "Anna", company);
    desk_.sequence(10 * id, id);
    if (sent_one) {
      desk_.sent_touch(10 * id, 1, kNow - kDay, testing::EngineDesk::me(), "Samples for you");
    } else {
      desk_.touch(10 * id, 1, kNow - 3600, "Samples for you");
    }
    desk_.touch(10 * id, 2, kNow + 3 * kDay, "Samples for you");
    desk_.touch(10 * id, 3, kNow + 7 * kDay, "Samples for you");
  }
  void deliver(const std::string& from, const std::string& subject, const std::string& date,
               const std::string& body) {
    // The counter gives each mail its own Message-ID. There is no In-Reply-To header, so an answer
    // has to be recognised without one.
    dovecot_.save("INBOX", "From: " + from + "\r\nTo: " + testkit::Dovecot::user() +
                               "\r\nSubject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" +
                               std::to_string(++sent_) + "@outside.test>\r\n\r\n" + body + "\r\n");
  }
  std::string one(const std::string& sql) {
    const Rows rows = desk_.select(sql);
    return rows.empty() ? "(none)" : rows[0];
  }
  // The recipients of the mails the relay took since the last call.
  std::vector<std::string> new_recipients() {
    const std::vector<testkit::SmtpDelivery> all = relay_.deliveries();
    std::vector<std::string> out;
    // Starts where the last call stopped. The result is sorted, so tests don't depend on the order
    // of sending.
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].recipient);
    seen_ = all.size();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Pins the local zone to UTC, which the expected 09:00 return time is written in.
  testing::LocalZone zone_{"UTC0"};
  testing::EngineDesk desk_;
  testkit::Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
  testkit::FakeCloud cloud_;
  int sent_ = 0;
  std::size_t seen_ = 0;
};

// The INBOX sync stores envelopes only; the pass fetches the bodies it is about to judge first,
// and judges them in that same pass.
TEST_F(EnginePass, StopAnswersBodyOnlyBouncesAndReturnDatesAreReadInTheSamePass) {
  active(1, "stop@acme.test", true, "Acme");
  active(2, "gone@beta.test", false);
  active(3, "away@gamma.test", true);
  active(4, "quiet@delta.test", false);
  deliver("Sam <stop@acme.test>", "Re: Samples for you", "Mon, 2 Jun 2025 07:00:00 +0000", "Stop.");
  // Touch 1 of this lead has been due since 07:00 and the notice is dated 07:10, so the bounce
  // counts and the touch is stopped unsent.
  deliver("MAILER-DAEMON@mx.outside.test", "Undelivered Mail Returned to Sender",
          "Mon, 2 Jun 2025 07:10:00 +0000",
          "This is the mail system.\r\n\r\n<gone@beta.test>: host mx.beta.test said: 550 5.1.1 user unknown");
  deliver("away@gamma.test", "Automatic reply: Samples for you", "Sun, 1 Jun 2025 10:00:00 +0000",
          "Thank you for your message. I am out of the office and back on 12/06.");
  deliver("news@shop.test", "Our June offers", "Mon, 2 Jun 2025 07:20:00 +0000", "Not judged, not fetched.");
  const testkit::Outcome synced = desk_.call("sync_account", {{"accountId", 1}, {"folder", "INBOX"}});
  ASSERT_TRUE(synced.ok) << synced.text;
  // Four envelopes and no bodies: what is read below was fetched by the pass itself.
  ASSERT_EQ(one("SELECT COUNT(*) FROM messages WHERE folder='INBOX' AND body_text IS NULL"), "4");
  // A notice the server no longer has joins the prefetch's failed set and is not tried again.
  desk_.exec(
      "INSERT INTO messages (account_id, folder, uid, from_addr, subject, date_ts) VALUES (1, 'INBOX', 9999, "
      "'postmaster@mx.outside.test', 'Delivery Status Notification', " +
      std::to_string(kNow - 600) + ")");
  const std::string missing = one("SELECT max(id) FROM messages");

  EXPECT_TRUE(desk_.tick());
  // The shop's mail comes from no lead and no mail system, so its body is left alone.
  EXPECT_EQ(
      desk_.select("SELECT lower(from_addr) FROM messages WHERE folder='INBOX' AND body_text IS NOT NULL "
                   "ORDER BY lower(from_addr)"),
      (Rows{"away@gamma.test", "mailer-daemon@mx.outside.test", "stop@acme.test"}));
  EXPECT_TRUE(mail::sync::failed_body_fetches().contains(std::stoll(missing)));

  // The bounced lead's due touch stays unsent; the quiet lead's goes out.
  EXPECT_EQ(new_recipients(), std::vector<std::string>{"quiet@delta.test"});
  EXPECT_EQ(one("SELECT status || '|' || bounce_kind FROM sequences WHERE id=20"), "bounced|hard");
  EXPECT_EQ(desk_.select("SELECT status FROM sequence_touches WHERE sequence_id=20 ORDER BY step"),
            (Rows{"stopped", "stopped", "stopped"}));
  EXPECT_EQ(desk_.status_of_sequence(10), "replied");
  EXPECT_EQ(one("SELECT outcome FROM leads WHERE id=1"), "not_interested");
  // The report may reach the cloud after tick() has returned, so wait before counting.
  ASSERT_TRUE(cloud_.vendor.wait_for_requests(1));
  const auto reports = cloud_.vendor.requests_to("POST", "/api/relay/suppress");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("stop@acme.test"), std::string::npos) << reports[0].body;
  EXPECT_EQ(
      desk_.select("SELECT send_at FROM sequence_touches WHERE sequence_id=30 AND step>1 ORDER BY step"),
      (Rows{std::to_string(1'749'891'600), std::to_string(1'749'891'600 + 4 * kDay)}))
      << "14 June 2025, 09:00 UTC, with the spacing kept";
}

// Entries put on the do-not-contact list between passes stop the touches still to come; a
// free-mail entry stops only its own address.
TEST_F(EnginePass, TheDoNotContactListStopsTouchesBetweenPasses) {
  active(1, "ann@acme.test", false, "Acme");
  active(2, "bob@beta.test", false, "Beta Foods");
  active(3, "carl@gmail.com", false);
  active(4, "dora@gmail.com", false);
  EXPECT_TRUE(desk_.tick());
  EXPECT_EQ(new_recipients(),
            (std::vector<std::string>{"ann@acme.test", "bob@beta.test", "carl@gmail.com", "dora@gmail.com"}));

  desk_.exec("INSERT INTO lead_rejections (email, domain, reason) VALUES ('ANN@acme.test', NULL, 'asked')");
  desk_.exec(
      "INSERT INTO lead_rejections (email, domain, reason) VALUES ('carl@gmail.com', 'gmail.com', 'asked')");
  // A minute past the time of touch 2. Ann is stopped by her address and Carl by his; Dora shares
  // only his free-mail domain and is written to.
  desk_.clock->set_wall_seconds(kNow + 3 * kDay + 60);
  desk_.tick();
  EXPECT_EQ(new_recipients(), (std::vector<std::string>{"bob@beta.test", "dora@gmail.com"}));

  desk_.exec(
      "INSERT INTO lead_rejections (email, domain, company, reason) VALUES ('x@beta.test', 'beta.test', "
      "'Beta Foods', 'rude')");
  // A minute past the time of touch 3. Bob is now stopped through beta.test, after two touches
  // have gone out to him.
  desk_.clock->set_wall_seconds(kNow + 7 * kDay + 60);
  desk_.tick();
  EXPECT_EQ(new_recipients(), std::vector<std::string>{"dora@gmail.com"});
  // Dora's third touch was her last, so her sequence ends as done; the others end as stopped.
  EXPECT_EQ(desk_.select("SELECT id, status FROM sequences ORDER BY id"),
            (Rows{"10|stopped", "20|stopped", "30|stopped", "40|done"}));
}

}  // namespace
}  // namespace taveno::outreach
