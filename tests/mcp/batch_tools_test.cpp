// The AI's batch requests and its view of a batch: the argument rules in their order, every
// draft checked with one problem each, a batch written whole or not at all (a failing insert
// and a killed desk included), and how a batch went.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mcp/dispatcher.hpp"
#include "outreach/batch_store.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;

// Monday 2 March 2026, 00:00:00 UTC.
constexpr std::int64_t kMonday = 1772409600;

// A desk store with the clock at kMonday and a handle that records events.
struct BatchDesk {
  // The fake clock takes milliseconds while kMonday counts seconds. As the first member it is
  // installed before the store is opened and removed after the other members are gone.
  testkit::InstalledFakeClock clock{kMonday * 1000};
  testkit::TempDataDir dir;
  std::shared_ptr<db::Db> store;
  std::shared_ptr<testkit::RecordingApp> app = std::make_shared<testkit::RecordingApp>();

  BatchDesk() {
    std::filesystem::create_directories(dir.data_dir());
    db::Connection c = db::open_store(dir.data_dir());
    db::init_schema(c);
    // Creating the batch tables here lets a test count batches before a request has run. The
    // helper batch() calls this again, so it has to be repeatable.
    outreach::ensure_batch_tables(c);
    store = std::make_shared<db::Db>(std::move(c));
    // The tools are handed only the app, so the store has to be in its registry for them to reach
    // it.
    EXPECT_TRUE(app->registry.manage(store));
  }
  void exec(const std::string& sql) {
    db::lock_db(*store, [&](db::Connection& c) { c.exec(sql); });
  }
  // Inserts a draft with author 'mcp', which marks it as the AI's own; a batch accepts no draft
  // without that mark.
  std::int64_t draft(const std::string& to, const std::string& subject = "Samples") {
    return db::lock_db(*store, [&](db::Connection& c) {
      db::Statement s = c.prepare(
          "INSERT INTO drafts (account_id, to_addrs, subject, body, updated_at, author) VALUES (1, ?1, ?2, "
          "'Hi', "
          "strftime('%s','now'), 'mcp')");
      s.bind_all(to, subject);
      s.run();
      return c.last_insert_rowid();
    });
  }
  // An awaiting batch holding the draft, as an earlier request left it.
  std::int64_t batch(std::int64_t draft_id, const std::string& to) {
    return db::lock_db(*store, [&](db::Connection& c) {
      outreach::ensure_batch_tables(c);
      c.exec(
          "INSERT INTO send_batches (label, state, max_per_day, created_at, updated_at) VALUES ('Old', "
          "'awaiting', 30, 1, 1)");
      // The id is read before the item is inserted, because that insert would replace the last
      // rowid with the item's own.
      const std::int64_t id = c.last_insert_rowid();
      db::Statement s = c.prepare(
          "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient) VALUES (?1, ?2, 'pending', "
          "?3)");
      s.bind_all(id, draft_id, to);
      s.run();
      return id;
    });
  }
};

