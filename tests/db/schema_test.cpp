/*
 * Checks what a store's database looks like once open_upgraded has returned. Tables, columns and
 * indexes are read back from SQLite's own catalogue, and the helpers turn each result row into one
 * string with its fields joined by "|", so whole shapes can be compared as text. Further tests run
 * statements against the finished schema to exercise its unique keys, foreign keys and defaults,
 * run init_schema a second time, and read query plans. Many expectations compare exact SQL or
 * error text, so even a change of spacing in a CREATE INDEX statement can fail them.
 */
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/schema_sql.hpp"
#include "store_test_util.hpp"

namespace taveno::db {
namespace {

using testing::query_int;
using testing::query_rows;
using testing::query_text;
using testing::StoreDir;

// Collecting rows in a set makes the comparison independent of row order. It also hides
// duplicates, which does no harm for the catalogue queries used here, since object names are
// unique within a database.
std::set<std::string> names(Connection& conn, const std::string& sql) {
  auto rows = query_rows(conn, sql);
  return {rows.begin(), rows.end()};
}

// Column name, declared type, NOT NULL, default, primary key position.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  // "notnull" is quoted because NOTNULL is also an SQLite operator. dflt_value holds the default
  // as SQL text, so an empty string default appears as '' with its quotes, while COALESCE turns a
  // missing default into the word NULL. The sort column of pathways thus reads
  // "sort|INTEGER|1|0|0": required, default 0, not in the primary key. The table name is pasted
  // into a string literal, so it must not contain a single quote.
  return query_rows(
      conn, "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                table + "')");
}

// Everything that describes the schema: every object's SQL, then every table's columns.
std::vector<std::string> schema_dump(Connection& conn) {
  // The fixed order lets two dumps be compared element by element. Automatic indexes have no SQL
  // in sqlite_master, so COALESCE gives them an empty field and their type and name still count.
  auto dump = query_rows(conn, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  for (const auto& table :
       query_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // The table name goes in front because columns of the same name and type occur in several
    // tables, and a mismatch would otherwise not show which one changed.
    for (auto& column : columns(conn, table)) dump.push_back(table + ": " + column);
  }
  return dump;
}

// GoogleTest builds a new fixture object for each test, so rows written by one test are never seen
// by another. The store must be declared before conn: conn's initialiser uses it, and members are
// destroyed in reverse order, which closes the connection before the StoreDir goes away.
class FreshStore : public ::testing::Test {
 protected:
  StoreDir store;
  Connection conn = store.open_upgraded();
};

TEST_F(FreshStore, HasExactlyTheStartUpTables) {
  // A new table has to be added here and to the count below. The comparison is exact, so a table
  // that is missing and one that is not listed both fail.
  const std::set<std::string> expected = {"accounts",
                                          "aliases",
                                          "auto_drafts",
                                          "calendars",
                                          "contact_list_members",
                                          "contact_lists",
                                          "dismissed_events",
                                          "drafts",
                                          "drafts_gone",
                                          "email_class",
                                          "engine_link_queue",
                                          "events",
                                          "flag_pending",
                                          "folders",
                                          "followups",
                                          "hidden_people",
                                          "lead_rejections",
                                          "leads",
                                          "mark_pending",
                                          "memories",
                                          "messages",
                                          "moxel_drafts",
                                          "ooo_sent",
                                          "outbox",
                                          "outreach_templates",
                                          "pathways",
                                          "pending_copy_sending",
                                          "pending_sent_copies",
                                          "pinned_files",
                                          "read_changes",
                                          "removed_sends",
                                          "rules",
                                          "send_handovers",
                                          "sent_record",
                                          "sequence_touches",
                                          "sequences",
                                          "settings",
                                          "signatures",
                                          "snoozed",
                                          "spam_feedback",
                                          "templates",
                                          "todo_hidden"};
  // A set silently drops a name typed twice, so the size is checked before the set is used. It
  // stops the test, because a wrong list would make the next comparison misleading.
  ASSERT_EQ(expected.size(), 42u);
  // Tables that SQLite makes for itself, such as sqlite_sequence for AUTOINCREMENT, are left out,
  // and the full-text tables are checked separately below. In LIKE the underscore matches any one
  // character, so the second filter also drops a name such as msgXftsY.
  EXPECT_EQ(names(conn,
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                  "AND name NOT LIKE 'msg_fts%'"),
            expected);
  // FTS5 creates these side tables along with msg_fts. A msg_fts_content table would appear only
  // if the index kept its own copy of the text, so its absence from this set pins that the text is
  // not stored twice.
  EXPECT_EQ(
      names(conn, "SELECT name FROM sqlite_master WHERE name LIKE 'msg_fts%'"),
      (std::set<std::string>{"msg_fts", "msg_fts_config", "msg_fts_data", "msg_fts_docsize", "msg_fts_idx"}));
  // The trigram tokenizer indexes runs of three characters, which is what lets a search match
  // inside words. The stored CREATE statement is searched as text, so the option must keep this
  // exact spelling.
  EXPECT_NE(
      query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'msg_fts'").find("tokenize='trigram'"),
      std::string::npos);
  // Without triggers, a write to another table never reaches msg_fts by itself. Code that changes
  // indexed text has to update the index in its own statements.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
  // There is no filter on type, so these names must not exist as a table, view, index or trigger.
  EXPECT_EQ(query_int(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('send_batches', 'send_batch_items', 'people_cache')"),
            0);
}

TEST_F(FreshStore, HasTheStartUpIndexes) {
  const std::set<std::string> expected = {
      "idx_engine_link_due",   "idx_events_time",        "idx_leads_agent",        "idx_leads_email_lower",
      "idx_moxel_drafts_time", "idx_msg_bodyless",       "idx_msg_inbox_unseen",   "idx_msg_list",
      "idx_msg_message_id",    "idx_msg_search",         "idx_msg_sender",         "idx_msg_thread",
      "idx_msg_unseen",        "idx_ooo_sent_time",      "idx_outbox_due",         "idx_read_changes_at",
      "idx_rej_domain",        "idx_rej_email",          "idx_rej_email_lower",    "idx_seq_lead",
      "idx_snoozed_due",       "idx_spam_feedback_from", "idx_spam_feedback_time", "idx_touch_sentfrom",
      "idx_touch_seq",         "ux_pathways_agent_key",  "ux_tmpl_agent_step"};
  // Indexes that SQLite creates for UNIQUE and PRIMARY KEY clauses have NULL in the sql column.
  // The filter drops them and leaves those made by CREATE INDEX, which are the ones listed above.
  EXPECT_EQ(names(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), expected);
}

TEST_F(FreshStore, SetsOnlyTheTwoMigrationFlags) {
  // The whole table is compared, so any other setting written while a new store is set up fails
  // here. Both flags must be present even though a new store has no old rows to convert.
  EXPECT_EQ(query_rows(conn, "SELECT key, value FROM settings ORDER BY key"),
            (std::vector<std::string>{"cadence_v270|1", "sent_from_backfilled_v1|1"}));
}

TEST_F(FreshStore, DraftsHandOutIdsFromOneWithoutSeeding) {
  // AUTOINCREMENT makes SQLite remember the highest id ever used in sqlite_sequence, so a deleted
  // draft's id is not handed out again.
  EXPECT_NE(query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'drafts'").find("AUTOINCREMENT"),
            std::string::npos);
  // SQLite adds a table's row to sqlite_sequence at its first insert. A row already there would
  // mean that setup had inserted a draft or set a starting number, and the first id below might
  // then not be 1.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_sequence WHERE name = 'drafts'"), 0);
  conn.exec("INSERT INTO drafts (subject) VALUES ('first')");
  EXPECT_EQ(conn.last_insert_rowid(), 1);
}

TEST_F(FreshStore, PathwaysAndTemplatesHaveTheirFinalShapes) {
  // The vectors are compared in order, so the position of each column is pinned along with its
  // type, default and key flag.
  EXPECT_EQ(
      columns(conn, "pathways"),
      (std::vector<std::string>{"id|INTEGER|0|NULL|1", "agent_id|TEXT|0|NULL|0", "key|TEXT|1|NULL|0",
                                "label|TEXT|1|NULL|0", "description|TEXT|1|''|0", "sort|INTEGER|1|0|0"}));
  EXPECT_EQ(
      columns(conn, "outreach_templates"),
      (std::vector<std::string>{"id|INTEGER|0|NULL|1", "agent_id|TEXT|0|NULL|0", "pathway_key|TEXT|1|NULL|0",
                                "step|INTEGER|1|NULL|0", "day_offset|INTEGER|1|NULL|0",
                                "subject|TEXT|1|NULL|0", "body|TEXT|1|NULL|0"}));
  // A unique index treats NULLs as different from each other, so a plain index on agent_id would
  // let two shared rows, whose agent_id is NULL, hold the same key. COALESCE maps NULL to '' and
  // makes them collide. It also means that an agent_id of '' counts as shared for uniqueness.
  EXPECT_EQ(query_rows(conn, "SELECT name, sql FROM sqlite_master WHERE name LIKE 'ux_%' ORDER BY name"),
            (std::vector<std::string>{"ux_pathways_agent_key|CREATE UNIQUE INDEX ux_pathways_agent_key ON "
                                      "pathways(COALESCE(agent_id,''), key)",
                                      "ux_tmpl_agent_step|CREATE UNIQUE INDEX ux_tmpl_agent_step ON "
                                      "outreach_templates(COALESCE(agent_id,''), "
                                      "pathway_key, step)"}));
  // No automatic unique index is left from the first shapes.
  EXPECT_EQ(query_int(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NULL AND "
                      "tbl_name IN ('pathways', 'outreach_templates')"),
            0);
}

TEST_F(FreshStore, SignatureLanguageIsRequiredWithEnglishDefault) {
  auto cols = columns(conn, "signatures");
  // Only this one column is searched for, so other columns of signatures may change without
  // failing the test. The quotes around en belong to the default's SQL text.
  EXPECT_NE(std::find(cols.begin(), cols.end(), "lang|TEXT|1|'en'|0"), cols.end());
}

TEST_F(FreshStore, RegistersTavenoWord) {
  // SQL functions added by an application belong to one connection and are not saved in the
  // database file, so they must be registered at each open. If this one were not, the statement
  // would fail as an unknown function. The case differs on purpose: 'BREAD' must match "bread".
  EXPECT_EQ(query_int(conn, "SELECT taveno_word('fresh bread', 'BREAD')"), 1);
}

TEST_F(FreshStore, SecondRunChangesNothing) {
  // The extra row gives the second run some data that it could wrongly touch.
  conn.exec("INSERT INTO accounts (name, email) VALUES ('A', 'a@example.com')");
  auto before = schema_dump(conn);
  // total_changes counts rows inserted, updated or deleted since the connection was opened, so it
  // catches even an update that writes the same value again. It does not count CREATE or DROP
  // statements, which is why the schema dump is compared as well.
  std::int64_t changes = conn.total_changes();
  init_schema(conn);
  EXPECT_EQ(conn.total_changes(), changes);
  EXPECT_EQ(schema_dump(conn), before);
  // And across a restart.
  Connection reopened = store.open_upgraded();
  // A new connection starts counting at zero, so this covers every row written during the open and
  // upgrade themselves.
  EXPECT_EQ(reopened.total_changes(), 0);
  EXPECT_EQ(schema_dump(reopened), before);
}

// One row of the table-driven test below. The error text leaves out the "database error: " prefix,
// which the test adds, and check runs whether the statement succeeded or failed.
struct ConstraintCase {
  const char* name;
  const char* setup;      // runs first and must succeed
  const char* statement;  // the statement under test
  const char* error;      // SQLite's text when the statement must fail, else nullptr
  const char* check;      // a query giving one integer afterwards
  std::int64_t expected;
};

TEST_F(FreshStore, ConstraintsAndDefaults) {
  // Where the statement is just SELECT 1, the row made by setup is the thing under test, and check
  // looks at its defaults. Errors for pathways and templates name the index instead of columns,
  // because SQLite does so for an index on an expression. In the last case ids 1 to 3 are used and
  // 3 is deleted; the next draft must get 4, where a plain rowid key would hand out 3 again.
  const ConstraintCase cases[] = {
      {"same uid twice in one folder",
       "INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x');"
       "INSERT INTO messages (account_id, folder, uid) VALUES (1, 'INBOX', 7);",
       "INSERT INTO messages (account_id, folder, uid) VALUES (1, 'INBOX', 7)",
       "UNIQUE constraint failed: messages.account_id, messages.folder, messages.uid",
       "SELECT COUNT(*) FROM messages", 1},
      {"same uid in another folder",
       "INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x');"
       "INSERT INTO messages (account_id, folder, uid) VALUES (1, 'INBOX', 7);",
       "INSERT INTO messages (account_id, folder, uid) VALUES (1, 'SENT', 7)", nullptr,
       "SELECT COUNT(*) FROM messages", 2},
      {"message of a missing account", "",
       "INSERT INTO messages (account_id, folder, uid) VALUES (9, 'INBOX', 1)",
       "FOREIGN KEY constraint failed", "SELECT COUNT(*) FROM messages", 0},
      {"two shared pathways with one key", "INSERT INTO pathways (key, label) VALUES ('x', 'X');",
       "INSERT INTO pathways (key, label) VALUES ('x', 'X again')",
       "UNIQUE constraint failed: index 'ux_pathways_agent_key'", "SELECT COUNT(*) FROM pathways", 1},
      {"shared pathway and an agent's with one key", "INSERT INTO pathways (key, label) VALUES ('x', 'X');",
       "INSERT INTO pathways (agent_id, key, label) VALUES ('ag1', 'x', 'X')", nullptr,
       "SELECT COUNT(*) FROM pathways", 2},
      {"two agents' pathways with one key",
       "INSERT INTO pathways (agent_id, key, label) VALUES ('ag1', 'x', 'X');",
       "INSERT INTO pathways (agent_id, key, label) VALUES ('ag2', 'x', 'X')", nullptr,
       "SELECT COUNT(*) FROM pathways", 2},
      {"one agent's pathway key twice",
       "INSERT INTO pathways (agent_id, key, label) VALUES ('ag1', 'x', 'X');",
       "INSERT INTO pathways (agent_id, key, label) VALUES ('ag1', 'x', 'X')",
       "UNIQUE constraint failed: index 'ux_pathways_agent_key'", "SELECT COUNT(*) FROM pathways", 1},
      {"two shared templates for one step",
       "INSERT INTO outreach_templates (pathway_key, step, day_offset, subject, body) VALUES ('x', 1, 1, "
       "'s', 'b');",
       "INSERT INTO outreach_templates (pathway_key, step, day_offset, subject, body) VALUES ('x', 1, 2, "
       "'s', 'b')",
       "UNIQUE constraint failed: index 'ux_tmpl_agent_step'", "SELECT COUNT(*) FROM outreach_templates", 1},
      {"shared and agent template for one step",
       "INSERT INTO outreach_templates (pathway_key, step, day_offset, subject, body) VALUES ('x', 1, 1, "
       "'s', 'b');",
       "INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
       "VALUES ('ag1', 'x', 1, 1, 's', 'b')",
       nullptr, "SELECT COUNT(*) FROM outreach_templates", 2},
      {"two agents' templates for one step",
       "INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
       "VALUES ('ag1', 'x', 1, 1, 's', 'b');",
       "INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
       "VALUES ('ag2', 'x', 1, 1, 's', 'b')",
       nullptr, "SELECT COUNT(*) FROM outreach_templates", 2},
      {"one agent's template step twice",
       "INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
       "VALUES ('ag1', 'x', 1, 1, 's', 'b');",
       "INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
       "VALUES ('ag1', 'x', 1, 3, 's', 'b')",
       "UNIQUE constraint failed: index 'ux_tmpl_agent_step'", "SELECT COUNT(*) FROM outreach_templates", 1},
      {"same memory twice", "INSERT INTO memories (subject, text) VALUES ('bakery', 'closes at 6');",
       "INSERT INTO memories (subject, text) VALUES ('bakery', 'closes at 6')",
       "UNIQUE constraint failed: memories.subject, memories.text", "SELECT COUNT(*) FROM memories", 1},
      {"event uid twice in one calendar",
       "INSERT INTO calendars (id, url) VALUES (1, 'u1'), (2, 'u2');"
       "INSERT INTO events (calendar_id, uid) VALUES (1, 'ev');",
       "INSERT INTO events (calendar_id, uid) VALUES (1, 'ev')",
       "UNIQUE constraint failed: events.calendar_id, events.uid", "SELECT COUNT(*) FROM events", 1},
      {"event uid in a second calendar",
       "INSERT INTO calendars (id, url) VALUES (1, 'u1'), (2, 'u2');"
       "INSERT INTO events (calendar_id, uid) VALUES (1, 'ev');",
       "INSERT INTO events (calendar_id, uid) VALUES (2, 'ev')", nullptr, "SELECT COUNT(*) FROM events", 2},
      {"deleting a contact list deletes its members",
       "INSERT INTO contact_lists (id, name) VALUES (1, 'Fairs'), (2, 'Shops');"
       "INSERT INTO contact_list_members (list_id, email) VALUES (1, 'a@x'), (1, 'b@x'), (2, 'c@x');",
       "DELETE FROM contact_lists WHERE id = 1", nullptr, "SELECT COUNT(*) FROM contact_list_members", 1},
      {"a touch's retry defaults",
       "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body) "
       "VALUES (1, 1, 1, 's', 'b');",
       "SELECT 1", nullptr,
       "SELECT retry_after = 0 AND attempts = 0 AND last_error IS NULL AND attempted_from IS NULL AND "
       "message_id IS "
       "NULL AND sent_from IS NULL AND status = 'pending' FROM sequence_touches",
       1},
      {"a sequence's runs default", "INSERT INTO sequences (lead_id, pathway) VALUES (1, 'general');",
       "SELECT 1", nullptr, "SELECT runs FROM sequences", 1},
      {"an engine queue row's defaults",
       "INSERT INTO engine_link_queue (message_id, args, created_at, next_try_at) VALUES ('<m@x>', '{}', 1, "
       "1);",
       "SELECT 1", nullptr, "SELECT state = 'queued' AND attempts = 0 FROM engine_link_queue", 1},
      {"a draft id is never reused",
       "INSERT INTO drafts (subject) VALUES ('a'), ('b'), ('c'); DELETE FROM drafts WHERE id = 3;",
       "INSERT INTO drafts (subject) VALUES ('d')", nullptr, "SELECT MAX(id) FROM drafts", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse fixed ids such as account 1, so each needs an empty store of its own, and
    // the fixture's connection is not used here.
    StoreDir fresh;
    Connection db = fresh.open_upgraded();
    // Kept outside the try block, so that a broken setup fails the test instead of being taken for
    // the expected error.
    db.exec(c.setup);
    try {
      db.exec(c.statement);
      // Reached only when nothing was thrown, which is right only for cases that name no error.
      EXPECT_EQ(c.error, nullptr) << "statement succeeded";
    } catch (const core::AppError& e) {
      EXPECT_NE(c.error, nullptr) << e.text();
      // The expectation above does not end the test when it fails, and building a string from a
      // null pointer is undefined behaviour, hence the second check.
      if (c.error) {
        EXPECT_EQ(e.text(), std::string("database error: ") + c.error);
      }
    }
    // For a refused insert this also shows that nothing was stored: the second message with uid 7
    // leaves the count at 1.
    EXPECT_EQ(query_int(db, c.check), c.expected);
  }
}

TEST_F(FreshStore, DeletingAnAccountCascadesOnlyWhereDeclared) {
  // Parents are inserted before their children because foreign keys are enforced. The event has no
  // account column here; it hangs on calendar 10, so it can only go through a second cascade from
  // the deleted calendar.
  conn.exec(
      "INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x'), (2, 'B', 'b@x');"
      "INSERT INTO folders (account_id, name, remote_name) VALUES (1, 'INBOX', 'INBOX'), (2, 'INBOX', "
      "'INBOX');"
      "INSERT INTO messages (account_id, folder, uid) VALUES (1, 'INBOX', 1), (2, 'INBOX', 1);"
      "INSERT INTO aliases (account_id, email) VALUES (1, 'alias@x');"
      "INSERT INTO ooo_sent (account_id, to_addr) VALUES (1, 'c@x');"
      "INSERT INTO outbox (account_id, to_addrs, send_at) VALUES (1, 'c@x', 0);"
      "INSERT INTO signatures (account_id, name, html) VALUES (1, 'S', '<p>');"
      "INSERT INTO calendars (id, account_id, url) VALUES (10, 1, 'cal1');"
      "INSERT INTO events (calendar_id, uid) VALUES (10, 'ev');"
      "INSERT INTO flag_pending (account_id, folder, uid, seen) VALUES (1, 'INBOX', 1, 1);"
      "INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 1, 0);"
      "INSERT INTO todo_hidden (account_id, folder, uid) VALUES (1, 'INBOX', 1);"
      "INSERT INTO read_changes (at, source, seen, refs) VALUES (0, 'user', 1, '[]');"
      "INSERT INTO drafts (account_id) VALUES (1);"
      "DELETE FROM accounts WHERE id = 1;");
  const std::pair<const char*, int> remaining[] = {
      {"folders", 1},     {"messages", 1},     {"aliases", 0}, {"ooo_sent", 0},     {"outbox", 0},
      {"signatures", 0},  {"calendars", 0},    {"events", 0},  {"flag_pending", 1}, {"snoozed", 1},
      {"todo_hidden", 1}, {"read_changes", 1}, {"drafts", 1}};
  for (const auto& [table, count] : remaining) {
    EXPECT_EQ(query_int(conn, std::string("SELECT COUNT(*) FROM ") + table), count) << table;
  }
}

// The plans of the hot message queries, as the list and badge code run them.
std::string plan_of(Connection& conn, const std::string& sql) {
  // EXPLAIN QUERY PLAN describes how a query would run without running it, so placeholders such as
  // ?1 can stay unbound. Index names and sort steps appear in the text of the rows, and the tests
  // search for those pieces only.
  std::string plan;
  for (const auto& row : query_rows(conn, "EXPLAIN QUERY PLAN " + sql)) plan += row + "\n";
  return plan;
}

TEST_F(FreshStore, UnreadInboxCountUsesThePartialIndex) {
  // SQLite uses a partial index only if it can prove that the query's conditions imply the index's
  // own. The folder and the seen flag are therefore written as literals, which the planner can see
  // while preparing the statement.
  std::string plan =
      plan_of(conn,
              "SELECT COUNT(*) FROM messages WHERE folder = 'INBOX' AND seen = 0 AND NOT EXISTS "
              "(SELECT 1 FROM snoozed s WHERE s.account_id = messages.account_id AND s.folder = "
              "messages.folder AND s.uid = messages.uid)");
  EXPECT_NE(plan.find("idx_msg_inbox_unseen"), std::string::npos) << plan;
}

TEST_F(FreshStore, InboxListsKeepOffThePartialIndex) {
  // The one-account inbox list walks idx_msg_list in date order, with no sort of its own.
  std::string one_account =
      plan_of(conn,
              "SELECT id, account_id, folder, uid FROM messages WHERE account_id = ?1 AND "
              "folder = ?2 AND NOT EXISTS (SELECT 1 FROM snoozed s WHERE s.account_id = "
              "messages.account_id AND s.folder = messages.folder AND s.uid = messages.uid) "
              "ORDER BY date_ts DESC LIMIT ?3");
  EXPECT_NE(one_account.find("idx_msg_list"), std::string::npos) << one_account;
  // SQLite reports a separate sorting step as a temporary B-tree. Without one, rows come out of
  // the index already in date order and LIMIT can stop the walk early, instead of reading the
  // whole folder first.
  EXPECT_EQ(one_account.find("TEMP B-TREE"), std::string::npos) << one_account;
  EXPECT_EQ(one_account.find("idx_msg_inbox_unseen"), std::string::npos) << one_account;
  // The page's list statement, for one account or all, never picks the partial index either.
  std::string page_list =
      plan_of(conn,
              "SELECT id, account_id, folder, uid FROM messages WHERE folder = ?1 AND (?2 IS NULL "
              "OR account_id = ?2) AND NOT EXISTS (SELECT 1 FROM snoozed s WHERE s.account_id = "
              "messages.account_id AND s.folder = messages.folder AND s.uid = messages.uid) "
              "ORDER BY date_ts DESC LIMIT ?3");
  // One statement serves both uses: a NULL ?2 makes the account test true for every row. Unlike
  // the query above, this one is not checked for a sorting step.
  EXPECT_EQ(page_list.find("idx_msg_inbox_unseen"), std::string::npos) << page_list;
}

}  // namespace
}  // namespace taveno::db
