// What a restored store learns from the store it replaced, over two real stores: each kind of
// suppression made after the backup (a table of them) reaches the restored store, none is
// undone, and a second carry-over changes nothing more.
#include "services/restore_carry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/schema_sql.hpp"
#include "db/sent_record.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "support/crash_harness.hpp"

namespace taveno::services {
namespace {

using Rows = std::vector<std::string>;

// Both stores as the backup saw them: Ann's sequence and touch waiting, Dan a lead, an
// out-of-office answer sent to Eve a while ago, Fay on the list already.
constexpr const char* kBackup =
    "INSERT INTO accounts (id, name, email, imap_host, smtp_host) VALUES (1, 'Shop', 'me@shop.test', 'h', "
    "'h');"
    "INSERT INTO leads (id, email, status) VALUES (1, 'ann@acme.test', 'in_sequence'), (2, 'dan@deli.test', "
    "'in_sequence'), (3, 'gus@grill.test', 'in_sequence');"
    "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (1, 1, 'fairs', 'active'), (2, 2, 'fairs', "
    "'active'), (3, 3, 'fairs', 'paused');"
    "INSERT INTO sequence_touches (id, sequence_id, step, day_offset, subject, body, status, send_at) VALUES "
    "(1, 1, 1, 0, 'Samples', 'Hi', 'scheduled', 100), (2, 2, 1, 0, 'Samples', 'Hi', 'scheduled', 100), "
    "(3, 3, 1, 0, 'Samples', 'Hi', 'scheduled', 100);"
    "INSERT INTO ooo_sent (account_id, to_addr, subject, sent_at) VALUES (1, 'eve@inn.test', 'Away', 10);"
    "INSERT INTO lead_rejections (email, domain, reason, pushed) VALUES ('fay@farm.test', NULL, 'bad_data', "
    "0);"
    "INSERT INTO outbox (id, account_id, to_addrs, subject, send_at, status) VALUES (1, 1, 'mo@mill.test', "
    "'Order', 100, 'pending'), (2, 1, 'mo@mill.test', 'Order', 200, 'pending');";

// One row of the table. Its statements run in the replaced store on top of kBackup, and its query
// reads the restored store, with the columns of a result row joined by "|".
struct Case {
  const char* what;
  const char* later;  // what the replaced store did after the backup
  const char* query;  // read from the restored store after the carry-over
  Rows expected;
};

// The ids in these rows are those of kBackup: lead, sequence and touch 1 are Ann's, 2 are Dan's, 3
// are Gus's. In the first row Ann's address joins the list after the backup; the restored store
// still has her sequence active and her touch scheduled, and the carry-over must turn both to
// stopped, which reads as "1|stopped|stopped". In the last row outbox entry 2 is gone from the
// replaced store, so the restored copy must end as failed with a text instead of waiting to be
// sent.
const Case kCases[] = {
    {"an address put on the list closes its sequence",
     "INSERT INTO lead_rejections (email, domain, reason) VALUES ('ann@acme.test', 'acme.test', 'not_a_fit')",
     "SELECT (SELECT COUNT(*) FROM lead_rejections WHERE email='ann@acme.test'), s.status, t.status FROM "
     "sequences s JOIN sequence_touches t ON t.sequence_id = s.id WHERE s.id = 1",
     {"1|stopped|stopped"}},
    {"a final outcome closes the lead's sequences",
     "UPDATE leads SET outcome='not_interested' WHERE id=1",
     "SELECT l.outcome, s.status, t.status FROM leads l JOIN sequences s ON s.lead_id = l.id JOIN "
     "sequence_touches t ON t.sequence_id = s.id WHERE l.id = 1",
     {"not_interested|replied|stopped"}},
    {"a bounce closes the sequence and marks the lead",
     "UPDATE sequences SET status='bounced', bounce_kind='hard' WHERE id=1; UPDATE leads SET "
     "status='bounced' "
     "WHERE id=1",
     "SELECT l.status, s.status, s.bounce_kind, t.status FROM leads l JOIN sequences s ON s.lead_id = l.id "
     "JOIN sequence_touches t ON t.sequence_id = s.id WHERE l.id = 1",
     {"bounced|bounced|hard|stopped"}},
    {"a reply closes the sequence",
     "UPDATE sequences SET status='replied' WHERE id=1; UPDATE leads SET status='replied', replied_at=50 "
     "WHERE "
     "id=1",
     "SELECT l.status, l.replied_at, s.status FROM leads l JOIN sequences s ON s.lead_id = l.id WHERE l.id = "
     "1",
     {"replied|50|replied"}},
    {"a removed buyer keeps no open sequence, its sent touches count",
     "INSERT INTO removed_sends (conversation, lead_id, email, sent_from, sent_at) VALUES (9, 2, "
     "'dan@deli.test', 'me@shop.test', 60); DELETE FROM sequence_touches WHERE sequence_id=2; DELETE FROM "
     "sequences WHERE id=2; DELETE FROM leads WHERE id=2",
     "SELECT s.status, s.stop_reason, (SELECT COUNT(*) FROM removed_sends WHERE email='dan@deli.test') FROM "
     "sequences s WHERE s.id = 2",
     {std::string("stopped|") + db::sql::kStoppedRemovedAfterBackupText + "|1"}},
    {"a later out-of-office answer is the one that counts",
     "UPDATE ooo_sent SET sent_at=90, subject='Away again'",
     "SELECT to_addr, subject, sent_at FROM ooo_sent",
     {"eve@inn.test|Away again|90"}},
    {"an entry reported to the cloud since is not reported again",
     "UPDATE lead_rejections SET pushed=1",
     "SELECT email, pushed FROM lead_rejections",
     {"fay@farm.test|1"}},
    {"a touch moved by an away notice and edited waits as it was left",
     "UPDATE sequence_touches SET send_at=500, subject='Samples, once you are back' WHERE id=1",
     "SELECT status, send_at, subject FROM sequence_touches WHERE id=1",
     {"scheduled|500|Samples, once you are back"}},
    {"a touch that went is sent, one stopped since stays stopped",
     "UPDATE sequence_touches SET status='sent', sent_at=70, message_id='<t1@shop.test>' WHERE id=1; UPDATE "
     "sequence_touches SET status='stopped', last_error='stopped by you' WHERE id=3",
     "SELECT id, status, COALESCE(message_id,''), COALESCE(last_error,'') FROM sequence_touches WHERE id IN "
     "(1,3) ORDER BY id",
     {"1|sent|<t1@shop.test>|", "3|stopped||stopped by you"}},
    {"scheduled mail of before Message-IDs: one still waiting gets one, one gone waits for the person",
     "DELETE FROM outbox WHERE id=2",
     "SELECT id, status, COALESCE(message_id,'') LIKE '<%@shop.test>', COALESCE(error,'') FROM outbox ORDER "
     "BY id",
     {"1|pending|1|", std::string("2|failed|0|") + db::sql::kOutboxGoneAfterBackupText}},
};

// Adds nothing of its own; TEST_P needs a fixture class that carries the parameter type.
class Carry : public ::testing::TestWithParam<Case> {};

// Builds two stores from the same backup, lets one of them live on, and carries its later changes
// into the other twice. The row's query shows that the change arrived, and a dump of the whole
// store shows that the second round left everything alone.
TEST_P(Carry, TheRestoredStoreLearnsItAndASecondCarryChangesNothing) {
  const Case& c = GetParam();
  db::testing::StoreDir restored_dir, replaced_dir;
  {
    // Lives in a block of its own so that this connection is gone before the file is attached to
    // the restored store below.
    db::Connection replaced = replaced_dir.open_upgraded();
    replaced.exec(kBackup);
    replaced.exec(c.later);
  }
  db::Connection restored = restored_dir.open_upgraded();
  // The restored store gets the backup alone. Since c.later never runs here, whatever the query
  // finds of it must have come through the carry-over.
  restored.exec(kBackup);
  std::string first;
  for (int round = 0; round < 2; ++round) {
    {
      // Declared before the transaction and therefore destroyed after it. SQLite does not detach a
      // database that an open transaction is still using, so swapping these two lines would break
      // the end of the block.
      AttachedReplacedStore attached(restored, replaced_dir.file());
      db::Transaction tx(restored);
      carry_over_replaced_store(restored);
      tx.commit();
    }
    // Asked in both rounds, so a second carry-over that spoils the result is reported with its
    // round number.
    EXPECT_EQ(db::testing::query_rows(restored, c.query), c.expected) << c.what << ", round " << round;
    const std::string dump = testkit::store_dump(restored);
    // Round 0 only sets the reference, and its comparison below holds by itself; the check has
    // force in round 1. It covers the tables the row's query does not look at, such as a
    // suppression entered twice.
    if (round == 0) first = dump;
    EXPECT_EQ(dump, first) << c.what << ": the second carry-over changed the store";
  }
  // Nothing that was there before is undone: Fay stays on the list.
  EXPECT_EQ(
      db::testing::query_rows(restored, "SELECT COUNT(*) FROM lead_rejections WHERE email='fay@farm.test'"),
      (Rows{"1"}));
}

// Runs Carry once for each row, numbered 0 to 9 in table order. A new row in kCases is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(AfterTheBackup, Carry, ::testing::ValuesIn(kCases));

// Two files that are no store, one absent and one of plain text, must be refused with an AppError.
// The same connection is used throughout, so a refusal that left something attached would show in
// the last step.
TEST(CarryAttach, AMissingOrForeignFileIsRefusedAndNeverMade) {
  db::testing::StoreDir dir;
  db::Connection conn = dir.open_upgraded();
  const std::filesystem::path missing = dir.dir.root() / "tavenomail.replaced-x.db";
  EXPECT_THROW(AttachedReplacedStore(conn, missing), core::AppError);
  // SQLite can create a missing file when it attaches one, and an empty database would look like a
  // replaced store with nothing to carry. The refusal must therefore leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::filesystem::path text = dir.dir.root() / "notes.db";
  {
    std::FILE* f = std::fopen(text.c_str(), "wb");
    // The file has to hold something: SQLite takes a file of zero bytes for a valid empty
    // database. 8192 bytes of "x" are longer than its file header and do not begin with the text
    // that header starts with.
    std::fputs(std::string(8192, 'x').c_str(), f);
    std::fclose(f);
  }
  EXPECT_THROW(AttachedReplacedStore(conn, text), core::AppError);
  // The connection is as it was: a later attach works.
  db::testing::StoreDir other;
  // The connection it returns is dropped at the end of the statement; what stays is a file with
  // the full schema, ready to be attached.
  other.open_upgraded();
  EXPECT_NO_THROW(AttachedReplacedStore(conn, other.file()));
}

// A resume of what a restore paused: a touch or batch draft the record of sent mail names, by its
// row or by its Message-ID, or whose Message-ID Sent holds, is marked sent with the page's
// sentence and never goes; one the record does not name goes as planned.
TEST(ResumeAfterRestore, WhatTheRecordOrSentShowsWentIsMarkedSentAndTheRestWaits) {
  db::testing::StoreDir dir;
  db::Connection c = dir.open_upgraded();
  c.exec(kBackup);
  // Puts all three touches under sequence 1, one for each way a touch can stand. Touch 1 is named
  // by its row in sent_record, touch 3 only by its Message-ID in the SENT folder, and touch 2 by
  // neither. Of the two batch drafts, 7 is in the record and 8 is not. The batch tables are
  // created here if the store has none yet, since the drafts are inserted straight into them.
  c.exec(
      "UPDATE sequence_touches SET sequence_id=1 WHERE id IN (2,3); UPDATE sequence_touches SET message_id="
      "'<t3@shop.test>' WHERE id=3;"
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, date_ts) VALUES (1, 'SENT', 1, "
      "'<t3@shop.test>', 'Samples', 70);"
      "CREATE TABLE IF NOT EXISTS send_batches (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, "
      "state TEXT NOT NULL, max_per_day INTEGER NOT NULL DEFAULT 30, start_at INTEGER, created_at INTEGER "
      "NOT "
      "NULL, requested_by TEXT, approved_at INTEGER, approved_by TEXT, approved_ids TEXT, next_send_at "
      "INTEGER, "
      "updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS send_batch_items (batch_id INTEGER NOT NULL, draft_id INTEGER NOT NULL, "
      "state "
      "TEXT NOT NULL, reason TEXT, recipient TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL DEFAULT '', "
      "mailbox "
      "TEXT, draft_hash TEXT, written_at INTEGER, message_id TEXT, sent_at INTEGER, bounced_at INTEGER, "
      "PRIMARY "
      "KEY (batch_id, draft_id));"
      "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient) VALUES (1, 7, 'pending', "
      "'ben@bakery.test'), (1, 8, 'pending', 'bo@bakery.test');"
      "INSERT INTO sent_record (message_id, mailbox, first_recipient, road, item_id, handed_at) VALUES "
      "('<t1@shop.test>', 'me@shop.test', 'ann@acme.test', 'touch', 1, 60), ('<d7@shop.test>', "
      "'me@shop.test', "
      "'ben@bakery.test', 'batch', 7, 61)");
  // The answer is the number of rows marked sent: touches 1 and 3 here, and draft 7 alone in the
  // next line.
  EXPECT_EQ(db::settle_sent_touches(c, 1), 2);
  EXPECT_EQ(db::settle_sent_batch_items(c, 1), 1);
  const std::string went = db::sql::kWentAfterBackupText;
  // Touch 1 had no Message-ID or sender and takes both from its record row. Touch 3 was found
  // through Sent, which gives no mailbox, so its sent_from stays empty. Touch 2 keeps waiting with
  // no text.
  EXPECT_EQ(db::testing::query_rows(c,
                                    "SELECT id, status, COALESCE(message_id,''), COALESCE(sent_from,''), "
                                    "COALESCE(last_error,'') FROM sequence_touches ORDER BY id"),
            (Rows{"1|sent|<t1@shop.test>|me@shop.test|" + went, "2|scheduled|||",
                  "3|sent|<t3@shop.test>||" + went}));
  // Draft 7 takes 61 as its sending time, the handed_at of its record row, not the moment of the
  // resume. The 0 of draft 8 is the COALESCE of a NULL.
  EXPECT_EQ(
      db::testing::query_rows(c,
                              "SELECT draft_id, state, COALESCE(message_id,''), COALESCE(sent_at,0) FROM "
                              "send_batch_items ORDER BY draft_id"),
      (Rows{"7|sent|<d7@shop.test>|61", "8|pending||0"}));
  // Rows already marked sent are not counted again, so resuming twice is harmless to them.
  EXPECT_EQ(db::settle_sent_touches(c, 1) + db::settle_sent_batch_items(c, 1), 0) << "a second resume";
}

}  // namespace
}  // namespace taveno::services
