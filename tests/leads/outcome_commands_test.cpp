// Lead outcomes and the do-not-contact list through the desk's command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using nlohmann::json;
using testing::LeadsDesk;
using testing::Rows;

// Lead 1 with a follow-up time and five sequences, one per state, each holding a touch in every
// state; lead 2 with one running sequence that nothing here may touch.
void seed_outreach(LeadsDesk& t) {
  // Ids are written out so that tests can name them. The cross join gives each of the six
  // sequences one touch per state, 36 in all, thirty of them lead 1's. Both leads share company
  // and domain, so a change that matched by company instead of lead id would show up on lead 2.
  t.exec(
      "INSERT INTO leads (id, email, company, follow_up_at, taveno_lead_id) VALUES "
      "(1, 'ann@acme.example', 'Acme', 500, 'tl-1'), (2, 'bo@acme.example', 'Acme', 600, NULL);"
      "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (1, 1, 'general', 'active'), "
      "(2, 1, 'general', 'paused'), (3, 1, 'general', 'draft'), (4, 1, 'general', 'done'), "
      "(5, 1, 'general', 'bounced'), (6, 2, 'general', 'active');"
      "WITH states(step, status) AS (VALUES (1,'scheduled'), (2,'sending'), (3,'failed'), (4,'pending'), "
      "(5,'sent'), (6,'stopped')) INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, "
      "body, "
      "status) SELECT s.id, states.step, 0, 's', 'b', states.status FROM sequences s, states");
}

Rows sequence_states(LeadsDesk& t) {
  return t.select("SELECT lead_id || ':' || status FROM sequences ORDER BY id");
}

// The touch states of one sequence, in step order.
std::string touch_states(LeadsDesk& t, int sequence) {
  std::string out;
  for (const std::string& s : t.select("SELECT status FROM sequence_touches WHERE sequence_id=" +
                                       std::to_string(sequence) + " ORDER BY step")) {
    out += (out.empty() ? "" : ",") + s;
  }
  return out;
}

// The order follows steps 1 to 6 of the seed, so reordering the seeded states means changing both
// of these texts.
constexpr const char* kUntouched = "scheduled,sending,failed,pending,sent,stopped";
// Scheduled, sending, failed and pending touches have turned to stopped, while the sent one keeps
// its state.
constexpr const char* kStopped = "stopped,stopped,stopped,stopped,sent,stopped";