// Runs the tools through call_mcp_tool against a desk where sending is switched on, since
// request_batch_send refuses everything otherwise. The helpers refused and made check the kind of
// outcome and return its text, so a test can compare the full wording.
class BatchTools : public ::testing::Test {
 protected:
  BatchDesk desk;
  BatchTools() { desk.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('mcp_send_enabled', '1')"); }

  ToolOutcome call(const std::string& tool, const json& args) { return call_mcp_tool(*desk.app, tool, args); }
  std::string refused(const json& args) {
    const ToolOutcome out = call("request_batch_send", args);
    EXPECT_EQ(out.kind(), ToolOutcome::Kind::Refusal) << out.text();
    return out.text();
  }
  std::string made(const json& args) {
    const ToolOutcome out = call("request_batch_send", args);
    EXPECT_EQ(out.kind(), ToolOutcome::Kind::Answer) << out.text();
    return out.text();
  }
  // Reads the first column of the first row. It suits aggregates such as COUNT and MAX, which give
  // a row even when the table is empty.
  std::int64_t count(const std::string& sql) {
    return db::lock_db(*desk.store, [&](db::Connection& c) {
      db::Statement s = c.prepare(sql);
      s.step();
      return s.column_int(0);
    });
  }
};

TEST_F(BatchTools, ArgumentsInTheirOrder) {
  const std::int64_t d = desk.draft("anna@farm.test");
  const std::string ids_text = "request_batch_send takes 1 to 500 draft ids.";
  const std::string label_text = "request_batch_send needs a label, for example \"SIAL Paris 23 Oct\".";
  const std::string start_text = "start_at must be an RFC 3339 date-time or a plain date.";
  // start_at is looked at before the label and the ids.
  for (const json& bad : {json(""), json(true), json("soon"), json(2.5), json::array()})
    EXPECT_EQ(refused({{"start_at", bad}}), start_text) << bad.dump();
  // A label of blanks only and a label that is not text get the same refusal as a missing one.
  EXPECT_EQ(refused({{"draft_ids", {d}}, {"label", "  "}}), label_text);
  EXPECT_EQ(refused({{"draft_ids", {d}}, {"label", 5}}), label_text);
  // The 501 entries repeat one id, so the limit of 500 applies to the list as given and not to the
  // distinct ids in it.
  for (const json& ids : {json::array(), json(d), json(std::vector<std::int64_t>(501, d)), json({"1", "2"})})
    EXPECT_EQ(refused({{"draft_ids", ids}, {"label", "L"}}), ids_text) << ids.dump();
  for (int bad : {0, 51})
    EXPECT_EQ(refused({{"draft_ids", {d}}, {"label", "L"}, {"max_per_day", bad}}),
              "max_per_day must be between 1 and 50.");
  // Each request so far was refused, and none may leave a batch row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_batches"), 0);

  // Each case adds arguments and names the stored result. A daily limit given as "5" or 2.5 is
  // ignored in favour of 30. The plain date 2026-03-05 is midnight UTC three days after kMonday,
  // and 10:00 at +01:00 on that day is 09:00 UTC, hence the extra 9 * 3600.
  struct Case {
    json extra;
    std::int64_t per_day;
    // No value stands for a NULL start_at. It is compared as -1, which keeps it apart from the
    // real start 0 of the first case.
    std::optional<std::int64_t> start;
  } cases[] = {
      {{{"max_per_day", "5"}, {"start_at", 0}}, 30, 0},
      {{{"max_per_day", 2.5}, {"start_at", "2026-03-05"}}, 30, kMonday + 3 * 86'400},
      {{{"max_per_day", 1}, {"start_at", "2026-03-05T10:00:00+01:00"}}, 1, kMonday + 3 * 86'400 + 9 * 3600},
      {{{"max_per_day", 50}, {"start_at", nullptr}}, 50, std::nullopt},
  };
  for (const Case& c : cases) {
    // The draft would still be held by the previous round's awaiting batch, and the next request
    // would be refused. Removing the items is enough; the batch rows stay, which is why the newest
    // is found by MAX(id).
    desk.exec("DELETE FROM send_batch_items");
    // The draft is named three times, yet the batch must hold one item for it.
    json args = {{"draft_ids", {d, d, d}}, {"label", " Fair "}};
    args.update(c.extra);
    made(args);
    const std::int64_t id = count("SELECT MAX(id) FROM send_batches");
    EXPECT_EQ(count("SELECT max_per_day FROM send_batches WHERE id = " + std::to_string(id)), c.per_day);
    EXPECT_EQ(count("SELECT COALESCE(start_at, -1) FROM send_batches WHERE id = " + std::to_string(id)),
              c.start.value_or(-1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM send_batch_items WHERE batch_id = " + std::to_string(id)), 1);
  }
  // With the settings row gone altogether, sending counts as switched off.
  desk.exec("DELETE FROM settings WHERE key = 'mcp_send_enabled'");
  EXPECT_EQ(
      refused({{"draft_ids", {d}}, {"label", "L"}}),
      "Sending is switched off in TavenoDesk, so no batch can be created. The person can switch it on under "
      "Settings, MCP.");
}

TEST_F(BatchTools, EveryDraftIsCheckedAndOnlyItsFirstProblemNamed) {
  // A display name, capitals and a trailing semicolon still make exactly one recipient, so this
  // draft has no problem and must not appear in the refusal.
  const std::int64_t good = desk.draft("Anna <ANNA@Farm.test>;");
  const std::int64_t two = desk.draft("a@x.test, b@x.test");
  const std::int64_t name_only = desk.draft("Anna");
  const std::int64_t blank_subject = desk.draft("c@x.test", "  ");
  // No author is given, so the draft counts as the person's. Its subject is empty as well, but
  // only the authorship is reported, which shows that check comes first.
  desk.exec("INSERT INTO drafts (to_addrs, subject, body) VALUES ('p@x.test', '', 'person')");
  const std::int64_t person = count("SELECT MAX(id) FROM drafts");
  const std::int64_t sent = desk.draft("s@x.test");
  // A sent draft is recreated by hand: a row in drafts_gone and none in drafts. Its time is
  // kMonday, which the refusal prints as 2026-03-02T00:00:00Z.
  desk.exec("INSERT INTO drafts_gone (id, outcome, message_id, at, author) VALUES (" + std::to_string(sent) +
            ", 'sent', '<m@x>', " + std::to_string(kMonday) + ", 'mcp')");
  desk.exec("DELETE FROM drafts WHERE id = " + std::to_string(sent));
  const std::int64_t in_batch = desk.draft("e@x.test");
  const std::int64_t open = desk.batch(in_batch, "e@x.test");
  const std::int64_t claimed = desk.draft("f@x.test");
  // The claim is made by id alone, without the desk's store, so it does not vanish with that store
  // and has to be released below.
  ASSERT_TRUE(mail::compose::claim_draft(claimed));
  // The ids go in out of order, while the expected text lists the problems by ascending id, with
  // the unknown 999 last.
  const std::string text =
      refused({{"draft_ids", {claimed, 999, in_batch, sent, person, blank_subject, name_only, two, good}},
               {"label", "L"}});
  mail::compose::release_draft(claimed);
  auto id = [](std::int64_t v) { return std::to_string(v); };
  EXPECT_EQ(text,
            "No batch was created. Fix these and ask again (nothing was sent):\n- Draft " + id(two) +
                " must have exactly one recipient to be in a batch.\n- Draft " + id(name_only) +
                " must have exactly one recipient to be in a batch.\n- Draft " + id(blank_subject) +
                " has no subject.\n- Draft " + id(person) +
                " was written by the person, not by you; only your own drafts can be in a batch.\n- Draft " +
                id(sent) +
                " was sent at 2026-03-02T00:00:00Z, message id <m@x>. It is no longer a draft.\n- Draft " +
                id(in_batch) + " is already in batch " + id(open) + ".\n- Draft " + id(claimed) +
                " is waiting for the person's confirmation on their screen.\n- Draft 999 does not exist.");
  // The one batch is the one desk.batch inserted; the refused request added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_batches"), 1);

  // A cancelled batch frees its draft; the good one is recorded in lower case.
  desk.exec("UPDATE send_batches SET state = 'cancelled' WHERE id = " + id(open));
  // Clearing the recorded events makes the count below cover only the coming request.
  desk.app->sink.clear();
  const std::string answer = made({{"draft_ids", {good, in_batch}}, {"label", "SIAL"}, {"max_per_day", 7}});
  const std::string batch = id(count("SELECT MAX(id) FROM send_batches"));
  EXPECT_EQ(
      answer,
      "Batch " + batch +
          " \"SIAL\" holds 2 drafts and is waiting for the person to approve it in TavenoDesk (Home, at "
          "the top). Nothing has been sent. Once approved it sends at most 7 a day per mailbox, 2 to 5 "
          "minutes apart, on weekdays from 08:00 to 18:00 Tunis time, and skips any email that fails a "
          "safety check. Call get_batch with batch_id " +
          batch + " to see what was sent, skipped and why.");
  // One event announces the batch as a whole, although it holds two drafts.
  EXPECT_EQ(desk.app->sink.count("batches-updated"), 1u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM send_batch_items WHERE recipient = 'anna@farm.test' AND state = 'pending'"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_batches WHERE state = 'awaiting' AND requested_by = 'your AI'"),
            1);
}

TEST_F(BatchTools, GetBatchTellsHowItWent) {
  const std::int64_t a = desk.draft("a@x.test"), b = desk.draft("b@x.test"), c = desk.draft("c@x.test"),
                     e = desk.draft("e@x.test");
  made({{"draft_ids", {a, b, c, e}}, {"label", "Fair"}});
  const std::string id = std::to_string(count("SELECT MAX(id) FROM send_batches"));
  // The batch id must go in as a number; the same id as text is refused at the end of this test.
  const ToolOutcome fresh = call("get_batch", {{"batch_id", std::stoll(id)}});
  EXPECT_EQ(fresh.text(),
            "Batch " + id +
                " \"Fair\": waiting for the person to approve it in TavenoDesk; nothing has been sent. 0 "
                "sent, 0 skipped, 4 waiting, 0 dropped.\n- draft " +
                std::to_string(a) + " to a@x.test: waiting\n- draft " + std::to_string(b) +
                " to b@x.test: waiting\n- draft " + std::to_string(c) + " to c@x.test: waiting\n- draft " +
                std::to_string(e) + " to e@x.test: waiting\n");
  // No sending runs here. The states a finished batch would have are written straight into the
  // tables, so that each wording can be provoked.
  desk.exec(
      "UPDATE send_batches SET state = 'done', approved_at = 1772409600, approved_by = 'Anna' WHERE id = " +
      id);
  // The item is marked sent 60 seconds after kMonday, which reads as 00:01:00Z. Setting bounced_at
  // adds the remark about the bounce, but the item still counts as sent.
  desk.exec(
      "UPDATE send_batch_items SET state = 'sent', sent_at = 1772409660, mailbox = 'me@desk.test', "
      "message_id = "
      "'<s@x>', bounced_at = 1772409700 WHERE draft_id = " +
      std::to_string(a));
  desk.exec("UPDATE send_batch_items SET state = 'skipped', reason = 'do-not-contact' WHERE draft_id = " +
            std::to_string(b));
  // A dropped item without a reason is told as dropped by the person, while the next one shows its
  // stored reason instead.
  desk.exec("UPDATE send_batch_items SET state = 'dropped' WHERE draft_id = " + std::to_string(c));
  desk.exec("UPDATE send_batch_items SET state = 'dropped', reason = 'gone' WHERE draft_id = " +
            std::to_string(e));
  // The four items add up as 1 sent, 1 skipped, 0 waiting and 2 dropped, whatever the reason for
  // dropping was.
  EXPECT_EQ(call("get_batch", {{"batch_id", std::stoll(id)}}).text(),
            "Batch " + id +
                " \"Fair\": finished. 1 sent, 1 skipped, 0 waiting, 2 dropped. Approved at "
                "2026-03-02T00:00:00Z by Anna.\n- draft " +
                std::to_string(a) +
                " to a@x.test: sent 2026-03-02T00:01:00Z from me@desk.test, message id <s@x> (bounced: "
                "the address is now on the do-not-contact list)\n- draft " +
                std::to_string(b) + " to b@x.test: skipped, do-not-contact\n- draft " + std::to_string(c) +
                " to c@x.test: not sent (dropped by the person)\n- draft " + std::to_string(e) +
                " to e@x.test: not sent (gone)\n");
  const ToolOutcome unknown = call("get_batch", {{"batch_id", 424242}});
  EXPECT_EQ(unknown.kind(), ToolOutcome::Kind::Refusal);
  EXPECT_EQ(unknown.text(), "There is no batch 424242.");
  EXPECT_EQ(call("get_batch", {{"batch_id", "1"}}).text(),
            "get_batch needs the batch_id request_batch_send returned");
}

TEST_F(BatchTools, ABatchIsWrittenWholeOrNotAtAll) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(desk.draft("d" + std::to_string(i) + "@x.test"));
  // The trigger fires when two items exist, so the third of four inserts fails after the batch row
  // and two items are written. ABORT undoes only the failing statement, so the zero counts below
  // hold only if the request rolls back its whole transaction.
  desk.exec(
      "CREATE TRIGGER third_item BEFORE INSERT ON send_batch_items WHEN (SELECT COUNT(*) FROM "
      "send_batch_items) "
      "= 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const ToolOutcome failed = call("request_batch_send", {{"draft_ids", ids}, {"label", "L"}});
  EXPECT_EQ(failed.kind(), ToolOutcome::Kind::Failure) << failed.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_batches"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM send_batch_items"), 0);
  // Left in place, the trigger would make the requests below fail at their third item, and no run
  // could end with a whole batch.
  desk.exec("DROP TRIGGER third_item");

  // A desk killed at any store write of the request leaves no batch or the whole batch.
  const std::filesystem::path store_file = desk.dir.data_dir() / db::kStoreFileName;
  // The first function clears the tables for a run, the second makes the request and the third
  // inspects what is left. Without the clearing, a batch that survived one run would still hold
  // the drafts and spoil the next run's counts.
  const std::size_t kills = testkit::CrashHarness::kill_at_every_step(
      [&] { desk.exec("DELETE FROM send_batch_items; DELETE FROM send_batches"); },
      [&] {
        // The request opens a connection and an app of its own, so the desk that gets killed is
        // separate from the handle the clearing and the counts use.
        auto db = std::make_shared<db::Db>(db::open_store(desk.dir.data_dir()));
        testkit::RecordingApp app;
        app.registry.manage(db);
        const ToolOutcome out =
            call_mcp_tool(app, "request_batch_send", {{"draft_ids", ids}, {"label", "L"}});
        testkit::CrashHarness::note(out.text());
      },
      [&](std::size_t, const testkit::CrashRun&) {
        const std::int64_t batches = count("SELECT COUNT(*) FROM send_batches");
        const std::int64_t items = count("SELECT COUNT(*) FROM send_batch_items");
        // Only two results are allowed: nothing at all, or one batch with its four items. A batch
        // row with fewer items would mean the writes were not one transaction.
        EXPECT_TRUE((batches == 0 && items == 0) || (batches == 1 && items == 4)) << batches << " " << items;
        EXPECT_EQ(testkit::store_integrity(store_file), "ok");
      });
  // At least two kills must have happened, or the checks above would have proved little.
  EXPECT_GE(kills, 2u);
}

}  // namespace
}  // namespace taveno::mcp
