/*
 * Runs the store's start-up upgrade on older table shapes and checks which rows, columns, indexes,
 * counters and log lines come out. Most tests write an old shape through a plain connection, open
 * the store again with the upgrade applied, and compare query results as text with columns joined
 * by bars. Tests of one-time steps and repairs instead start from an upgraded store, plant rows or
 * delete a flag, and upgrade again. Failure tests call the schema step on a connection they keep,
 * so they can look at the store after the error.
 */
#include "db/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "store_test_util.hpp"
#include "support/error_text.hpp"

namespace taveno::db {
namespace {

using testing::debug_log_messages;
using testing::fixture_sql;
using testing::query_int;
using testing::query_rows;
using testing::query_text;
using testing::StoreDir;

// A store holding an older shape, as written by the fixture script, before the schema step.
struct OldStore {
  StoreDir store;
  // The extra SQL is appended to the fixture script and run in the same call, so it can change
  // rows the fixture has just inserted or add tables and views beside them. Nothing is upgraded
  // here, and the connection goes out of scope with the constructor.
  explicit OldStore(const std::string& fixture, const std::string& extra = "") {
    Connection conn = store.open();
    conn.exec(fixture_sql(fixture) + extra);
  }
  // Each call is one more start of the program on the same file, so calling it twice checks what a
  // second start does.
  Connection upgrade() const { return store.open_upgraded(); }
};

using testkit::error_text;

// Names come back in the table's own column order, which the checks on the last columns depend on.
// The table name is pasted into the SQL, so it has to be a plain literal without quotes.
std::vector<std::string> column_names(Connection& conn, const std::string& table) {
  return query_rows(conn, "SELECT name FROM pragma_table_info('" + table + "')");
}

// Keeps the lines that begin with the prefix: rfind with position 0 can match only at the start.
// Tests that loop over cases compare the result with one case's lines alone, so they count on
// lines from an earlier store not showing up.
std::vector<std::string> drafts_log_lines() {
  std::vector<std::string> lines;
  for (auto& line : debug_log_messages()) {
    if (line.rfind("drafts: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(PathwayRebuild, FirstShapeRowsBecomeSharedWithTheirIds) {
  OldStore old("first_shape_pathways.sql");
  Connection conn = old.upgrade();
  // A NULL prints as NULL and an empty text as nothing, so hotels, with an empty description,
  // reads "Hotels||1". The NULL agent_id is what makes a row shared, and ids 4 and 9 keep their
  // gap instead of being numbered again.
  EXPECT_EQ(query_rows(conn, "SELECT id, agent_id, key, label, description, sort FROM pathways ORDER BY id"),
            (std::vector<std::string>{"4|NULL|cafes|Cafés|Independent cafés|2", "9|NULL|hotels|Hotels||1"}));
  EXPECT_EQ(
      query_rows(conn,
                 "SELECT id, agent_id, pathway_key, step, day_offset FROM outreach_templates ORDER BY id"),
      (std::vector<std::string>{"21|NULL|cafes|1|1", "22|NULL|cafes|2|5", "30|NULL|hotels|1|2"}));
  EXPECT_EQ(query_int(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('ux_pathways_agent_key', 'ux_tmpl_agent_step')"),
            2);
  EXPECT_EQ(column_names(conn, "pathways"),
            (std::vector<std::string>{"id", "agent_id", "key", "label", "description", "sort"}));
}

// The upgrade fails while the pathways table is being rebuilt. The old table must still be there
// with its rows, both on the connection that failed and on a new one.
TEST(PathwayRebuild, FailureLeavesNoOpenTransactionAndTheOldTable) {
  OldStore old("view_pathways_new.sql");
  Connection conn = old.store.open();
  // error_text gives "(no error)" when nothing is thrown, so this asks for some failure without
  // fixing its wording.
  EXPECT_NE(error_text([&] { init_schema(conn); }), "(no error)");
  EXPECT_FALSE(conn.in_transaction());
  // A later write on the same connection commits by itself, not half a rebuild.
  conn.exec("INSERT INTO settings (key, value) VALUES ('after', '1')");
  EXPECT_EQ(query_rows(conn, "SELECT id, key FROM pathways ORDER BY id"),
            (std::vector<std::string>{"4|cafes", "9|hotels"}));
  EXPECT_FALSE(has_column(conn, "pathways", "agent_id"));
  // A second connection sees only what was committed, so it shows the state of the file and not
  // changes still pending on the first connection.
  Connection reopened = old.store.open();
  EXPECT_EQ(query_rows(reopened, "SELECT id, key FROM pathways ORDER BY id"),
            (std::vector<std::string>{"4|cafes", "9|hotels"}));
  EXPECT_FALSE(has_column(reopened, "pathways", "agent_id"));
  EXPECT_EQ(query_int(reopened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ux_pathways_agent_key'"),
            0);
}

// One old drafts table and what its upgrade should give. An empty log means that no rebuild is
// expected, and the test then skips the comparison with a fresh store's shape.
struct DraftRebuildCase {
  const char* name;
  const char* fixture;
  const char* extra;
  std::int64_t next_id;  // id the next new draft gets
  std::vector<std::string> log;
};

// The counter starts from the largest of 1000, the highest draft id and the highest id in
// drafts_gone. The fixture has drafts 5 and 9 and gone id 12, so the first case gives 1000 and the
// next draft is 1001. Moving the gone id to 1500 gives 1501, and moving draft 9 to 2000 gives
// 2001. The lower-case table already has the keyword, so it is left alone and goes on from its own
// counter to 8, not 1001.
TEST(DraftRebuild, KeepsIdsAndSeedsTheCounter) {
  const DraftRebuildCase cases[] = {
      {"gone below 1000",
       "drafts_without_autoincrement.sql",
       "",
       1001,
       {"drafts: rebuilt with unique ids, next id after 1000"}},
      {"gone above 1000",
       "drafts_without_autoincrement.sql",
       "UPDATE drafts_gone SET id = 1500;",
       1501,
       {"drafts: rebuilt with unique ids, next id after 1500"}},
      {"draft above 1000",
       "drafts_without_autoincrement.sql",
       "UPDATE drafts SET id = 2000 WHERE id = 9;",
       2001,
       {"drafts: rebuilt with unique ids, next id after 2000"}},
      {"keyword in lower case", "drafts_lowercase_autoincrement.sql", "", 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStore old(c.fixture, c.extra);
    Connection conn = old.upgrade();
    EXPECT_EQ(drafts_log_lines(), c.log);
    // The stored CREATE text keeps the spelling it was written with, so it is lowered first and
    // one check serves both the rebuilt tables and the lower-case fixture.
    EXPECT_NE(core::ascii_lower(query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'drafts'"))
                  .find("autoincrement"),
              std::string::npos);
    EXPECT_EQ(column_names(conn, "drafts").back(), "author");
    if (!c.log.empty()) {
      // The rebuilt table has the very shape a fresh store starts with.
      const std::string shape =
          "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('drafts')";
      Connection fresh = Connection::open(":memory:", kStoreOpenFlags);
      init_schema(fresh);
      EXPECT_EQ(query_rows(conn, shape), query_rows(fresh, shape));
    }
    // No id is given, so SQLite takes the next one from the counter, and last_insert_rowid shows
    // what the upgrade seeded.
    conn.exec("INSERT INTO drafts (subject) VALUES ('new')");
    EXPECT_EQ(conn.last_insert_rowid(), c.next_id);
  }
}

TEST(DraftRebuild, CarriesEveryColumnOver) {
  OldStore old("drafts_without_autoincrement.sql");
  Connection conn = old.upgrade();
  EXPECT_EQ(query_rows(conn,
                       "SELECT id, to_addrs, subject, body, attachments_json, updated_at, author FROM drafts "
                       "ORDER BY id"),
            (std::vector<std::string>{"5|a@example.com|Five|Body five|[]|100|NULL",
                                      "9|b@example.com|Nine|Body nine|[]|200|NULL"}));
  // The record of a draft already gone has to outlive the rebuild, since its id counts towards the
  // counter's starting value.
  EXPECT_EQ(query_rows(conn, "SELECT id, outcome FROM drafts_gone"), (std::vector<std::string>{"12|sent"}));
  // A second call, as the drafts owner makes on the live connection, finds nothing to do.
  std::int64_t changes = conn.total_changes();
  // total_changes counts rows inserted, updated or deleted on this connection, so an equal count
  // before and after means the call wrote no row. The single log line checked next is the one from
  // the upgrade.
  ensure_drafts_gone_table(conn);
  EXPECT_EQ(conn.total_changes(), changes);
  EXPECT_EQ(drafts_log_lines().size(), 1u);
}

// Calls the drafts step without the rest of the schema step, so author must come from this step
// itself and not from a later column step.
TEST(DraftRebuild, AddsAuthorWhenCalledOnItsOwn) {
  OldStore old("drafts_without_autoincrement.sql");
  Connection conn = old.store.open();
  ensure_drafts_gone_table(conn);
  EXPECT_EQ(column_names(conn, "drafts"),
            (std::vector<std::string>{"id", "account_id", "to_addrs", "cc", "bcc", "subject", "body", "html",
                                      "in_reply_to", "attachments_json", "updated_at", "author"}));
  // The highest ids here are 9 and 12, both below 1000, so the counter is seeded with 1000.
  EXPECT_EQ(query_int(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'drafts'"), 1000);
}

struct DraftSkipCase {
  const char* fixture;
  const char* line;
};

// A table with an unknown column, or without an expected one, is kept as it is instead of being
// copied with a loss. Each case starts twice and expects the same line twice, because the table
// still lacks unique ids at the second start.
TEST(DraftRebuild, LeavesTablesItCannotCopyAloneAndSaysSoAtEveryStart) {
  const DraftSkipCase cases[] = {
      {"drafts_with_notes.sql", "drafts: not rebuilt for unique ids, unknown column \"notes\" would be lost"},
      {"drafts_without_html.sql", "drafts: not rebuilt for unique ids, column \"html\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    OldStore old(c.fixture);
    std::string before;
    {
      // The text is read through a plain connection in its own block, before a start can touch the
      // table.
      Connection conn = old.store.open();
      before = query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'drafts'");
    }
    { Connection conn = old.upgrade(); }
    Connection conn = old.upgrade();
    std::string after = query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'drafts'");
    // The html-less table gains author through its lenient column step, nothing else.
    EXPECT_EQ(after.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
    EXPECT_EQ(query_rows(conn, "SELECT id, subject FROM drafts"), (std::vector<std::string>{"3|Three"}));
    // A row here would mean a counter was seeded for a table that was not rebuilt.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_sequence WHERE name = 'drafts'"), 0);
    EXPECT_EQ(drafts_log_lines(), (std::vector<std::string>{c.line, c.line}));
  }
}

// A view holds the name the rebuild wants for its new table, so clearing that name fails inside
// the transaction. Afterwards the old table must still be in place without the keyword, and the
// line announcing a rebuild must not have been logged.
TEST(DraftRebuild, FailureInsideTheRebuildRollsBack) {
  OldStore old("drafts_without_autoincrement.sql", "CREATE VIEW drafts_new AS SELECT 1 AS id;");
  Connection conn = old.store.open();
  EXPECT_EQ(error_text([&] { ensure_drafts_gone_table(conn); }),
            "database error: use DROP VIEW to delete view drafts_new");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_rows(conn, "SELECT id FROM drafts ORDER BY id"), (std::vector<std::string>{"5", "9"}));
  EXPECT_EQ(query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'drafts'").find("AUTOINCREMENT"),
            std::string::npos);
  EXPECT_TRUE(drafts_log_lines().empty());
}

TEST(ColumnSteps, OldTablesGainTheirAddedColumns) {
  {
    OldStore old("old_messages.sql");
    Connection conn = old.upgrade();
    auto cols = column_names(conn, "messages");
    for (const char* added : {"in_reply_to", "thread_key", "unsubscribe", "invite", "attachments_meta",
                              "answered_at", "embedding", "cc"}) {
      EXPECT_NE(std::find(cols.begin(), cols.end(), added), cols.end()) << added;
    }
    // The old row has no cc, so the added column is NULL there and COALESCE turns it into the
    // empty text after the bar.
    EXPECT_EQ(query_rows(conn, "SELECT subject, COALESCE(cc,'') FROM messages"),
              (std::vector<std::string>{"Old mail|"}));
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_msg_thread'"), 1);
  }
  {
    OldStore old("old_signatures.sql");
    Connection conn = old.upgrade();
    // dflt_value holds the default as SQL text, so the quotes are part of the expected value. The
    // row check after it shows that a signature stored before the column existed reads as en too.
    EXPECT_EQ(
        query_rows(conn,
                   "SELECT \"notnull\", dflt_value FROM pragma_table_info('signatures') WHERE name = 'lang'"),
        (std::vector<std::string>{"0|'en'"}));
    EXPECT_EQ(query_rows(conn, "SELECT lang FROM signatures"), (std::vector<std::string>{"en"}));
  }
  {
    OldStore old("old_touches.sql");
    Connection conn = old.upgrade();
    // Touch 2 ends as failed with the text that Repairs below expects for a touch left at sending
    // with no hand-over record. The added number columns read 0 in the old rows.
    EXPECT_EQ(
        query_rows(conn,
                   "SELECT id, retry_after, attempts, COALESCE(last_error,'-'), status FROM "
                   "sequence_touches ORDER BY id"),
        (std::vector<std::string>{"1|0|0|-|sent", "2|0|0|Interrupted - the app was closed mid-send|failed",
                                  "3|0|0|-|pending"}));
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_touch_sentfrom'"), 1);
  }
}

// MessagesRebuild reads this twice for one store and expects the same single line both times, so
// it counts on reading not emptying the log.
std::vector<std::string> rebuild_log_lines() {
  std::vector<std::string> lines;
  for (auto& line : debug_log_messages()) {
    if (line.rfind("messages: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Name, type, NOT NULL, default and key position of each column, in name order.
std::vector<std::string> column_shapes(Connection& conn) {
  return query_rows(conn,
                    "SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM "
                    "pragma_table_info('messages') ORDER BY name");
}

// Missing values print as a dash, except in body_text, where a NULL stays visible as NULL. The
// embedding is printed as hex, and its CASE is needed because hex of NULL is an empty text, which
// would look like an empty blob.
constexpr const char* kMessageRows =
    "SELECT id, account_id, folder, uid, subject, body_text, COALESCE(body_html, '-'), COALESCE(snippet, "
    "'-'), "
    "seen, COALESCE(cc, '-'), CASE WHEN embedding IS NULL THEN '-' ELSE hex(embedding) END, "
    "COALESCE(thread_key, '-') FROM messages ORDER BY id";

// A store of the landed shape, and one from before the added columns: each ends with the bulky
// columns last, the same columns, rows, constraints, indexes and triggers, and a search index
// that still answers and stays in step; the second start rebuilds nothing.
TEST(MessagesRebuild, BulkyColumnsGoLastAndNothingElseChanges) {
  for (const char* fixture : {"landed_messages.sql", "old_messages.sql"}) {
    OldStore old(fixture);
    std::vector<std::string> rows_before, triggers_before;
    {
      // Dropping a table in SQLite drops its triggers too, so their text is saved before the
      // upgrade to show that the rebuild puts them back unchanged.
      Connection conn = old.store.open();
      triggers_before =
          query_rows(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    }
    const bool landed = std::string(fixture) == "landed_messages.sql";
    std::vector<std::string> shapes_after_columns;
    {
      Connection conn = old.upgrade();
      auto cols = column_names(conn, "messages");
      ASSERT_GE(cols.size(), 3u) << fixture;
      EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()),
                (std::vector<std::string>{"body_text", "body_html", "embedding"}))
          << fixture;
      EXPECT_EQ(cols.size(), 25u) << fixture;
      EXPECT_EQ(query_rows(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
                triggers_before)
          << fixture;
      // The connection must be handed back with foreign keys enforced. Were they off, the insert
      // for account 99 below would succeed.
      EXPECT_EQ(query_int(conn, "PRAGMA foreign_keys"), 1);
      EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'messages_new'"), 0);
      const std::string table = query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'messages'");
      EXPECT_NE(table.find("UNIQUE(account_id, folder, uid)"), std::string::npos) << table;
      // Checked both ways: the landed table keeps its reference to accounts, and the older table,
      // which has none, must not gain one.
      EXPECT_EQ(table.find("REFERENCES accounts(id) ON DELETE CASCADE") != std::string::npos, landed)
          << table;
      rows_before = query_rows(conn, kMessageRows);
      shapes_after_columns = column_shapes(conn);
      if (landed) {
        EXPECT_EQ(rows_before,
                  (std::vector<std::string>{
                      "1|1|INBOX|10|Landed mail|the quixotic body|<p>the body</p>|snip|1|cc@copy.org|0102|t1",
                      "7|1|SENT|3|Second|another body|-|-|0|-|-|-"}));
        // With rank 1 the FTS5 check also compares the index with the table it covers, and raises
        // an error if they differ.
        conn.exec("INSERT INTO msg_fts(msg_fts, rank) VALUES('integrity-check', 1)");
        EXPECT_EQ(query_int(conn, "SELECT rowid FROM msg_fts WHERE msg_fts MATCH 'quixotic'"), 1);
        // Shows that the restored triggers work: the new word must find row 7, and the old word
        // another must no longer match.
        conn.exec("UPDATE messages SET body_text = 'freshly written' WHERE id = 7");
        EXPECT_EQ(query_int(conn, "SELECT rowid FROM msg_fts WHERE msg_fts MATCH 'freshly'"), 7);
        EXPECT_EQ(query_int(conn, "SELECT count(*) FROM msg_fts WHERE msg_fts MATCH 'another'"), 0);
        EXPECT_EQ(error_text([&] {
                    conn.exec("INSERT INTO messages (account_id, folder, uid) VALUES (99, 'INBOX', 1)");
                  }),
                  "database error: FOREIGN KEY constraint failed");
        // Puts the old text back, then reads the rows again as the state the second start must
        // leave unchanged.
        conn.exec("UPDATE messages SET body_text = 'another body' WHERE id = 7");
        rows_before = query_rows(conn, kMessageRows);
      } else {
        EXPECT_EQ(rows_before, (std::vector<std::string>{"1|1|INBOX|10|Old mail|NULL|-|-|0|-|-|-"}));
      }
    }
    EXPECT_EQ(rebuild_log_lines(),
              (std::vector<std::string>{"messages: rebuilt with the bulky columns last (" +
                                        std::string(landed ? "2" : "1") + " rows)"}))
        << fixture;
    {
      Connection again = old.upgrade();
      EXPECT_EQ(query_rows(again, kMessageRows), rows_before) << fixture;
      EXPECT_EQ(column_shapes(again), shapes_after_columns) << fixture;
    }
    EXPECT_EQ(rebuild_log_lines().size(), 1u) << fixture;
  }
}

// Every column keeps its type, NOT NULL, default and key, and the indexes are those of a new store.
TEST(MessagesRebuild, ColumnsAndIndexesMatchANewStore) {
  StoreDir fresh;
  Connection made = fresh.open_upgraded();
  OldStore old("landed_messages.sql");
  Connection conn = old.upgrade();
  EXPECT_EQ(column_shapes(conn), column_shapes(made));
  // column_shapes sorts by name, so the order of the columns needs this check of its own.
  EXPECT_EQ(column_names(conn, "messages"), column_names(made, "messages"));
  const std::string indexes =
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'messages' ORDER BY name";
  // The index SQLite makes for the UNIQUE constraint is listed as well, with NULL in place of its
  // SQL.
  EXPECT_EQ(query_rows(conn, indexes), query_rows(made, indexes));
}

// Each message as "id: column=type:value ..." over every column in name order, so the new
// column order plays no part: a real as its 17 significant digits, anything else as the hex of
// its bytes.
std::vector<std::string> stored_bytes(Connection& conn) {
  std::string values;
  for (const std::string& name :
       query_rows(conn, "SELECT name FROM pragma_table_info('messages') ORDER BY name")) {
    const std::string c = "\"" + name + "\"";
    values += " || ' " + name + "=' || typeof(" + c + ") || ':' || CASE typeof(" + c +
              ") WHEN 'real' THEN printf('%!.17g', " + c + ") ELSE hex(" + c + ") END";
  }
  return query_rows(conn, "SELECT id || ':'" + values + " FROM messages ORDER BY id");
}

// A row with a value in every column, of every storage class a column can hold and past the
// size of one page, keeps each value to the byte through the rebuild, as do the other rows.
TEST(MessagesRebuild, EveryStoredValueSurvivesToTheByte) {
  // The values sit at the edges: the largest 64-bit id, the smallest 64-bit answered_at, a uid of
  // 4294967295, a fractional date, a blob with zero bytes in body_html, and quotes and a line
  // break in the subject. The body is 80000 hex zeros with each pair replaced by é, so 40000
  // letters in 80000 bytes.
  OldStore old(
      "landed_messages.sql",
      "INSERT INTO messages (id, account_id, folder, uid, message_id, subject, from_name, from_addr, "
      "to_addrs, date_ts, body_text, body_html, snippet, seen, flagged, answered, has_attach, "
      "in_reply_to, thread_key, unsubscribe, invite, attachments_meta, answered_at, embedding, cc) "
      "VALUES (9223372036854775807, 1, 'Ordres/2024', 4294967295, '<m\"1@x>', 'Grüße, ''quoted'' "
      "and a' || char(10) || 'new line', 'Zoë', 'zoe@x.test', 'a@x.test, b@x.test', 1.5, "
      "replace(hex(zeroblob(40000)), '00', 'é'), x'00ff00', 'snip', -1, 2, 3, 4, '<p@x>', 'T9', "
      "'<mailto:u@x.test>', 1, '[{\"filename\":\"a.pdf\"}]', -9223372036854775808, "
      "zeroblob(6000), 'cc@x.test');");
  std::vector<std::string> before;
  {
    Connection conn = old.store.open();
    before = stored_bytes(conn);
    // The fixture already has all 25 columns, so the upgrade has only their order to change and
    // the two dumps can be compared directly.
    ASSERT_EQ(query_int(conn, "SELECT count(*) FROM pragma_table_info('messages')"), 25);
  }
  // Two fixture rows and the added one. Its id is the largest possible, so it sorts last, and the
  // next check can use back() to make sure none of its columns is NULL.
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before.back().find("=null:"), std::string::npos) << before.back();
  Connection conn = old.upgrade();
  // Makes sure the rebuild really ran; without it, equal bytes would prove nothing.
  ASSERT_EQ(column_names(conn, "messages").back(), "embedding");
  EXPECT_EQ(stored_bytes(conn), before);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM msg_fts WHERE msg_fts MATCH 'ééé'"), 1);
}

// A hand-over record decides how interrupted work ends. Outbox mail 1 has one and fails with the
// warning that it may have gone, while mail 3 has none and returns to pending. Touches 1 and 2
// have none and become failed; touch 4 has one, so it is stopped and its sequence paused until
// someone checks.
TEST(Repairs, WorkCutOffMidSendIsSortedByItsHandOverRecord) {
  StoreDir store;
  {
    // The first start only creates the tables. The interrupted rows are written after it, so the
    // second start is the one that repairs them.
    Connection conn = store.open_upgraded();
    conn.exec(
        "INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x');"
        "INSERT INTO outbox (id, account_id, to_addrs, send_at, status) VALUES (1, 1, 'c@x', 0, 'sending'), "
        "(2, 1, 'd@x', 0, 'pending'), (3, 1, 'e@x', 0, 'sending');"
        "INSERT INTO send_handovers VALUES ('outbox', 1, '<m@x>', 'a@x', 0);"
        "INSERT INTO sequence_touches (id, sequence_id, step, day_offset, subject, body, status, last_error, "
        "retry_after) VALUES (1, 1, 1, 1, 's', 'b', 'sending', NULL, 50), (2, 1, 2, 8, 's', 'b', 'sending', "
        "'451 try later', 60), (3, 1, 3, 19, 's', 'b', 'sent', NULL, 0);"
        // A touch whose mail had reached the server's last step when the desk stopped.
        "INSERT INTO leads (id, email) VALUES (1, 'c@x');"
        "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (1, 1, 'p', 'active'), "
        "(2, 1, 'p', 'active');"
        "INSERT INTO sequence_touches (id, sequence_id, step, day_offset, subject, body, status, attempts) "
        "VALUES (4, 2, 1, 0, 's', 'b', 'sending', 1);"
        "INSERT INTO send_handovers VALUES ('touch', 4, '<t@x>', 'a@x', 0);");
  }
  Connection conn = store.open_upgraded();
  EXPECT_EQ(query_rows(conn, "SELECT id, status, COALESCE(error,'-') FROM outbox ORDER BY id"),
            (std::vector<std::string>{std::string("1|failed|") + sql::kOutboxMayHaveGoneText, "2|pending|-", "3|pending|-"}));
  // retry_after stays as it was: the touch is claimed again later by the sequence engine.
  EXPECT_EQ(
      query_rows(
          conn, "SELECT id, status, COALESCE(last_error,'-'), retry_after FROM sequence_touches ORDER BY id"),
      (std::vector<std::string>{"1|failed|Interrupted - the app was closed mid-send|50",
                                "2|failed|451 try later|60", "3|sent|-|0",
                                "4|stopped|Held: TavenoDesk was closed while this email was being handed to "
                                "the mail server, so it may already have arrived. Check your Sent folder "
                                "first; if it is not there, press Resume to send it.|0"}));
  // The sender address is taken from the hand-over record, and the attempt already counted stays
  // at 1.
  EXPECT_EQ(query_rows(conn, "SELECT attempted_from, attempts FROM sequence_touches WHERE id = 4"),
            std::vector<std::string>{"a@x|1"});
  EXPECT_EQ(query_rows(conn, "SELECT id, status FROM sequences ORDER BY id"),
            (std::vector<std::string>{"1|active", "2|paused"}));
  // The records are used up by the repair, so a later start does not find them again.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM send_handovers"), 0);
}

struct SentFromCase {
  const char* name;
  const char* setting;  // SQL run before the upgrade
  // The text NULL stands for no sender, because the query turns a missing value into that word.
  const char* expected_sent_from;
};

// Only touch 1 has been sent, so only it can be filled; the failed and pending ones stay NULL. A
// sender made of spaces counts as none.
TEST(SentFromBackfill, FillsSentTouchesOnceFromTheOutreachSender) {
  const SentFromCase cases[] = {
      {"set",
       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO settings VALUES ('outreach_from', 'sales@bakery.example');",
       "sales@bakery.example"},
      {"blank",
       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO settings VALUES ('outreach_from', '  ');",
       "NULL"},
      {"unset", "", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStore old("old_touches.sql", c.setting);
    Connection conn = old.upgrade();
    EXPECT_EQ(query_rows(conn, "SELECT id, COALESCE(sent_from,'NULL') FROM sequence_touches ORDER BY id"),
              (std::vector<std::string>{std::string("1|") + c.expected_sent_from, "2|NULL", "3|NULL"}));
    // The flag is written even when there was no sender to fill in, so the step counts as done in
    // all three cases.
    EXPECT_EQ(query_text(conn, "SELECT value FROM settings WHERE key = 'sent_from_backfilled_v1'"), "1");
    // The flag keeps it from running again even once a sender is configured.
    conn.exec("INSERT OR REPLACE INTO settings VALUES ('outreach_from', 'later@bakery.example')");
    // Empties the column so that a second run would have a sent touch to fill and would show up in
    // the count.
    conn.exec("UPDATE sequence_touches SET sent_from = NULL");
    init_schema(conn);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sequence_touches WHERE sent_from IS NOT NULL"), 0);
  }
}

struct CadenceCase {
  const char* name;
  const char* templates;              // rows of (agent_id, pathway_key, step, day_offset)
  std::vector<std::string> expected;  // agent|key|step|day after the migration, ordered
  const char* backup;                 // cadence_backup_v270, or nullptr for no row
};

// Five steps keep the first three, retimed to days 1, 8 and 19, and steps 4 and 5 move to the
// backup as JSON. Three steps are retimed only if they sit exactly on days 1, 4 and 9, so 2, 4, 9
// stays. Two steps stay as they are. Each agent's pathway is judged by itself: ag1 is retimed
// while ag2, with the same key, is not.
TEST(CadenceMigration, RetimesPathwaysToThreeMails) {
  const CadenceCase cases[] = {
      {"five steps",
       "(NULL,'cafes',5,30),(NULL,'cafes',1,1),(NULL,'cafes',3,7),(NULL,'cafes',2,3),(NULL,'cafes',4,14)",
       {"|cafes|1|1", "|cafes|2|8", "|cafes|3|19"},
       R"([{"agent_id":"","body":"B4","day_offset":14,"pathway_key":"cafes","step":4,"subject":"S4"},)"
       R"({"agent_id":"","body":"B5","day_offset":30,"pathway_key":"cafes","step":5,"subject":"S5"}])"},
      {"old three",
       "(NULL,'cafes',1,1),(NULL,'cafes',2,4),(NULL,'cafes',3,9)",
       {"|cafes|1|1", "|cafes|2|8", "|cafes|3|19"},
       nullptr},
      {"other three",
       "(NULL,'cafes',1,2),(NULL,'cafes',2,4),(NULL,'cafes',3,9)",
       {"|cafes|1|2", "|cafes|2|4", "|cafes|3|9"},
       nullptr},
      {"two", "(NULL,'cafes',1,1),(NULL,'cafes',2,4)", {"|cafes|1|1", "|cafes|2|4"}, nullptr},
      {"one key under two agents",
       "('ag1','cafes',1,1),('ag1','cafes',2,4),('ag1','cafes',3,9),('ag2','cafes',1,2),('ag2','cafes',2,4),"
       "('ag2','cafes',3,9)",
       {"ag1|cafes|1|1", "ag1|cafes|2|8", "ag1|cafes|3|19", "ag2|cafes|1|2", "ag2|cafes|2|4",
        "ag2|cafes|3|9"},
       nullptr},
      {"none", "", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir store;
    {
      Connection conn = store.open_upgraded();
      // The first start has already set the flag on this new store, so it must be removed or the
      // next start would skip the migration.
      conn.exec("DELETE FROM settings WHERE key = 'cadence_v270'");
      // With no rows the insert would end at VALUES and be a syntax error, so the empty case skips
      // the script.
      if (*c.templates) {
        // The temporary table lets a case list four values per row. Subject and body are made from
        // the step, so step 4 gets S4 and B4, which the expected backup relies on.
        conn.exec(std::string("CREATE TEMP TABLE t (agent_id, pathway_key, step, day_offset);"
                              "INSERT INTO t VALUES ") +
                  c.templates +
                  ";INSERT INTO outreach_templates (agent_id, pathway_key, step, day_offset, subject, body) "
                  "SELECT agent_id, pathway_key, step, day_offset, 'S' || step, 'B' || step FROM t;");
      }
    }
    Connection conn = store.open_upgraded();
    EXPECT_EQ(
        query_rows(conn,
                   "SELECT COALESCE(agent_id,''), pathway_key, step, day_offset FROM outreach_templates "
                   "ORDER BY 1, 2, 3"),
        c.expected);
    // Set even when there were no templates, so templates written later are not retimed.
    EXPECT_EQ(query_text(conn, "SELECT value FROM settings WHERE key = 'cadence_v270'"), "1");
    auto backup = query_rows(conn, "SELECT value FROM settings WHERE key = 'cadence_backup_v270'");
    if (c.backup) {
      EXPECT_EQ(backup, (std::vector<std::string>{c.backup}));
    } else {
      EXPECT_TRUE(backup.empty());
    }
  }
}

// The templates arrive after the first start has set the flag. Their days 1, 4 and 9 are the ones
// the migration would change to 1, 8 and 19, so a second run could not go unnoticed.
TEST(CadenceMigration, RunsOnlyOnce) {
  StoreDir store;
  Connection conn = store.open_upgraded();
  conn.exec(
      "INSERT INTO outreach_templates (pathway_key, step, day_offset, subject, body) VALUES "
      "('cafes',1,1,'s','b'),('cafes',2,4,'s','b'),('cafes',3,9,'s','b')");
  init_schema(conn);
  EXPECT_EQ(query_rows(conn, "SELECT day_offset FROM outreach_templates ORDER BY step"),
            (std::vector<std::string>{"1", "4", "9"}));
}

TEST(CadenceMigration, UnreadableTemplateFailsAndChangesNothing) {
  StoreDir store;
  {
    Connection conn = store.open_upgraded();
    // The last body is the single byte FF, which is not valid UTF-8. Steps 1 and 2 are readable,
    // so step 2 still being on day 4 afterwards shows that no part of the change was kept.
    conn.exec(
        "DELETE FROM settings WHERE key = 'cadence_v270';"
        "INSERT INTO outreach_templates (pathway_key, step, day_offset, subject, body) VALUES "
        "('cafes',1,1,'s','b'),('cafes',2,4,'s','b'),('cafes',3,9,'s',CAST(X'FF' AS TEXT))");
  }
  // Opened without the upgrade, so the failure happens in the call below and the connection stays
  // available for the checks after it.
  Connection conn = store.open();
  EXPECT_EQ(error_text([&] { init_schema(conn); }),
            "database error: invalid UTF-8 text at index: 6, name: body");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_rows(conn, "SELECT day_offset FROM outreach_templates ORDER BY step"),
            (std::vector<std::string>{"1", "4", "9"}));
  // Without the flag, the next start tries the migration again.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM settings WHERE key = 'cadence_v270'"), 0);
}

// A view stands in for a table that should gain a column. For pinned_files the start goes on
// without the column, and the cadence flag shows that its other work was done; for leads the error
// ends the start.
TEST(StartUpFailures, StrictStepsStopAndLenientStepsDoNot) {
  {
    OldStore old("view_pinned_files.sql");
    Connection conn = old.upgrade();
    EXPECT_FALSE(has_column(conn, "pinned_files", "added_by"));
    EXPECT_EQ(query_text(conn, "SELECT value FROM settings WHERE key = 'cadence_v270'"), "1");
  }
  {
    OldStore old("view_leads.sql");
    EXPECT_EQ(error_text([&] { old.upgrade(); }), "database error: Cannot add a column to a view");
  }
}

}  // namespace
}  // namespace taveno::db