TEST(SetLeadOutcome, EachOutcomeClosesWhatItShould) {
  // follow_up is the text that select returns, "500" for the seeded time left alone and "NULL" for
  // one cleared. closes says whether the lead's outreach stops.
  struct Case {
    const char* given;
    const char* stored;
    const char* follow_up;
    bool closes;
  };
  // Three behaviours: the first four outcomes clear the follow-up time and stop the outreach,
  // not_now stops it but keeps the time 500, and interested is only recorded. Blanks and line ends
  // around the word are trimmed.
  const std::vector<Case> cases = {
      {" won ", "won", "NULL", true},
      {"lost", "lost", "NULL", true},
      {"not_interested", "not_interested", "NULL", true},
      {"archived\n", "archived", "NULL", true},
      {"not_now", "not_now", "500", true},
      {"interested", "interested", "500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    LeadsDesk t;
    seed_outreach(t);
    EXPECT_EQ(t.ok("set_lead_outcome", {{"leadId", 1}, {"outcome", c.given}}), nullptr);
    // The lead's status column stays "new": an outcome is stored beside it and does not replace
    // it.
    EXPECT_EQ(t.select("SELECT outcome, follow_up_at, status FROM leads ORDER BY id"),
              (Rows{std::string(c.stored) + "|" + c.follow_up + "|new", "NULL|600|new"}));
    if (c.closes) {
      // Active, paused and draft sequences become replied; done and bounced ones keep their state.
      EXPECT_EQ(sequence_states(t),
                (Rows{"1:replied", "1:replied", "1:replied", "1:done", "1:bounced", "2:active"}));
      // Touches are stopped in the done and bounced sequences as well, although those sequences
      // keep their own state.
      for (int seq = 1; seq <= 5; ++seq) EXPECT_EQ(touch_states(t, seq), kStopped) << seq;
    } else {
      EXPECT_EQ(sequence_states(t),
                (Rows{"1:active", "1:paused", "1:draft", "1:done", "1:bounced", "2:active"}));
      for (int seq = 1; seq <= 5; ++seq) EXPECT_EQ(touch_states(t, seq), kUntouched) << seq;
    }
    EXPECT_EQ(touch_states(t, 6), kUntouched);
  }
}

TEST(SetLeadOutcome, AnUnknownOutcomeWritesNothingAndBlankClearsOnlyTheOutcome) {
  LeadsDesk t;
  seed_outreach(t);
  t.exec("UPDATE leads SET outcome='interested' WHERE id=1");
  // The text is trimmed but compared with its case, so "Won" is unknown while "won" is accepted;
  // the message quotes the trimmed form.
  EXPECT_EQ(t.fails("set_lead_outcome", {{"leadId", 1}, {"outcome", " Won "}}), "unknown lead outcome 'Won'");
  EXPECT_EQ(t.select("SELECT outcome, follow_up_at FROM leads WHERE id=1"), Rows{"interested|500"});

  for (const json& blank : {json(""), json("  "), json(nullptr)}) {
    // Sets the outcome again in each round, so that each blank form has something to clear.
    t.exec("UPDATE leads SET outcome='interested' WHERE id=1");
    EXPECT_EQ(t.ok("set_lead_outcome", {{"leadId", 1}, {"outcome", blank}}), nullptr);
    EXPECT_EQ(t.select("SELECT outcome, follow_up_at FROM leads WHERE id=1"), Rows{"NULL|500"}) << blank;
  }
  EXPECT_EQ(sequence_states(t), (Rows{"1:active", "1:paused", "1:draft", "1:done", "1:bounced", "2:active"}));
  EXPECT_EQ(touch_states(t, 1), kUntouched);

  // Clearing after a final outcome reopens nothing.
  t.ok("set_lead_outcome", {{"leadId", 1}, {"outcome", "won"}});
  t.ok("set_lead_outcome", {{"leadId", 1}});
  EXPECT_EQ(t.select("SELECT outcome, follow_up_at FROM leads WHERE id=1"), Rows{"NULL|NULL"});
  EXPECT_EQ(touch_states(t, 1), kStopped);
}

constexpr const char* kEntryColumns =
    "SELECT email, domain, company, reason, note, taveno_lead_id, pushed FROM lead_rejections ORDER BY id";

TEST(DeleteLead, TheEntryNamesTheCompanyOnlyForACompanyAddress) {
  struct Case {
    const char* email;
    const char* reason;
    json note;
    const char* entry;
  };
  // The domain is the part to watch: it is recorded for acme.example, NULL for a gmail.com
  // address, and NULL when the reason is bounced, even at a company address. Reason and note are
  // trimmed, and a blank note becomes NULL.
  const std::vector<Case> cases = {
      {"Ann@Acme.Example", " not_a_fit ", " too far ",
       "ann@acme.example|acme.example|Acme|not_a_fit|too far|tl-1|0"},
      {"ann@gmail.com", "not_a_fit", nullptr, "ann@gmail.com|NULL|Acme|not_a_fit|NULL|tl-1|0"},
      {"ann@acme.example", "bounced", "hard", "ann@acme.example|NULL|Acme|bounced|hard|tl-1|0"},
      {"ann@acme.example", "competitor", "   ", "ann@acme.example|acme.example|Acme|competitor|NULL|tl-1|0"},
      // The address as stored, lower-cased but not trimmed; the domain trimmed.
      {" ann@Intranet ", "wrong_contact", "x", " ann@intranet |intranet|Acme|wrong_contact|x|tl-1|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    LeadsDesk t;
    seed_outreach(t);
    // Writes the address straight into the store, because add_lead would trim and lower-case it
    // first.
    t.exec(std::string("UPDATE leads SET email='") + c.email + "' WHERE id=1");
    EXPECT_EQ(t.ok("delete_lead", {{"id", 1}, {"reason", c.reason}, {"note", c.note}}), nullptr);
    EXPECT_EQ(t.select(kEntryColumns), Rows{c.entry});
    EXPECT_EQ(t.select("SELECT id FROM leads"), Rows{"2"});
    EXPECT_EQ(t.select("SELECT DISTINCT lead_id FROM sequences"), Rows{"2"});
    EXPECT_EQ(t.select("SELECT DISTINCT sequence_id FROM sequence_touches"), Rows{"6"});
  }
}

TEST(DeleteLead, WithoutAReasonNothingIsRecordedAndEverythingOfTheLeadGoes) {
  for (const json& reason : {json(nullptr), json(""), json(" \t ")}) {
    SCOPED_TRACE(reason.dump());
    LeadsDesk t;
    seed_outreach(t);
    json args = {{"id", 1}, {"note", "n"}};
    // A null reason is left out of the call altogether, so the loop covers an absent, an empty and
    // a blank one.
    if (!reason.is_null()) args["reason"] = reason;
    EXPECT_EQ(t.ok("delete_lead", args), nullptr);
    EXPECT_EQ(t.select(kEntryColumns), Rows{});
    EXPECT_EQ(t.select("SELECT id FROM leads"), Rows{"2"});
    // Sent touches go too.
    EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{"6"});
  }
}

TEST(DeleteLead, AnUnknownLeadGetsNoEntry) {
  LeadsDesk t;
  seed_outreach(t);
  EXPECT_EQ(t.ok("delete_lead", {{"id", 42}, {"reason", "not_a_fit"}}), nullptr);
  EXPECT_EQ(t.select(kEntryColumns), Rows{});
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{"36"});
}

