// Edge cases of the row records, one table: each case seeds a few rows on top of the seeded
// store and checks what the lists make of them.
#include <gtest/gtest.h>

#include <functional>

#include "db/rows_accounts.hpp"
#include "db/rows_engine.hpp"
#include "db/rows_leads.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_messages.hpp"
#include "db/rows_pathways.hpp"
#include "db/rows_records.hpp"
#include "db/rows_working.hpp"
#include "rows_test_util.hpp"
#include "support/fake_clock.hpp"

namespace taveno::db {
namespace {

using testing::SeededStore;

constexpr std::int64_t kNow = 1'700'000'000;

template <class T, class F>
auto pluck(const std::vector<T>& rows, F f) {
  std::vector<std::decay_t<decltype(f(rows.front()))>> out;
  for (const auto& r : rows) out.push_back(f(r));
  return out;
}

using Ids = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

struct Case {
  const char* name;
  const char* sql;
  std::function<void(Connection&, testkit::FakeClock&)> check;
};

const Case kCases[] = {
    {"leads of one second: higher id first",
     "INSERT INTO leads (id, email, created_at) VALUES (5, 'e5@x', 1800000000), (6, 'e6@x', 1800000000)",
     [](Connection& c, auto&) {
       EXPECT_EQ(pluck(query_leads(c), [](auto& l) { return l.id; }), (Ids{6, 5, 1, 2}));
     }},
    {"sequences of one second: higher id first, touches empty array",
     "INSERT INTO sequences (id, lead_id, pathway, created_at) VALUES (7, 2, 'general', 1700000400), "
     "(8, 2, 'general', 1700000400), (9, 404, 'general', 1900000000)",
     [](Connection& c, auto&) {
       auto seqs = query_sequences(c);
       EXPECT_EQ(pluck(seqs, [](auto& s) { return s.id; }), (Ids{8, 7, 3}));  // 9's lead is gone
       EXPECT_EQ(to_json(seqs[0]).at("touches").dump(), "[]");
       EXPECT_EQ(seqs[0].lead_name, "");
       EXPECT_FALSE(seqs[0].bounce_kind.has_value());
     }},
    {"the 501st rejection is not shown, also within one second",
     "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
     "INSERT INTO lead_rejections (id, email, reason, created_at) SELECT i, 'r' || i, 'manual', 1800000000 "
     "FROM n",
     [](Connection& c, auto&) {
       auto rows = query_lead_rejections(c);
       ASSERT_EQ(rows.size(), 500u);
       EXPECT_EQ(rows.front().id, 501);
       EXPECT_EQ(rows.back().id, 2);  // id 1 is older and made the 501st
     }},
    {"NOCASE ordering of members, templates and pinned files",
     "INSERT INTO contact_list_members (list_id, email, name) VALUES (1, 'z@x', 'adam'), (1, 'a@x', 'adam');"
     "INSERT INTO templates (id, name) VALUES (2, 'Beta'), (3, 'alpha');"
     "INSERT INTO pinned_files (id, filename, data_b64) VALUES (2, 'b.pdf', ''), (3, 'A.pdf', '');"
     "INSERT INTO contact_lists (id, name) VALUES (2, 'archive')",
     [](Connection& c, auto&) {
       EXPECT_EQ(pluck(query_list_members(c, 1), [](auto& m) { return m.email; }),
                 (Texts{"a@x", "z@x", "bob@x.test"}));
       EXPECT_EQ(pluck(query_templates(c), [](auto& t) { return t.name; }),
                 (Texts{"alpha", "Beta", "Thanks"}));
       EXPECT_EQ(pluck(query_pinned_files(c), [](auto& f) { return f.filename; }),
                 (Texts{"A.pdf", "b.pdf", "price.pdf"}));
       auto lists = query_contact_lists(c);
       EXPECT_EQ(pluck(lists, [](auto& l) { return l.name; }), (Texts{"archive", "Buyers"}));
       EXPECT_EQ(lists[0].count, 0);
     }},
    {"replied only for exactly 'replied'",
     "UPDATE leads SET remote_id = 'r-2', status = 'Replied' WHERE id = 2;"
     "INSERT INTO leads (id, email, remote_id, status) VALUES (3, 'e3@x', '', 'replied')",
     [](Connection& c, auto&) {
       auto rows = query_outreach_status(c);
       ASSERT_EQ(rows.size(), 2u);
       for (const auto& r : rows) {
         EXPECT_EQ(r.replied, r.remote_id == "r-1") << r.remote_id;
         EXPECT_EQ(r.touches_sent, r.remote_id == "r-1" ? 1 : 0);
         EXPECT_EQ(r.last_touch_at,
                   r.remote_id == "r-1" ? std::optional<std::int64_t>(1700000510) : std::nullopt);
       }
     }},
    {"a snoozed message no longer stored still lists",
     "INSERT INTO snoozed (id, account_id, folder, uid, until_ts) VALUES (2, 1, 'INBOX', 999, 1600000000);"
     "UPDATE messages SET from_name = '' WHERE id = 10",
     [](Connection& c, auto&) {
       auto rows = query_snoozed(c);
       ASSERT_EQ(rows.size(), 2u);
       EXPECT_EQ(rows[0].uid, 999);
       EXPECT_EQ(rows[0].subject, "");
       EXPECT_EQ(rows[0].from_name, "");
       EXPECT_EQ(rows[1].from_name, "ann@x.test");  // an empty name falls back to the address
     }},
    {"calendars: not writable hidden, no account last",
     "INSERT INTO calendars (id, account_id, url, display_name, writable) VALUES "
     "(3, NULL, 'tavenomail://aaa', 'Aaa', 1), (4, 1, 'https://ro.test/', 'AAA', 0), (5, 2, "
     "'https://b.test/', 'Zed', 1)",
     [](Connection& c, auto&) {
       EXPECT_EQ(
           pluck(query_calendars(c), [](auto& k) { return k.url; }),
           (Texts{"https://cal.test/work/", "https://b.test/", "tavenomail://local", "tavenomail://aaa"}));
     }},
    {"events at both ends of the range; at equal starts the server calendar first",
     "DELETE FROM events; INSERT INTO events (id, calendar_id, uid, summary, start_ts, end_ts) VALUES "
     "(1, 2, 'l1', 'local', 100, 200), (2, 1, 's1', 'server', 100, 200), (3, 1, 's2', 'end', 300, 300), "
     "(4, 1, 's3', 'after', 301, 400), (5, 1, 's4', 'before', 99, 400), (6, 1, 's5', 'never', NULL, 400)",
     [](Connection& c, auto&) {
       EXPECT_EQ(pluck(query_events(c, 100, 300), [](auto& e) { return e.summary; }),
                 (Texts{"server", "local", "end"}));
     }},
    {"read changes: undo for 604800 s, not listed at 604801 s, undone cannot be undone",
     "DELETE FROM read_changes; INSERT INTO read_changes (id, at, source, seen, refs, count, undone_at) "
     "VALUES "
     "(1, 1700000000 - 604800, 'ai', 0, '[]', 1, NULL), (2, 1700000000 - 604801, 'ai', 0, '[]', 1, NULL), "
     "(3, 1700000000 - 10, 'ai', 1, '[]', 1, 1700000000), (4, 1700000000, 'user', 1, '[]', 1, NULL)",
     [](Connection& c, auto&) {
       auto values = query_read_changes(c);
       EXPECT_EQ(pluck(values, [](auto& v) { return v.id; }), (Ids{3, 1}));
       std::vector<bool> undone, can_undo;
       for (const auto& v : values) {
         auto row = make_read_change_row(v, {});
         undone.push_back(row.undone);
         can_undo.push_back(row.can_undo);
       }
       EXPECT_EQ(undone, (std::vector<bool>{true, false}));
       EXPECT_EQ(can_undo, (std::vector<bool>{false, true}));
       EXPECT_FALSE(make_read_change_row({2, kNow - 604801, 0, "", 1, std::nullopt, "[]"}, {}).can_undo);
     }},
    {"read change subjects: a message without subject gives '', a gone one nothing",
     "INSERT INTO messages (id, account_id, folder, uid, subject) VALUES (12, 1, 'INBOX', 102, NULL)",
     [](Connection& c, auto&) {
       EXPECT_EQ(query_read_change_subject(c, 1, "INBOX", 102), std::optional<std::string>(""));
       EXPECT_EQ(query_read_change_subject(c, 1, "INBOX", 100), std::optional<std::string>("Quote"));
       EXPECT_EQ(query_read_change_subject(c, 1, "INBOX", 404), std::nullopt);
     }},
    {"account counts: only INBOX and SENT, the seven days follow the clock",
     "INSERT INTO messages (id, account_id, folder, uid, date_ts, seen) VALUES "
     "(20, 2, 'INBOX', 1, 1700000000 - 7*86400, 0), (21, 2, 'SENT', 2, 1700000000 - 7*86400 - 1, 1), "
     "(22, 2, 'Inbox', 3, 1700000000, 0), (23, 2, 'Sent Items', 4, 1700000000, 0), (24, 2, 'SENT', 5, "
     "1700000000, 1)",
     [](Connection& c, testkit::FakeClock& clock) {
       EXPECT_EQ(query_account_stats(c)[1], (AccountStat{2, 1, 1, 2, 1, 1}));
       clock.set_wall_seconds(kNow + 1);
       EXPECT_EQ(query_account_stats(c)[1], (AccountStat{2, 1, 1, 2, 0, 1}));
     }},
    {"inbound mail: no folder with 'sent' in any case, no message without sender",
     "INSERT INTO messages (id, account_id, folder, uid, from_addr, date_ts) VALUES "
     "(30, 1, 'Sent Items', 1, 'a@x', 1700000000), (31, 1, 'INBOX', 2, '', 1700000000), "
     "(32, 1, 'Archive', 3, 'Big@X', 1700000000), (33, 1, 'INBOX', 4, 'old@x', 1)",
     [](Connection& c, auto&) {
       auto rows = query_inbound_messages(c, 1700000000);
       EXPECT_EQ(pluck(rows, [](auto& r) { return r.from; }), (Texts{"ann@x.test", "big@x"}));
     }},
    {"lead pushes: booked without outcome yes, not_now no",
     "INSERT INTO leads (id, email, status, outcome) VALUES (3, 'b@x', 'booked', NULL), (4, 'n@x', 'booked', "
     "'not_now')",
     [](Connection& c, auto&) {
       EXPECT_EQ(pluck(query_lead_pushes(c), [](auto& l) { return l.id; }), (Ids{1, 3}));
     }},
    {"sent subjects: at least 8 characters, trimmed and lower-cased",
     "INSERT INTO sequence_touches (id, sequence_id, step, day_offset, subject, body, status) VALUES "
     "(30, 3, 3, 0, '  Short  ', '', 'sent'), (31, 3, 4, 0, '  Price LIST for you ', '', 'sent'), "
     "(32, 3, 5, 0, 'Another long one', '', 'pending')",
     [](Connection& c, auto&) {
       EXPECT_EQ(query_sent_subjects(c, "full@lead.test"), (Texts{"price list for you"}));
     }},
    {"local events for the push: no title skipped, no location listed, Google's own left out",
     "INSERT INTO events (id, calendar_id, uid, summary, start_ts, end_ts, location) VALUES "
     "(10, 2, 'a', NULL, 10, 1800000000, 'x'), (11, 2, 'b', 'Lunch', 20, 1800000000, NULL), "
     "(12, 2, 'c@google.com', 'Copied', 30, 1800000000, NULL), (13, 1, 'd', 'Server', 40, 1800000000, NULL)",
     [](Connection& c, auto&) {
       auto rows = query_local_events(c, 1700000000);
       ASSERT_EQ(rows.size(), 1u);  // the seeded untitled local event is skipped too
       EXPECT_EQ(rows[0].summary, "Lunch");
       EXPECT_EQ(rows[0].location, "");
     }},
    {"engine link: args that are not JSON give null",
     "INSERT INTO engine_link_queue (message_id, args, created_at, next_try_at) VALUES "
     "('<m1>', 'not json', 1, 1), ('<m2>', '{\"b\":1,\"a\":[2]}', 2, 1), ('<m3>', '{}', 3, 1700000001)",
     [](Connection& c, auto&) {
       auto rows = query_engine_link_due(c, kNow, 10);
       ASSERT_EQ(rows.size(), 2u);
       EXPECT_TRUE(rows[0].args.is_null());
       EXPECT_EQ(rows[1].args.dump(), R"({"b":1,"a":[2]})");
       EXPECT_EQ(
           find_engine_ref(nlohmann::json::parse(R"([{"ref":5},{"x":1},7,{"ref":"R-2"},{"ref":"R-3"}])")),
           std::optional<std::string>("R-2"));
       EXPECT_EQ(find_engine_ref(nlohmann::json::parse(R"([{"ref":null}])")), std::nullopt);
       EXPECT_EQ(find_engine_ref(nlohmann::json::parse(R"({"ref":"x"})")), std::nullopt);
     }},
    {"draft list: 140 code points of the body, invalid attachments count 0",
     "INSERT INTO drafts (id, to_addrs, body, attachments_json, updated_at) VALUES "
     "(8, 'x', (WITH RECURSIVE n(i, s) AS (SELECT 0, '' UNION ALL SELECT i + 1, s || 'é' FROM n WHERE i < "
     "1000) "
     "SELECT s FROM n WHERE i = 1000), 'not json', 1800000000)",
     [](Connection& c, auto&) {
       auto rows = query_draft_list(c);
       ASSERT_EQ(rows.size(), 2u);
       std::string expected;
       for (int i = 0; i < 140; ++i) expected += "é";
       EXPECT_EQ(rows[0].snippet, expected);
       EXPECT_EQ(rows[0].attach_count, 0);
     }},
    {"working rows that skip: bad flag and cc NULL",
     "INSERT INTO flag_pending (account_id, folder, uid, seen, set_at) VALUES (1, 'INBOX', 1, 'yes', "
     "1700000000), "
     "(1, 'INBOX', 2, 2, 1700000000), (1, 'INBOX', 3, 0, 1600000000);"
     "INSERT INTO outbox (id, account_id, to_addrs, send_at, attachments_json) VALUES (9, 1, 'z@x', "
     "1600000000, '[]')",
     [](Connection& c, auto&) {
       EXPECT_EQ(query_flag_pending(c, 1, "INBOX", 60),
                 (std::vector<std::pair<std::int64_t, bool>>{{2, true}}));
       auto due = query_due_outbox(c, kNow);
       ASSERT_EQ(due.size(), 1u);
       EXPECT_EQ(due[0].cc, std::nullopt);
       EXPECT_EQ(due[0].attachments_json, "[]");
     }},
    {"id lists and id-text pairs",
     "UPDATE drafts SET author = 'ai', to_addrs = 'Boss <C@X.test>' WHERE id = 7;"
     "INSERT INTO drafts (id, to_addrs, author) VALUES (8, 'c@x.test', 'ai'), (9, 'c@x.test', 'me');"
     "INSERT INTO messages (id, account_id, folder, uid, from_addr) VALUES (12, 1, 'INBOX', 102, "
     "'Zed@X.test')",
     [](Connection& c, auto&) {
       EXPECT_EQ(query_ids(c, kAccountIdsOrderedQuery), (Ids{1, 2}));
       EXPECT_EQ(query_ids(c, kAuthorDraftsToQuery, "ai", "c@x", nullptr), (Ids{7, 8}));
       EXPECT_EQ(query_ids(c, kAuthorDraftsToQuery, "ai", "c@x", std::int64_t{7}), (Ids{8}));
       EXPECT_EQ(query_id_texts(c, kAccountNamesQuery),
                 (std::vector<std::pair<std::int64_t, std::string>>{{1, "Work"}, {2, "Home"}}));
       EXPECT_EQ(
           query_id_texts(c, kTodoCandidatesQuery),
           (std::vector<std::pair<std::int64_t, std::string>>{{12, "zed@x.test"}}));  // 10 is seen, 11 hidden
     }},
    {"embedding texts: memories joined with blank, em dash and blank",
     "INSERT INTO memories (id, subject, text) VALUES (2, '', 'plain')",
     [](Connection& c, auto&) {
       auto rows = query_memories_needing_embedding(c);
       ASSERT_EQ(rows.size(), 2u);
       EXPECT_EQ(rows[1].second, " \u2014 plain");
       EXPECT_EQ(query_messages_needing_embedding(c, 1, 0)[0].second, "Quote \u2014 Ann: Hello");
     }},
};

TEST(RowsEdges, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testkit::InstalledFakeClock clock(kNow * 1000);
    SeededStore store;
    store.conn.exec(c.sql);
    c.check(store.conn, *clock);
  }
}

TEST(RowsEdges, SignatureWithoutLanguageShowsEn) {
  testing::StoreDir dir;
  Connection conn = dir.open();
  conn.exec(testing::fixture_sql("old_signatures.sql"));
  init_schema(conn);
  conn.exec("INSERT INTO signatures (id, account_id, lang, name, html) VALUES (2, NULL, 'de', 'B', 'b')");
  auto rows = query_signatures(conn);
  EXPECT_EQ(pluck(rows, [](auto& s) { return s.lang; }), (Texts{"de", "en"}));
  EXPECT_FALSE(rows[1].is_default);
}

}  // namespace
}  // namespace taveno::db
