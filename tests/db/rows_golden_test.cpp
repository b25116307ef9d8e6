// The exact text the page receives for every record, from rows of the seeded store: key order,
// every key present, null for absent values, flags as booleans.
#include <gtest/gtest.h>

#include "db/rows_accounts.hpp"
#include "db/rows_attachments.hpp"
#include "db/rows_leads.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_messages.hpp"
#include "db/rows_pathways.hpp"
#include "db/rows_records.hpp"
#include "rows_test_util.hpp"
#include "support/fake_clock.hpp"

namespace taveno::db {
namespace {

using testing::page_text;
using testing::SeededStore;

// Reads the seeded store through the row queries and compares the JSON text made from each record
// with literal strings. A query gives a vector of records, the helper below turns each into text
// with page_text, and whole vectors are compared, so row count and row order are checked along
// with key order and null handling. The fixture opens a fresh store for each test, while the note
// test at the end needs none and starts from parsed JSON. The expected strings depend on the seed
// file, so a change to a seeded row has to be carried into the strings that show it.
template <class T>
std::vector<std::string> texts(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(page_text(r));
  return out;
}

// The base class is written with leading colons because, inside taveno::db, plain testing names
// taveno::db::testing, the namespace of the row helpers.
class RowsGolden : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the fixed clock is in place before the
  // store is opened and seeded. Its value is one thousand times the 1700000000 that many seeded
  // rows carry.
  testkit::InstalledFakeClock clock{1'700'000'000'000};
  SeededStore store;
  // A reference into store, so it has to stay declared after it.
  Connection& conn = store.conn;
};

// Lead 1 fills each column and lead 2 leaves the optional ones out. Together they pin which absent
// values reach the page as empty text (name, company, notes, agent_draft) and which as null
// (replied_at, outcome, country, follow_up_at, agent_id, answered_at).
TEST_F(RowsGolden, LeadsFullAndBare) {
  EXPECT_EQ(
      texts(query_leads(conn)),
      (std::vector<std::string>{
          R"({"id":1,"email":"full@lead.test","name":"Bea","company":"Acme","pathway":"importers","status":"replied","source":"tavenoagents","notes":"met at fair","created_at":1700000000,"agent_draft":"Hi Bea","agent_fit":"buys steel","agent_qualification":"owner","suggested_person":"Carl","replied_at":1700000100,"outcome":"interested","country":"NL","follow_up_at":1700000200,"agent_id":"agent-7","answered_at":1700000300})",
          R"({"id":2,"email":"bare@lead.test","name":"","company":"","pathway":"general","status":"new","source":"","notes":"","created_at":1600000000,"agent_draft":"","agent_fit":"","agent_qualification":"","suggested_person":"","replied_at":null,"outcome":null,"country":null,"follow_up_at":null,"agent_id":null,"answered_at":null})"}));
}

// The sequence carries values of its lead beside its own: name, email, company, outcome, agent_id
// and answered_at equal those of lead 1 in the test above. The two touches show both outcomes:
// step 1 was sent and has a null last_error, step 2 failed, so sent_at and sent_from are null
// while last_error and attempted_from are filled.
TEST_F(RowsGolden, SequenceWithTouchesInStepOrder) {
  EXPECT_EQ(
      texts(query_sequences(conn)),
      (std::vector<std::string>{
          R"({"id":3,"lead_id":1,"lead_name":"Bea","lead_email":"full@lead.test","lead_company":"Acme","pathway":"importers","status":"active","created_at":1700000400,"touches":[{"id":20,"step":1,"day_offset":0,"subject":"Hello","body":"Body 1","status":"sent","send_at":1700000500,"sent_at":1700000510,"sent_from":"me@work.test","last_error":null,"attempted_from":null,"attempts":0,"retry_after":0},{"id":21,"step":2,"day_offset":3,"subject":"Again","body":"Body 2","status":"failed","send_at":1700001000,"sent_at":null,"sent_from":null,"last_error":"refused","attempted_from":"me@work.test","attempts":2,"retry_after":1700002000}],"runs":2,"bounce_kind":"hard","stop_reason":"bounced","outcome":"interested","agent_id":"agent-7","answered_at":1700000300})"}));
}

TEST_F(RowsGolden, MessagesAloneAndInLists) {
  // attachments_meta goes out as a string that itself holds JSON, hence the escaped quotes inside
  // it; it is not a nested array. The flags come out as true or false.
  EXPECT_EQ(
      page_text(*query_message(conn, 10)),
      R"({"id":10,"account_id":1,"folder":"INBOX","uid":100,"message_id":"<a@x>","name":"Ann","from_addr":"ann@x.test","subject":"Quote","snippet":"Hello","date_ts":1700000000,"seen":true,"flagged":true,"answered":false,"has_attach":true,"body_text":"Hello","body_html":"<p>Hello</p>","to_addrs":"me@work.test","cc":"boss@work.test","thread_key":"","thread_count":1,"unsubscribe":"<mailto:u@x.test>","invite":true,"attachments_meta":"[{\"filename\":\"q.pdf\"}]"})");
  // Read on its own with nothing stored but its place: null bodies, '' elsewhere, one in its thread.
  EXPECT_EQ(
      page_text(*query_message(conn, 11)),
      R"({"id":11,"account_id":1,"folder":"INBOX","uid":101,"message_id":"","name":"","from_addr":"","subject":"","snippet":"","date_ts":0,"seen":false,"flagged":false,"answered":false,"has_attach":false,"body_text":null,"body_html":null,"to_addrs":"","cc":"","thread_key":"","thread_count":1,"unsubscribe":"","invite":false,"attachments_meta":""})");
  // The same columns behind a table alias, as joined queries select them.
  Statement aliased = conn.prepare("SELECT " + message_columns("m") +
                                   " FROM snoozed s JOIN messages m ON m.uid = s.uid WHERE s.id = 1");
  // A row can be read only after step() has reached one. Snoozed row 1 has uid 100, the uid of
  // message 10, so the join finds that message.
  ASSERT_TRUE(aliased.step());
  // Both joined tables have id, account_id, folder and uid columns, and SQLite rejects such names
  // as ambiguous unless they are qualified, so message_columns has to put the alias on them. The
  // whole record is compared, which also catches a column read from the wrong position.
  EXPECT_EQ(read_message_row(aliased), *query_message(conn, 10));
  // A list row never carries bodies, unsubscribe or attachment lists.
  Statement list =
      conn.prepare(std::string("SELECT ") + kMessageSummaryColumns + " FROM messages WHERE id = 10");
  // Against the full reading of message 10 above, four values differ: both bodies are null, and
  // unsubscribe and attachments_meta are empty. The invite and has_attach flags keep their true
  // values, so a list can still show them.
  EXPECT_EQ(
      texts(collect_message_summary_rows(list)),
      (std::vector<std::string>{
          R"({"id":10,"account_id":1,"folder":"INBOX","uid":100,"message_id":"<a@x>","name":"Ann","from_addr":"ann@x.test","subject":"Quote","snippet":"Hello","date_ts":1700000000,"seen":true,"flagged":true,"answered":false,"has_attach":true,"body_text":null,"body_html":null,"to_addrs":"me@work.test","cc":"boss@work.test","thread_key":"","thread_count":1,"unsubscribe":"","invite":true,"attachments_meta":""})"}));
  Statement thread =
      conn.prepare(std::string("SELECT ") + kConversationColumns + " FROM messages ORDER BY id");
  auto rows = collect_rows(thread, [](const Statement& row) { return read_conversation_row(row); });
  // Stops the test here if the count is wrong, since the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  // The conversation columns give message 10 the key T1, while query_message above gives the same
  // message an empty thread_key.
  EXPECT_EQ(rows[0].thread_key, "T1");
  // Message 11 has no message_id, and its key is made from its uid: 101 becomes uid:101. It
  // therefore stands as a conversation of its own, with a count of 1.
  EXPECT_EQ(rows[1].thread_key, "uid:101");
  EXPECT_EQ(rows[1].thread_count, 1);
}

TEST_F(RowsGolden, EveryOtherPageRecord) {
  // One record type with its texts. The record name serves only to label a failure.
  struct Case {
    const char* record;
    std::vector<std::string> actual;
    std::vector<std::string> expected;
  };
  auto rc = query_read_changes(conn);
  std::vector<ReadChangeRow> changes;
  // Four subjects are passed in and the expected text keeps the first three, a, b and c. The count
  // of 5 in that text is separate from the number of subjects given.
  for (const auto& v : rc) changes.push_back(make_read_change_row(v, {"a", "b", "c", "d"}));
  // A batch is put together from two queries: the first gives its own columns, the second its
  // items, which the caller has to append before the record is turned into text.
  Statement b = conn.prepare(kBatchQuery);
  // Parameter numbers start at 1, so this binds the value 1, the batch id, to the first parameter.
  b.bind(1, 1);
  ASSERT_TRUE(b.step());
  Batch batch = read_batch_row(b);
  Statement items = conn.prepare(kBatchItemsQuery);
  items.bind(1, 1);
  // The reader returns a wider row, of which only the item part belongs in the batch.
  for (auto& r : collect_rows(items, read_batch_item_row)) batch.items.push_back(r.item);

  // The queries run while this table is being built, before the first comparison. Some rows check
  // each other: account 1 has two inbox messages, of which message 10 is seen and message 11 is
  // not, giving unread 1 in both AccountDto and AccountStat. Message 10 is dated 1700000000, the
  // time of the fixed clock, and message 11 is dated 0, giving received_7d 1. Account 2 has no
  // messages and still gets a row of zeros. Draft 7 has two attachments, which is the attach_count
  // of its list item.
  const Case cases[] = {
      {"OutboxDto",
       texts(query_outbox(conn)),
       {R"({"id":1,"account_id":1,"to_addrs":"a@x.test","subject":"Later","send_at":1700003000,"status":"failed","error":"smtp error: 550","attach_count":2})"}},
      {"PathwayDto",
       texts(query_pathways(conn)),
       {R"({"key":"general","label":"General","description":"All","sort":0,"agent_id":null})",
        R"({"key":"importers","label":"Importers","description":"","sort":1,"agent_id":"agent-7"})"}},
      {"TemplateDto2",
       texts(query_outreach_templates(conn)),
       {R"({"pathway_key":"importers","step":1,"day_offset":0,"subject":"Intro","body":"Dear buyer","agent_id":"agent-7"})"}},
      {"RejectionDto",
       texts(query_lead_rejections(conn)),
       {R"({"id":1,"email":"no@x.test","company":"","reason":"hard_bounce","note":"","pushed":true,"created_at":1700000000})"}},
      {"SnoozedDto",
       texts(query_snoozed(conn)),
       {R"({"id":1,"account_id":1,"folder":"INBOX","uid":100,"until_ts":1700100000,"subject":"Quote","from_name":"Ann"})"}},
      {"TodoHiddenDto", texts(query_todo_hidden(conn)), {R"({"account_id":1,"folder":"INBOX","uid":101})"}},
      {"AutoDraftDto",
       texts(query_auto_drafts(conn)),
       {R"({"account_id":1,"folder":"INBOX","uid":100,"draft_text":"Thanks!","created_at":1700000500})"}},
      {"AccountDto",
       texts(query_account_summaries(conn)),
       {R"({"id":1,"name":"Work","email":"me@work.test","imap_host":"imap.work.test","imap_port":143,"unread":1})",
        R"({"id":2,"name":"Home","email":"me@home.test","imap_host":null,"imap_port":993,"unread":0})"}},
      {"ContactListDto", texts(query_contact_lists(conn)), {R"({"id":1,"name":"Buyers","count":1})"}},
      {"OooSentDto",
       texts(query_ooo_sent(conn, 200)),
       {R"({"to_addr":"ann@x.test","account_id":1,"sent_at":1700000000})"}},
      {"CorrectionDto",
       texts(query_corrections(conn, 15)),
       {R"({"kind":"reply","prompt":"","draft":"Dear Ann","final_text":"Hi Ann"})"}},
      {"EventDto",
       texts(query_events(conn, 0, 2000000000)),
       {R"({"id":1,"summary":"Call","start_ts":1700000000,"end_ts":1700003600,"location":"Room 1","calendar":"Work","all_day":true,"color":"#ff0000","account_id":1,"uid":"ev1@work","cal_url":"https://cal.test/work/","description":"Weekly","meet_url":"https://meet.test/1","event_color":"#00ff00","reminders":"[15]"})",
        R"({"id":2,"summary":"","start_ts":1700000000,"end_ts":1700000000,"location":"","calendar":"","all_day":false,"color":"","account_id":null,"uid":"ev2@local","cal_url":"tavenomail://local","description":"","meet_url":"","event_color":"","reminders":""})"}},
      {"ReadChangeRow",
       texts(changes),
       {R"({"id":1,"at":1699999000,"seen":true,"reason":"newsletters","count":5,"undone":false,"can_undo":true,"subjects":["a","b","c"]})"}},
      {"AccountStat",
       texts(query_account_stats(conn)),
       {R"({"account_id":1,"inbox_total":2,"unread":1,"sent_total":0,"received_7d":1,"sent_7d":0})",
        R"({"account_id":2,"inbox_total":0,"unread":0,"sent_total":0,"received_7d":0,"sent_7d":0})"}},
      {"ListMemberDto", texts(query_list_members(conn, 1)), {R"({"email":"bob@x.test","name":"Bob"})"}},
      {"SignatureDto",
       texts(query_signatures(conn)),
       {R"({"id":1,"account_id":1,"lang":"de","name":"Formal","html":"<p>MfG</p>","is_default":true})"}},
      {"RuleDto",
       texts(query_rules(conn)),
       {R"({"id":1,"name":"News","enabled":false,"match_field":"from","match_op":"contains","match_value":"news@","action":"move","action_arg":""})"}},
      {"TemplateDto",
       texts(query_templates(conn)),
       {R"({"id":1,"name":"Thanks","subject":"Thank you","body":"Many thanks."})"}},
      {"CalendarDto",
       texts(query_calendars(conn)),
       {R"({"url":"https://cal.test/work/","name":"Work","color":"#ff0000","account_id":1})",
        R"({"url":"tavenomail://local","name":"","color":"","account_id":null})"}},
      {"EmailVerdictDto",
       texts(query_email_verdicts(conn)),
       {R"({"account_id":1,"folder":"INBOX","uid":100,"verdict":"buyer"})"}},
      {"DraftAttachmentMeta",
       texts(query_draft_attachments(conn, 7)),
       {R"({"filename":"f.bin","mime":"application/octet-stream","size":9})",
        R"({"filename":"","mime":"text/plain","size":0})"}},
      {"DraftListItem",
       texts(query_draft_list(conn)),
       {R"({"id":7,"account_id":null,"to":"c@x.test","subject":"Draft","snippet":"Short body","attach_count":2,"updated_at":1700000600})"}},
      {"MemoryDto",
       texts(query_memories(conn)),
       {R"({"id":1,"category":"fact","subject":"Ann","text":"Prefers mornings","source":""})"}},
      {"PinnedFileDto",
       texts(query_pinned_files(conn)),
       {R"({"id":1,"filename":"price.pdf","mime":"application/pdf","size":1234,"added_by":""})"}},
      {"Batch",
       {page_text(batch)},
       {R"({"id":1,"label":"Spring","state":"awaiting","max_per_day":20,"start_at":null,"created_at":1700000000,"requested_by":"mcp-client","approved_at":null,"approved_by":null,"next_send_at":null,"items":[{"draft_id":99,"state":"sent","reason":null,"recipient":"Z@x.test","subject":"Offer","first_line":"","mailbox":"me@work.test","message_id":null,"sent_at":1700000700,"bounced_at":null}]})"}},
  };
  // EXPECT rather than ASSERT, so one wrong record does not hide the results for the others.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.record;
}

// Uses no fixture, because the conversion takes a parsed JSON value and touches no store.
TEST(RowsJoplin, NoteFromWebClipperObject) {
  struct Case {
    const char* note;
    const char* expected;
  };
  // The unknown key extra is dropped, and the thirteen-digit time passes through unscaled. Wrong
  // types are not converted: 1.5 is not rounded and the text "1700000000" is not parsed, both give
  // 0. The last case is an array instead of an object and gives a record of defaults rather than
  // an exception.
  const Case cases[] = {
      {R"({"id":"n1","title":"Plan","parent_id":"f1","updated_time":1700000000123,"body":"text","extra":1})",
       R"({"id":"n1","title":"Plan","parent_id":"f1","updated_time":1700000000123,"body":"text"})"},
      // Missing or non-text strings give '', a missing or non-integer time 0.
      {R"({"id":"n2","title":5,"parent_id":null,"updated_time":1.5})",
       R"({"id":"n2","title":"","parent_id":"","updated_time":0,"body":""})"},
      {R"({"updated_time":"1700000000"})",
       R"({"id":"","title":"","parent_id":"","updated_time":0,"body":""})"},
      {R"([1,2])", R"({"id":"","title":"","parent_id":"","updated_time":0,"body":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::page_text(joplin_note_from_json(nlohmann::json::parse(c.note))), c.expected) << c.note;
  }
}

}  // namespace
}  // namespace taveno::db