TEST(DeleteLead, ALeadThatDoesNotReadIsKeptWithEverythingRatherThanLosingTheRequest) {
  LeadsDesk t;
  seed_outreach(t);
  // Stores the address as a BLOB, which the command cannot read as text.
  t.exec("UPDATE leads SET email = x'616e6e' WHERE id=1");
  const std::string text = t.fails("delete_lead", {{"id", 1}, {"reason", "not_a_fit"}});
  // The entry needs the address, so the failed read ends the command before anything is deleted;
  // going on would lose the lead without recording the request.
  EXPECT_TRUE(text.starts_with("database error: invalid column type Blob")) << text;
  EXPECT_EQ(t.select(kEntryColumns), Rows{});
  EXPECT_EQ(t.select("SELECT id FROM leads ORDER BY id"), (Rows{"1", "2"}));
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequences"), Rows{"6"});
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM sequence_touches"), Rows{"36"});
}

TEST(Rejections, ListTheFiveHundredNewestAndUndoOne) {
  LeadsDesk t;
  // Ids 1 to 600, two entries to a second: 1000 + i / 2 is integer division, so 598 and 599 both
  // get 1299 and 600 gets 1300. Odd ids are pushed and have no note; even ids are the reverse.
  t.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 600) "
      "INSERT INTO lead_rejections (id, email, company, reason, note, pushed, created_at) "
      "SELECT i, 'p' || i || '@x.test', NULL, 'not_a_fit', CASE WHEN i % 2 THEN NULL ELSE 'n' END, i % 2, "
      "1000 + i / 2 FROM n");
  const auto list = nlohmann::ordered_json::parse(t.answer("list_lead_rejections"));
  ASSERT_EQ(list.size(), 500u);
  // 598 and 599 share a second: the higher id comes first.
  EXPECT_EQ(list[0].dump(),
            R"({"id":600,"email":"p600@x.test","company":"","reason":"not_a_fit","note":"n","pushed":false,)"
            R"("created_at":1300})");
  EXPECT_EQ(list[1]["id"], 599);
  EXPECT_EQ(list[1]["pushed"], true);
  EXPECT_EQ(list[1]["note"], "");
  EXPECT_EQ(list[2]["id"], 598);
  // Ids 600 down to 101 are the 500 newest; the hundred older ones stay stored but are not listed.
  EXPECT_EQ(list[499]["id"], 101);

  EXPECT_EQ(t.ok("undo_lead_rejection", {{"id", 9999}}), nullptr);
  EXPECT_EQ(t.select("SELECT COUNT(*) FROM lead_rejections"), Rows{"600"});
  EXPECT_EQ(t.ok("undo_lead_rejection", {{"id", 600}}), nullptr);
  EXPECT_EQ(t.ok("list_lead_rejections")[0]["id"], 599);
}

TEST(Rejections, ADeletedLeadsEntryTakesTheClockAndListsBlankNotesAsEmpty) {
  LeadsDesk t;
  t.clock->set_wall_seconds(1'800'000'000);
  t.ok("add_lead", {{"email", "ann@acme.example"}});
  // The lead was added without a company, which is listed as empty text just like the blank note,
  // so the page gets a string for both.
  t.ok("delete_lead", {{"id", 1}, {"reason", "too_small"}, {"note", "  "}});
  EXPECT_EQ(
      t.answer("list_lead_rejections"),
      R"([{"id":1,"email":"ann@acme.example","company":"","reason":"too_small","note":"","pushed":false,)"
      R"("created_at":1800000000}])");
}

}  // namespace
}  // namespace taveno::leads
